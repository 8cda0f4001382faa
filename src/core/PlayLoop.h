#pragma once

#include "FavouritePlan.h"
#include "library/Song.h"
#include "player/Player.h"

#include <QObject>
#include <QString>

#include <functional>
#include <vector>

class Queue;
class Settings;

// What plays and what follows it: the next song is a favourite when one is due between the
// guests' songs, else the queue's first, else (with playEmpty) a favourite in the silence. It is
// handed to the player while the current one plays, so it follows without a gap; play, pause,
// skip and seek act on what plays. Who may queue what is no concern of the loop (Admission's);
// nor is whether the jukebox is locked (its owner asks that before calling).
class PlayLoop : public QObject {
    Q_OBJECT
public:
    enum class Source { Queue, Favourite, BetweenFavourite };
    struct Pick {
        SongPtr song;
        Source source = Source::Queue;
        bool resetsCount = false; // a favourite was due but none could play
        quint64 id = 0;
        bool loaded = false;  // handed to the player
        bool counted = false; // started, and counted as a queued song played
    };
    // What the loop asks of the library around it.
    struct Files {
        // The local file a song plays from; empty when it is not to be found (yet).
        std::function<QString(const SongPtr&)> fileOf;
        // The song as the player takes it.
        std::function<Player::Track(const SongPtr&, quint64 id)> trackOf;
        // The song will play before long.
        std::function<void(const SongPtr&)> prepare;
    };

    // All borrowed; they outlive the loop.
    PlayLoop(Player* player, const Settings* settings, Queue* queue, FavouritePlan* favourites,
             Files files, QObject* parent = nullptr);
    // What the loop handed to the player stops with it.
    ~PlayLoop() override;

    // The song playing or paused (song null when idle).
    const Pick& current() const { return m_current; }
    // The one handed to the player to follow, else the queue's first; null when none.
    SongPtr nextSong() const;
    bool isPaused() const { return m_paused; }
    // Counts the songs that became current, so each has an identity of its own.
    quint64 songNumber() const { return m_songNumber; }
    // The current song's position and length in milliseconds; 0 without a song. The length is
    // the player's once known, the library's before.
    qint64 position() const;
    qint64 duration() const;
    // Guests' songs started since the last favourite between them.
    int playCount() const { return m_playCount; }
    void setPlayCount(int count) { m_playCount = count; }
    // The player's volume, now and for each song handed to it.
    void setVolume(double volume);
    // When each queued song is expected to start, in milliseconds from now.
    std::vector<qint64> queueStarts() const;

    void play();
    void pause();
    void skip();
    // To the end or beyond: the next song, or, while paused, the song waits at its end.
    void seek(qint64 ms);
    // A song joined the queue: it starts when nothing plays, else the next is chosen again.
    void songJoined();
    // Nothing plays and nothing is paused: what can play starts.
    void startInSilence();
    // The same, only if the song to start has its file known already (while files are looked
    // for, a song started too early would be dropped as naming none).
    void startWhatIsFound();
    // The queue, the favourites or the settings changed: the next song is chosen again.
    void prepareNext();
    // New favourites: those that failed before may be tried again.
    void favouritesChanged();

signals:
    void currentSongChanged(const SongPtr& song);
    void nextSongChanged();
    // Playing, paused or idle may have changed.
    void playbackChanged();
    // A song left the queue to play.
    void queueChanged();
    // A song started playing.
    void played(const SongPtr& song);
    // A guest's song was counted as played (what the stored queue keeps changed).
    void countChanged();
    // The position jumped (a seek).
    void seeked(qint64 ms);

private:
    Pick choose();
    // The favourite that will play after this many others (0: the next), drawn once.
    SongPtr plannedFavourite(std::size_t ahead) const;
    SongPtr untriedFavourite();
    // Takes the pick's song off the queue, or counts the favourite as played.
    void commit(const Pick& pick);
    void startNext();
    void load();
    void setCurrent(Pick pick);
    void onStarted(quint64 id);
    void onEnded(quint64 id);
    void onFailed(quint64 id, const QString& reason);

    Player* m_player;
    const Settings* m_settings;
    Queue* m_queue;
    FavouritePlan* m_favourites;
    Files m_files;
    Pick m_current;
    std::vector<Pick> m_prepared; // handed to the player as next since the current started
    std::vector<const Song*> m_failedFavourites; // cleared once a song starts
    quint64 m_lastId = 0;
    quint64 m_songNumber = 0;
    int m_playCount = 0;
    bool m_paused = false;
    double m_volume = 0.5;
};
