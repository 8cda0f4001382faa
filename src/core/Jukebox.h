#pragma once

#include "core/Admission.h"
#include "core/FavouritePlan.h"
#include "core/LockSession.h"
#include "library/LibraryLoader.h"
#include "library/Song.h"
#include "library/SongFileIndex.h"
#include "player/Player.h"
#include "queue/QueueStore.h"

#include <QHash>
#include <QImage>
#include <QObject>
#include <QSet>
#include <QString>
#include <QTimer>

#include <atomic>
#include <chrono>
#include <deque>
#include <functional>
#include <memory>
#include <optional>
#include <random>
#include <thread>
#include <vector>

class Authorizer;
class ITunesLibrary;
class QAbstractItemModel;
class Kiosk;
class CoverLoader;
class Queue;
class PlayLoop;
class QueueKeeper;
class Settings;

// The party's state and its rules, with no widget: the library, the queue, the favourites,
// what plays and whether the jukebox is locked. The window, the media keys and any other
// front end ask it and obey the same answers. The player, the settings and lock mode's
// services are borrowed and must outlive it.
//
// The play loop: a song queued while nothing plays starts at once; the next one (from the
// queue, or a favourite every betweenCount songs or when the queue runs dry) is handed to the
// player while the current one plays, so it follows without a gap. A song that cannot be
// played is dropped and the next follows at once.
class Jukebox : public QObject {
    Q_OBJECT
    Q_PROPERTY(State state READ state NOTIFY stateChanged)
    Q_PROPERTY(bool locked READ isLocked NOTIFY lockedChanged)
    Q_PROPERTY(double volume READ volume WRITE setVolume NOTIFY volumeChanged)
public:
    enum class State {
        Idle,    // no song
        Playing, // a song plays, or is starting
        Paused,  // a song waits for play
    };
    Q_ENUM(State)
    enum class Enqueued {
        Queued,
        OverLimit,      // the queue would play longer than the limit allows
        Unplayable,     // the song names no local file
        Pending,        // its file is still being looked for: queued once found, else songRefused
        AlreadyQueued,  // the song waits in the queue, or plays (with repeatMinutes set)
        PlayedRecently, // it played within the last repeatMinutes
        GuestLimit,     // the guest has guestLimit songs waiting already
    };
    Q_ENUM(Enqueued)

    using Clock = std::chrono::steady_clock;

    // Reads libraries through loader when given (borrowed), else through one of its own.
    Jukebox(Player* player, Settings* settings, LibraryLoader* loader = nullptr,
            QObject* parent = nullptr);
    ~Jukebox() override;
    // Lock mode's session steps (may be null: the jukebox locks, the session stays as it is)
    // and the administrator's authorization (without one nothing could unlock, so nothing
    // locks). Set before the first lock.
    void setLockServices(Kiosk* kiosk, Authorizer* authorizer);
    // Plays this library file instead of the settings' one, for as long as the owner keeps
    // the settings' library as it is now (changing it in the preferences takes over); the
    // settings are not written. Takes effect at the next reload.
    void setLibraryFile(const QString& file);
    // Keeps the guests' songs in this file across restarts: they are brought back at the first
    // load of the library that works (those it still holds; the playing one from its start),
    // and the file is replaced after every change (on a thread of its own, at most once a
    // second while changes come).
    void storeQueueIn(const QString& file);
    // Returns once the queue as it is now is in its file.
    void flushStoredQueue();
    // The time the rules go by: when songs played, and how long until the queue has room.
    // The steady clock unless set.
    void setClock(std::function<Clock::time_point()> now) { m_now = std::move(now); }
    // Looks for the playing song's cover with this loader (borrowed); without one there is
    // none.
    void setCoverLoader(CoverLoader* loader);
    // The playing song's cover once found (null when none), and the PNG it was cached in.
    const QImage& cover() const { return m_cover; }
    const QString& coverFile() const { return m_coverFile; }
    // Comes up locked for this run, whatever the settings say.
    void setLockAtStart(bool lock) { m_lockAtStart = lock; }
    // Whether the jukebox is to be locked as it starts (the setting, or this run's wish).
    bool locksAtStart() const;

