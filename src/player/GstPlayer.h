#pragma once

#include "Player.h"

#include <QByteArray>
#include <QTimer>

#include <chrono>
#include <memory>

// The player on GStreamer: a playbin for audio only, watched through its bus on the default
// GLib context (which Qt's event loop runs). Every state change runs on a worker thread of the
// pipeline's own, so a file that blocks when opened (a FIFO, a share that stopped answering)
// never holds the caller's thread; a song that has not started within startBound fails, and
// its pipeline is abandoned on its thread. The next song is checked as soon as it is set (a
// playbin of its own prerolls it, off the caller's thread): one that cannot play fails then,
// while the current song plays on. A playable one is handed to playbin when the current one
// is about to finish, on GStreamer's streaming thread, so it follows without a gap.
// The sink is autoaudiosink, or the bin that sinkDescription describes.
class GstPlayer : public Player {
    Q_OBJECT
public:
    explicit GstPlayer(QByteArray sinkDescription = qgetenv("JUKEWARDEN_AUDIO_SINK"),
                       std::chrono::milliseconds startBound = std::chrono::seconds(5),
                       QObject* parent = nullptr);
    ~GstPlayer() override;

    void play(const QString& file, quint64 id) override;
    void setNext(const QString& file, quint64 id) override;
    void pause() override;
    void resume() override;
    void stop() override;
    void seek(qint64 ms) override;
    void setVolume(double volume) override;
    qint64 position() const override;
    qint64 duration() const override { return m_duration; }

private:
    struct Pipeline;
    struct NextCheck;
    friend struct Pipeline;
    void nextFailed(const NextCheck* check, quint64 id, const QString& reason);
    void onMessage(Pipeline* pipeline, void* message);
    void fail(Pipeline* pipeline, const QString& reason);
    void abandon();

    QByteArray m_sinkDescription;
    std::chrono::milliseconds m_startBound;
    std::unique_ptr<Pipeline> m_pipeline;
    // The check of the last song set as next, and its file.
    std::shared_ptr<NextCheck> m_lastCheck;
    QByteArray m_lastCheckPath;
    QTimer m_startTimer;
    quint64 m_current = 0; // the id of the song playing or starting
    bool m_starting = false;
    qint64 m_duration = -1;
    double m_volume = 1.0;
};
