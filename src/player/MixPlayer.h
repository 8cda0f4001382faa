#pragma once

#include "Player.h"

#include <QByteArray>
#include <QElapsedTimer>
#include <QHash>
#include <QTimer>

#include <chrono>
#include <memory>
#include <vector>

class LoudnessMeter;

// The player on GStreamer, made for a whole party: one output that lives from the first song
// on (a mixer, a limiter, the volume and the sink, opened once), and each song decoding in a
// bin of its own that joins the mixer when its sound starts and leaves it when it ends. The
// sink so sees one stream across pauses, skips and failures (silence where nothing plays), and
// two songs can overlap: a crossfade, or a skipped song fading out while the next begins.
//
// A song is ready once its first sound is decoded; it then waits, held, until its turn. The
// next song is made ready while the current one plays, and joins the mix at the very sample
// where the current one ends (or, with a crossfade, that many seconds before), decided on the
// streaming thread that meets the end; it never waits there. A next song that is not ready by
// then starts as soon as it is. Opening, closing and every state change run on bounded thread
// pools; what happens reaches this object through the output's bus, on the caller's thread.
//
// Loudness: a song plays at the gain of its ReplayGain tags, else the library's, else the one
// the meter measured, else at the reference level; the song's own adjustment comes on top, and
// a limiter on the mix keeps it from clipping.
class MixPlayer : public Player {
    Q_OBJECT
public:
    explicit MixPlayer(QByteArray sinkDescription = qgetenv("JUKEWARDEN_AUDIO_SINK"),
                       std::chrono::milliseconds startBound = std::chrono::seconds(5),
                       LoudnessMeter* meter = nullptr, QObject* parent = nullptr);
    ~MixPlayer() override;

    using Player::play;
    using Player::setNext;
    void play(const Track& track) override;
    void setNext(const Track& track) override;
    void prepare(const QString& file) override;
    void pause() override;
    void resume() override;
    void stop() override;
    void seek(qint64 ms) override;
    void setVolume(double volume) override;
    void setLevelling(bool on) override;
    void setCrossfade(int seconds) override;
    qint64 position() const override;
    qint64 duration() const override { return m_duration; }

    struct Output;
    struct Voice;
    // What a song's streaming threads tell the window's thread, through the bus.
    enum class VoiceEvent { Started, Ended, EndedIdle, Gone, Failed };

private:
    bool ensureOutput();
    std::shared_ptr<Voice> makeVoice(const Track& track);
    void build(const std::shared_ptr<Voice>& voice);
    void dispose(const std::shared_ptr<Voice>& voice);
    void applyNext();
    void onMessage(void* message);
    void onNotice(VoiceEvent event, quint64 serial, const QString& reason);
    void voiceFailed(const std::shared_ptr<Voice>& voice, const QString& reason);
    void outputFailed(const QString& reason);
    // Lets go of the output and every song in it, with nothing playing; the caller drops what
    // it returns where it may take its time.
    std::shared_ptr<Output> takeOutput();
    void refreshDuration();
    void setOutputState(int state);
    // The watchdog: while playing, the mix must move on; an output that has not for
    // StallBound is opened anew and the song resumes where it was.
    void checkOutputMoves();
    void restartOutput(const QString& reason);

    QByteArray m_sinkDescription;
    std::chrono::milliseconds m_startBound;
    LoudnessMeter* m_meter;
    std::shared_ptr<Output> m_output;
    QHash<quint64, std::shared_ptr<Voice>> m_voices; // every voice not yet disposed
    quint64 m_lastSerial = 0;
    quint64 m_currentId = 0; // the song playing or starting, as the caller knows it
    QTimer m_startTimer;
    QTimer m_watchdog;
    quint64 m_lastMixed = 0;        // the mix's running time at the watchdog's last look
    qint64 m_stillSinceMs = -1;     // on m_clock, since when it has not moved; -1: it moves
    qint64 m_resumeAt = -1;         // where the song restarted by the watchdog resumes
    std::vector<qint64> m_restarts; // on m_clock, the watchdog's recent restarts
    QElapsedTimer m_clock;
    // setNext is acted on once calls settle: a storm of reorders makes one next song.
    QTimer m_nextTimer;
    Track m_pendingNext;
    qint64 m_duration = -1;
    double m_volume = 1.0;
    bool m_levelling = true;
    int m_crossfadeSeconds = 0;
};
