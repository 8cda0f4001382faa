#pragma once

#include <QObject>
#include <QString>

#include <optional>

// Plays one song at a time, reporting what happens as signals, never by being asked. A song
// is named by the caller's id, which every signal about it carries. Positions and lengths are
// milliseconds from the song's start.
class Player : public QObject {
    Q_OBJECT
public:
    enum class State { Idle, Playing, Paused };
    Q_ENUM(State)

    // A song to play, and what the library knows of its loudness.
    struct Track {
        QString file;
        quint64 id = 0;
        // The level the library measured (iTunes' Sound Check), in dB of gain; used when the
        // file carries no ReplayGain tags of its own.
        std::optional<double> libraryGainDb;
        // The owner's own adjustment of this song (the library's Volume Adjustment), as a
        // factor on the song's level: applied whether loudness is levelled or not.
        double adjustment = 1.0;
    };

    using QObject::QObject;

    // Opens file and plays it in place of whatever plays; started or failed follows, never
    // while this call runs.
    virtual void play(const Track& track) = 0;
    void play(const QString& file, quint64 id) { play(Track{file, id, {}, 1.0}); }
    // The song that follows the current one without a gap when it ends; an empty file: none.
    // A next song that cannot play may fail (with its id) while the current one plays on.
    virtual void setNext(const Track& track) = 0;
    void setNext(const QString& file, quint64 id) { setNext(Track{file, id, {}, 1.0}); }
    // The song will be played before long: a player that levels loudness may measure it now.
    virtual void prepare(const QString& file) { Q_UNUSED(file); }
    virtual void pause() = 0;
    virtual void resume() = 0;
    virtual void stop() = 0;
    virtual void seek(qint64 ms) = 0;
    // 0.0 to 1.0, as a volume slider shows it.
    virtual void setVolume(double volume) = 0;
    // Whether songs play at an even loudness.
    virtual void setLevelling(bool on) { Q_UNUSED(on); }
    // How long an ending song and the next overlap, fading; 0: they follow without a gap.
    virtual void setCrossfade(int seconds) { Q_UNUSED(seconds); }
    virtual qint64 position() const = 0;
    // -1 while unknown.
    virtual qint64 duration() const = 0;
    State state() const { return m_state; }

signals:
    void started(quint64 id);
    // Played to its end. When the next song takes over, the state stays Playing and its
    // started follows at once; otherwise the state is Idle by then.
    void ended(quint64 id);
    void failed(quint64 id, const QString& reason);
    void durationChanged(qint64 ms);
    void stateChanged(Player::State state);

protected:
    void setState(State state) {
        if (state == m_state)
            return;
        m_state = state;
        emit stateChanged(state);
    }

private:
    State m_state = State::Idle;
};