    // The library's songs and the queue, to read. The song table shows the songs that match
    // the last search in the chosen order; both change only through the commands below.
    const ITunesLibrary& library() const { return *m_library; }
    const Queue& queue() const { return *m_queue; }
    // The same as models for Qt's views. A drop in the queue's table asks moveInQueue.
    QAbstractItemModel* songTable() const;
    QAbstractItemModel* queueTable() const;

    // The song playing or paused; null when idle.
    const SongPtr& currentSong() const;
    // The song that follows it, as far as it is known: the one handed to the player, else the
    // queue's first; null when none (nextSongChanged says when it changes).
    SongPtr nextSong() const;
    // Counts the songs that became current, so each has an identity of its own.
    quint64 songNumber() const;
    State state() const;
    // The current song's position and length in milliseconds; 0 without a song. The length is
    // the player's once known, the library's before.
    qint64 position() const;
    qint64 duration() const;
    double volume() const { return m_volume; }
    bool isLocked() const { return m_locked; }
    // The rules every front end asks (the window, the media keys, the guests' page): whether
    // the program may be ended, the queue edited (reordered, songs taken off), and play,
    // pause, skip and seek obeyed. Each changes with the lock (lockedChanged).
    bool canQuit() const { return !m_locked; }
    bool canEditQueue() const { return !m_locked; }
    bool canControlPlayback() const { return !m_locked; }
    bool canLock() const { return m_lockSession->canLock(); }
    // An administrator is being asked to unlock.
    bool isUnlocking() const { return m_lockSession->isUnlocking(); }
    // The last library load's problem; empty when it was read whole. Unlocked it names the
    // file, for the owner; locked it does not, for guests.
    QString libraryMessage() const;
    // Why the last request to unlock could not even be asked (no polkit, say); empty when the
    // administrator was asked.
    const QString& unlockProblem() const { return m_lockSession->unlockProblem(); }
    // Why nobody can unlock from the screen, in a few words ("polkit is not running"); empty
    // when an administrator can be asked, as far as is known.
    const QString& unlockImpossibleBecause() const {
        return m_lockSession->unlockImpossibleBecause();
    }
    // How a locked jukebox that nobody can unlock is ended.
    static QString howToEndALockedJukebox() {
        return QStringLiteral("To end it, stop the program from another login.");
    }
    // Whether the library file is being read: the songs listed are those before, if any.
    bool isReadingLibrary() const { return m_reading; }
    // How many of the library's locations name no file here, once they were looked for.
    int notFoundCount() const { return m_fileIndex.notFoundCount(); }
    // How many favourites were picked among the songs found.
    int favouriteCount() const { return int(m_favouritePlan.size()); }
    // A song accepted as Pending, and who asked for it.
    using Waiting = Admission::Waiting;
    // The songs accepted as Pending that still wait for their files, in the order asked.
    const std::vector<Waiting>& waitingForFiles() const { return m_pending; }

public slots:
    // Reads the library file off this thread; libraryLoaded follows, then locationsResolved
    // (the songs before play on and stay listed meanwhile). Refused while locked.
    void reload();
    // Shows the songs that hold every term of the text; in a large library once they are found
    // (the library model says searched).
    void search(const QString& text);
    // Sorts the song table by a column, the other way round on a second click.
    bool sortSongs(int column);
    // Answered at once, or Pending while the song's file is still being looked for.
    // On behalf of a guest of the guest page, named by the identity the page keeps; empty: the
    // window (also a guest, for fair turns, but without a guest's limit).
    Enqueued enqueue(const SongPtr& song, const QString& guest = {});
    // When each queued song is expected to start, in milliseconds from now: after the song
    // that plays and the favourites due between them, as if nothing were paused.
    std::vector<qint64> queueStarts() const;
    // Why a song was just refused, in a few words for the guest ("The queue is full. Try again
    // in 4 minutes."); empty for an answer that is no refusal.
    QString refusalText(Enqueued why, const SongPtr& song) const;
    // The owner edits the queue: the songs in these rows move above dropRow (as in
    // Queue::move), or leave it, or all leave. Refused while locked, and for rows the queue
    // does not hold; true when the queue changed.
    bool moveInQueue(const QList<int>& rows, int dropRow);
    bool removeFromQueue(const QList<int>& rows);
    // Empties the queue; what it held is kept until the next clear, for undoClearQueue.
    bool clearQueue();
    // Puts the songs of the last clear back at the head of the queue, in their order and with
    // who asked for them (those queued again meanwhile stay where they are). Refused while
    // locked; false when there is nothing to put back.
    bool undoClearQueue();
    bool canUndoClearQueue() const { return !m_locked && !m_cleared.songs.empty(); }
    // The owner's own jump: the song goes to the head of the queue, past the queue's limit
    // and the guests' turns (the repeat rule and a missing file still refuse it). Refused
    // while locked (Unplayable).
    Enqueued playNext(const SongPtr& song);
    // Ends the program (quitRequested) unless canQuit says no; false when refused.
    bool requestQuit();
    // Play, pause, skip and seek are refused while locked, whoever asks.
    void play();
    void pause();
    // Pauses the song that plays; otherwise plays.
    void togglePlay();
    void skip();
    // To the end or beyond: the next song, or, while paused, the song waits at its end.
    void seek(qint64 ms);
    // 0.0 to 1.0; anything else (NaN included) is refused. Stored once it rests.
    void setVolume(double volume);
    // Locked, the queue cannot be edited and the music cannot be stopped or skipped; the
    // session is taken as a kiosk where it can be. Refused without an authorizer.
    void lock();
    // Asks an administrator, off this thread; unlockingChanged(false) follows with the
    // answer, and lockedChanged(false) before it when the administrator agreed. When nobody
    // could be asked, unlockProblem says why.
    void requestUnlock();
    // Nobody will be able to unlock (polkit cannot be reached, say): unlockProblem says why
    // until the next request.
    void setUnlockUnavailable(const QString& why);
    // Asks off this thread whether an administrator could be asked now (the system bus,
    // polkit, its unlock action); unlockProblem follows, with otherwise as the reason when
    // the system finds none.
    void checkUnlock(const QString& otherwise = {});
    // The process is ending: the session is given back without asking anyone, since nobody
    // is left to keep it. The jukebox stays locked.
    void endSession();

signals:
    void currentSongChanged(const SongPtr& song);
    // The playing song's cover was found, or the song has none.
    void coverChanged();
    void nextSongChanged();
    void stateChanged(Jukebox::State state);
    // The queue's songs or their order changed.
    void queueChanged();
    void durationChanged(qint64 ms);
    // The position jumped (a seek), as opposed to moving on while playing.
    void seeked(qint64 ms);
    void volumeChanged(double volume);
    void lockedChanged(bool locked);
    void unlockingChanged(bool unlocking);
    void unlockProblemChanged();
    // The library was read again (or could not be); the song table shows the result once
    // searched.
    void libraryLoaded();
    // Every song's file was looked for; the songs not found are marked in the library.
    void locationsResolved();
    // A setting could not be written; reason says why.
    void settingsNotSaved(const QString& reason);
    // A song accepted as Pending could not be queued after all (why: Unplayable or OverLimit);
    // guest is who asked for it (empty: the owner).
    void songRefused(const SongPtr& song, Jukebox::Enqueued why, const QString& guest);
    // A front end asked to end the program and the rules let it: whoever runs the program
    // ends it.
    void quitRequested();

private:
    // Whether the songs' files are still being looked for (after a load).
    bool isResolving() const { return m_loader->isLoading(); }
    // Stores the volume now, if it is waiting to be stored.
    void saveVolume();
    // The settings changed: the next song is chosen again by them.
    void settingsChanged();
    bool isFound(const SongPtr& song) const { return !fileOf(song).isEmpty(); }
    // Gives the queue's table its start times.
    void showStarts();
    // Another song plays, or none: its cover is looked for, and the views told.
    void currentChanged(const SongPtr& song);
    void notifyState();
    // Picks the favourites anew among the songs found, in a large library off this thread.
    void loadFavourites();
    void setFavourites(std::vector<SongPtr> found);
    // The party's rules over the party as it stands now (see Admission).
    Admission admission() const;
    // Whether the queue would play longer than the limit with songs of these seconds added.
    bool overLimit(qint64 seconds) const { return admission().overLimit(seconds); }
    void notePlayed(const SongPtr& song);
    // A song joined the queue: it is made ready, and starts when nothing plays.
    void songJoined(const SongPtr& song);
    // The files are known: the songs queued meanwhile join the queue, or are refused.
    void queuePending();
    // The stored queue joins the queue (once, at the first load that worked).
    void restoreQueue();
    void queueRestored(const std::vector<SongPtr>& songs, int sinceFavourite, bool read);
    // The load's songs whose files lie as their locations say, before any folder is walked.
    void filesFoundAsWritten(const QSet<QByteArray>& locations);
    // Favourites among the songs found early, and the first of them, while the rest is looked
    // for.
    void playWhatIsFound();
    // Stores the queue and the count soon (in one write for changes that come together).
    void queueStateChanged();

