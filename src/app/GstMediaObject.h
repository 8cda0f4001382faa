#pragma once

#include "MediaObject.h"

#include <QString>

#include <memory>

typedef struct _GstElement GstElement;
typedef struct _GstBus GstBus;

// One song on a GStreamer playbin, audio only. Times are in milliseconds (time scale
// 1000), so a slider's int range holds songs of hundreds of hours.
class GstMediaObject : public MediaObject {
public:
    static constexpr qint32 TimeScale = 1000;

    // Prerolls the file to PAUSED; nullptr when that fails or takes longer than the bound.
    static std::unique_ptr<GstMediaObject> open(const QString& file, const QByteArray& sink,
                                                int prerollSeconds);
    // Takes the playbin's reference; use open().
    explicit GstMediaObject(GstElement* playbin);
    ~GstMediaObject() override;
    GstMediaObject(const GstMediaObject&) = delete;
    GstMediaObject& operator=(const GstMediaObject&) = delete;

    void setVolume(float volume) override;
    MediaTime currentTime() override;
    MediaTime duration() override;
    void play() override;
    void stop() override;
    float rate() override;
    void setCurrentTime(const MediaTime& time) override;
    void gotoEnd() override;

    // Waits until the pipeline has really reached PLAYING (measurements only).
    bool waitUntilPlaying(int timeoutMs);

private:
    // Reads the bus without blocking; an end of stream or an error stops the song.
    void pollBus();
    qint64 queryDuration();
    qint64 estimatedDuration();

    GstElement* m_playbin;
    GstBus* m_bus;
    QString m_file;
    bool m_playing = false;
    bool m_atEnd = false;
    bool m_failed = false;
    qint64 m_duration = -1; // ms, once known
    qint64 m_position = 0;  // ms, the last position read
};
