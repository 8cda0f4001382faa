#pragma once

#include <QtGlobal>

// A point or length on a song's time line: timeValue units of 1/timeScale seconds.
// flags are kept and handed back unchanged.
struct MediaTime {
    qint64 timeValue = 0;
    qint32 timeScale = 0;
    qint32 flags = 0;
};

// One opened song. The controller owns at most one at a time.
class MediaObject {
public:
    virtual ~MediaObject() = default;
    // Loudness from 0.0 (silent) to 1.0 (full).
    virtual void setVolume(float volume) = 0;
    virtual MediaTime currentTime() = 0;
    virtual MediaTime duration() = 0;
    virtual void play() = 0;
    // Pauses at the current position.
    virtual void stop() = 0;
    // Exactly 0.0 whenever the song is not playing: paused, at its end, after an error.
    virtual float rate() = 0;
    virtual void setCurrentTime(const MediaTime& time) = 0;
    // Moves to the end; the sound stops at once.
    virtual void gotoEnd() = 0;
};