    void setLocked(bool locked);
    // The queue's songs changed by the owner's hand: the next song may be another.
    void queueEdited();
    // The library file a reload reads.
    QString libraryFile() const;
    // The local file a song plays from; empty when it is not to be found here, or not yet
    // known while the files are looked for (then no song is tried as written).
    QString fileOf(const SongPtr& song) const;
    // The song as the player takes it: its file, and what the library knows of its loudness.
    Player::Track trackOf(const SongPtr& song, quint64 id) const;
    // Tells the player a song will play before long (it may measure its loudness meanwhile).
    void prepare(const SongPtr& song) const;
    // Where the library file's songs are looked for.
    QString musicFolder() const;
    void libraryRead(const LibraryContents& contents);
    void libraryFailed(const QString& reason);
    void setLibraryProblem(const QString& problem);
    void locationsFound(const SongFiles& files);

    Player* m_player;
    Settings* m_settings;
    std::unique_ptr<LibraryLoader> m_ownLoader;
    LibraryLoader* m_loader;
    QString m_loadingFile; // the library file of the last reload
    bool m_reading = false;
    quint64 m_favouritesNumber = 0; // the last pick of favourites started
    std::unique_ptr<ITunesLibrary> m_library;
    std::unique_ptr<Queue> m_queue;
    double m_volume = 0.5;
    bool m_locked = false;
    bool m_lockAtStart = false;
    State m_lastState = State::Idle;
    bool m_lastPaused = false;
    QString m_libraryProblem;
    QString m_libraryWhere; // " (the file)", with a problem
    QString m_libraryFile;
    QString m_settingsLibraryFile; // the settings' library when m_libraryFile was given
    QString m_searchText;
    QTimer m_volumeSaver;
    // Kept until the next search ends, so a reload's songs play on meanwhile.
    SongFileIndex m_fileIndex;
    struct Cleared {
        std::vector<SongPtr> songs;
        std::vector<QString> guests;
    } m_cleared;                    // what the last clear took off the queue
    std::vector<Waiting> m_pending; // queued by guests while their files are looked for
    // Into the queue: with fair turns behind the songs of guests with fewer waiting, else at
    // the end (or a random place, with shuffle).
    void place(const SongPtr& song, const QString& guest);
    std::function<Clock::time_point()> m_now = &Clock::now;
    CoverLoader* m_coverLoader = nullptr;
    QImage m_cover;
    QString m_coverFile;
    FavouritePlan m_favouritePlan;    // the favourites, and the order they play in
    std::unique_ptr<PlayLoop> m_loop; // what plays and what follows
    QTimer m_startsTimer;
    QHash<QByteArray, Clock::time_point> m_played;  // by location: when each song last started
    std::unique_ptr<QueueKeeper> m_keeper;          // the stored queue, once a file is given
    std::optional<SongFiles> m_filesWhileRestoring; // found meanwhile, taken in once it is back
    // The last member: its threads are stopped and joined before the rest goes.
    std::unique_ptr<LockSession> m_lockSession;
};
