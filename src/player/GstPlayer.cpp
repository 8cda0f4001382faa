#include "GstPlayer.h"

#include "AudioSink.h"

#include "util/Paths.h"

#include <QCoreApplication>
#include <QFile>
#include <QPointer>

#include <gst/audio/streamvolume.h>
#include <gst/gst.h>

#include <algorithm>
#include <condition_variable>
#include <deque>
#include <functional>
#include <mutex>
#include <thread>

#include <cstring>
#include <fcntl.h>
#include <sys/stat.h>
#include <sys/statvfs.h>
#include <unistd.h>

namespace {
// playbin's flags: audio, and volume applied in software so every sink obeys it.
constexpr guint PlayFlagAudio = 1u << 1;
constexpr guint PlayFlagSoftVolume = 1u << 4;
constexpr const char* NotAFile = "jukewarden-not-a-file";
constexpr std::chrono::milliseconds NextCheckWait(3000);

// Whether a file is a song this player can start: a regular file that prerolls in a playbin of
// its own. Empty when it is; otherwise why not. Bounded by bound; runs on the caller's thread.
QString checkSong(const QByteArray& path, const QByteArray& uri, std::chrono::milliseconds bound) {
    struct stat info {};
    if (::stat(path.constData(), &info) != 0 || !S_ISREG(info.st_mode))
        return QStringLiteral("not a regular file");
    GstElement* playbin = gst_element_factory_make("playbin", nullptr);
    if (!playbin)
        return QStringLiteral("no playbin");
    gst_object_ref_sink(playbin);
    g_object_set(playbin, "flags", PlayFlagAudio, "uri", uri.constData(), "audio-sink",
                 gst_element_factory_make("fakesink", nullptr), "video-sink",
                 gst_element_factory_make("fakesink", nullptr), "text-sink",
                 gst_element_factory_make("fakesink", nullptr), nullptr);
    QString reason;
    if (gst_element_set_state(playbin, GST_STATE_PAUSED) == GST_STATE_CHANGE_FAILURE) {
        reason = QStringLiteral("the song cannot be opened");
    } else {
        GstBus* bus = gst_element_get_bus(playbin);
        GstMessage* message =
            gst_bus_timed_pop_filtered(bus, GstClockTime(bound.count()) * GST_MSECOND,
                                       GstMessageType(GST_MESSAGE_ERROR | GST_MESSAGE_ASYNC_DONE));
        if (!message) {
            reason = QStringLiteral("the song did not start in time");
        } else if (GST_MESSAGE_TYPE(message) == GST_MESSAGE_ERROR) {
            GError* error = nullptr;
            gst_message_parse_error(message, &error, nullptr);
            reason = QString::fromUtf8(error ? error->message : "playback failed");
            g_clear_error(&error);
        }
        if (message)
            gst_message_unref(message);
        gst_object_unref(bus);
    }
    gst_element_set_state(playbin, GST_STATE_NULL);
    gst_object_unref(playbin);
    return reason;
}

QByteArray uriOf(const QString& file) {
    if (file.isEmpty())
        return {};
    gchar* uri = gst_filename_to_uri(Paths::encodeName(file).constData(), nullptr);
    const QByteArray out(uri ? uri : "");
    g_free(uri);
    return out;
}
} // namespace

// Whether the song set as next can play, found on a thread of its own.
struct GstPlayer::NextCheck {
    using Clock = std::chrono::steady_clock;
    const Clock::time_point begun = Clock::now();
    std::mutex mutex;
    std::condition_variable done;
    bool finished = false;
    bool playable = false;

    void finish(bool good) {
        {
            std::lock_guard<std::mutex> lock(mutex);
            finished = true;
            playable = good;
        }
        done.notify_all();
    }
    // True when the song was found playable by the deadline.
    bool wait(Clock::time_point deadline) {
        std::unique_lock<std::mutex> lock(mutex);
        done.wait_until(lock, deadline, [this] { return finished; });
        return finished && playable;
    }
    bool isFinished() {
        std::lock_guard<std::mutex> lock(mutex);
        return finished;
    }
};

// One playbin and the thread that changes its state. Once retired, it belongs to that thread,
// which takes the playbin down and deletes it: a playbin stuck in a state change costs that
// thread and nothing else.
struct GstPlayer::Pipeline {
    GstPlayer* owner;
    GstElement* playbin = nullptr;
    guint watch = 0;
    std::thread worker;
    std::mutex mutex;
    std::condition_variable wake;
    std::deque<std::function<void()>> jobs;
    bool quitting = false;
    // Handed over to the streaming thread at about-to-finish, once the check found the song
    // playable.
    std::mutex nextMutex;
    QByteArray nextUri;
    QByteArray nextPath;
    quint64 nextId = 0;
    // A next song whose file was gone at hand-over (a stick pulled, the file deleted or made
    // unreadable after its check): reported as its own failure once the current song ends.
    quint64 lostId = 0;
    int lostError = 0;
    std::shared_ptr<NextCheck> nextCheck;
    // Whether the jukebox has said what follows (maybe nothing) since the song started; a
    // short song is read whole before that, and waits for it at about-to-finish.
    bool nextTold = false;
    std::condition_variable nextSet;
    quint64 switchedTo = 0;
    bool firstStreamStarted = false; // on the owner's thread

    explicit Pipeline(GstPlayer* player) : owner(player) {}

    void post(std::function<void()> job) {
        {
            std::lock_guard<std::mutex> lock(mutex);
            jobs.push_back(std::move(job));
        }
        wake.notify_one();
    }

    void run() {
        for (;;) {
            std::function<void()> job;
            {
                std::unique_lock<std::mutex> lock(mutex);
                wake.wait(lock, [this] { return quitting || !jobs.empty(); });
                if (jobs.empty())
                    return;
                job = std::move(jobs.front());
                jobs.pop_front();
            }
            job();
        }
    }

    static gboolean onBus(GstBus*, GstMessage* message, gpointer data) {
        auto* pipeline = static_cast<Pipeline*>(data);
        pipeline->owner->onMessage(pipeline, message);
        return TRUE;
    }

    // On the streaming thread: the next song takes over without a gap, if its check found it
    // playable. What follows may not be known yet, or its check may still run (a short song is
    // read whole at once): both are waited for a while, since the queued sound of the current
    // song covers that wait.
    static void onAboutToFinish(GstElement* playbin, gpointer data) {
        auto* pipeline = static_cast<Pipeline*>(data);
        const auto deadline = NextCheck::Clock::now() + NextCheckWait;
        std::shared_ptr<NextCheck> check;
        {
            std::unique_lock<std::mutex> lock(pipeline->nextMutex);
            pipeline->nextSet.wait_until(lock, deadline, [&] { return pipeline->nextTold; });
            check = pipeline->nextCheck;
        }
        // A check that has run past the start bound (a path that hangs) is not waited for.
        if (!check ||
            !check->wait(std::min(deadline, check->begun + pipeline->owner->m_startBound)))
            return; // the current song ends; the jukebox starts what follows
        std::lock_guard<std::mutex> lock(pipeline->nextMutex);
        if (pipeline->nextCheck != check)
            return; // another song was chosen meanwhile
        // Still there? A file that cannot be opened now would fail inside this pipeline and
        // take the end of the current song with it.
        const int fd = ::open(pipeline->nextPath.constData(), O_RDONLY | O_CLOEXEC | O_NONBLOCK);
        if (fd < 0) {
            pipeline->lostId = pipeline->nextId;
            pipeline->lostError = errno;
            pipeline->forgetNext();
            return;
        }
        ::close(fd);
        g_object_set(playbin, "uri", pipeline->nextUri.constData(), nullptr);
        pipeline->switchedTo = pipeline->nextId;
        pipeline->forgetNext();
        pipeline->nextTold = false; // what follows this one is told once it is heard to start
    }

    // No next song any more; with nextMutex held.
    void forgetNext() {
        nextUri.clear();
        nextPath.clear();
        nextId = 0;
        nextCheck.reset();
    }

    static std::unique_ptr<Pipeline> make(GstPlayer* owner, const QByteArray& sinkDescription) {
        auto pipeline = std::make_unique<Pipeline>(owner);
        GstElement* playbin = gst_element_factory_make("playbin", nullptr);
        GstElement* audio = makeAudioSink(sinkDescription);
        GstElement* video = gst_element_factory_make("fakesink", nullptr);
        GstElement* text = gst_element_factory_make("fakesink", nullptr);
        if (!playbin || !audio || !video || !text) {
            for (GstElement* element : {playbin, audio, video, text})
                if (element)
                    gst_object_unref(gst_object_ref_sink(element));
            return nullptr;
        }
        pipeline->playbin = static_cast<GstElement*>(gst_object_ref_sink(playbin));
        g_object_set(playbin, "flags", PlayFlagAudio | PlayFlagSoftVolume, "audio-sink", audio,
                     "video-sink", video, "text-sink", text, nullptr);
        g_signal_connect(playbin, "about-to-finish", G_CALLBACK(&Pipeline::onAboutToFinish),
                         pipeline.get());
        GstBus* bus = gst_element_get_bus(playbin);
        pipeline->watch = gst_bus_add_watch(bus, &Pipeline::onBus, pipeline.get());
        gst_object_unref(bus);
        Pipeline* raw = pipeline.get();
        pipeline->worker = std::thread([raw] { raw->run(); });
        return pipeline;
    }

    // Hands the pipeline to its own thread, which takes it down and deletes it.
    static void retire(std::unique_ptr<Pipeline> pipeline) {
        if (!pipeline)
            return;
        g_source_remove(pipeline->watch);
        g_signal_handlers_disconnect_by_data(pipeline->playbin, pipeline.get());
        {
            std::lock_guard<std::mutex> lock(pipeline->nextMutex);
            pipeline->forgetNext();
            pipeline->nextTold = true; // a streaming thread waiting for it lets go
        }
        pipeline->nextSet.notify_all();
        Pipeline* raw = pipeline.release();
        raw->post([raw] {
            gst_element_set_state(raw->playbin, GST_STATE_NULL);
            gst_object_unref(raw->playbin);
        });
        {
            std::lock_guard<std::mutex> lock(raw->mutex);
            raw->quitting = true;
        }
        std::thread worker = std::move(raw->worker);
        // The worker ends after the jobs above; a new thread waits for it and deletes.
        std::thread([raw, worker = std::move(worker)]() mutable {
            worker.join();
            delete raw;
        }).detach();
    }
};

namespace {
// GStreamer's ORC writes the code it generates through a file that it maps twice, made in
// $XDG_RUNTIME_DIR, else $HOME, else /tmp. On a full disk that file maps but cannot be written,
// and the first song ends the program with SIGBUS. Unless the runtime folder is there with room
// in it, ORC runs its plain C code instead (ORC_CODE=backup); an ORC_CODE of the owner's wins.
void keepGeneratedCodeOffFullDisks() {
    if (qEnvironmentVariableIsSet("ORC_CODE"))
        return;
    constexpr unsigned long long Room = 4 * 1024 * 1024;
    const QByteArray runtime = qgetenv("XDG_RUNTIME_DIR");
    struct stat info {};
    struct statvfs space {};
    if (!runtime.isEmpty() && ::stat(runtime.constData(), &info) == 0 && S_ISDIR(info.st_mode) &&
        ::access(runtime.constData(), W_OK | X_OK) == 0 &&
        ::statvfs(runtime.constData(), &space) == 0 &&
        static_cast<unsigned long long>(space.f_bavail) * space.f_frsize >= Room)
        return;
    qputenv("ORC_CODE", "backup");
}
} // namespace

GstPlayer::GstPlayer(QByteArray sinkDescription, std::chrono::milliseconds startBound,
                     QObject* parent)
    : Player(parent), m_sinkDescription(std::move(sinkDescription)), m_startBound(startBound) {
    static std::once_flag initialized;
    std::call_once(initialized, [] {
        keepGeneratedCodeOffFullDisks();
        gst_init(nullptr, nullptr);
    });
    m_startTimer.setSingleShot(true);
    connect(&m_startTimer, &QTimer::timeout, this, [this] {
        if (m_starting && m_pipeline)
            fail(m_pipeline.get(), QStringLiteral("the song did not start in time"));
    });
}

GstPlayer::~GstPlayer() {
    abandon();
}

void GstPlayer::abandon() {
    m_startTimer.stop();
    m_starting = false;
    Pipeline::retire(std::move(m_pipeline));
}

void GstPlayer::play(const QString& file, quint64 id) {
    abandon();
    m_current = id;
    m_duration = -1;
    m_pipeline = Pipeline::make(this, m_sinkDescription);
    if (!m_pipeline) {
        QMetaObject::invokeMethod(
            this, [this, id] { emit failed(id, QStringLiteral("no audio output")); },
            Qt::QueuedConnection);
        m_current = 0;
        setState(State::Idle);
        return;
    }
    Pipeline* pipeline = m_pipeline.get();
    g_object_set(pipeline->playbin, "volume",
                 gst_stream_volume_convert_volume(GST_STREAM_VOLUME_FORMAT_CUBIC,
                                                  GST_STREAM_VOLUME_FORMAT_LINEAR, m_volume),
                 "uri", uriOf(file).constData(), nullptr);
    m_starting = true;
    const QByteArray path = Paths::encodeName(file);
    // A song whose check as the next song has not ended (a path that hangs) has had part of
    // its time already: the music is never held longer than the start bound for one song.
    auto bound = m_startBound;
    if (m_lastCheck && path == m_lastCheckPath && !m_lastCheck->isFinished())
        bound = std::max(std::chrono::milliseconds(0),
                         m_startBound - std::chrono::duration_cast<std::chrono::milliseconds>(
                                            NextCheck::Clock::now() - m_lastCheck->begun));
    m_lastCheck.reset();
    m_lastCheckPath.clear();
    m_startTimer.start(bound);
    pipeline->post([pipeline, path] {
        // A FIFO or a device would block playbin's source or never end: not a song.
        struct stat info {};
        if (::stat(path.constData(), &info) != 0 || !S_ISREG(info.st_mode)) {
            gst_element_post_message(
                pipeline->playbin, gst_message_new_application(GST_OBJECT(pipeline->playbin),
                                                               gst_structure_new_empty(NotAFile)));
            return;
        }
        gst_element_set_state(pipeline->playbin, GST_STATE_PLAYING);
    });
    setState(State::Playing);
}

void GstPlayer::setNext(const QString& file, quint64 id) {
    if (!m_pipeline)
        return;
    const QByteArray uri = uriOf(file);
    const QByteArray path = Paths::encodeName(file);
    auto check = uri.isEmpty() ? nullptr : std::make_shared<NextCheck>();
    {
        std::lock_guard<std::mutex> lock(m_pipeline->nextMutex);
        m_pipeline->nextUri = uri;
        m_pipeline->nextPath = path;
        m_pipeline->nextId = uri.isEmpty() ? 0 : id;
        m_pipeline->nextCheck = check;
        m_pipeline->nextTold = true;
    }
    m_pipeline->nextSet.notify_all();
    m_lastCheck = check;
    m_lastCheckPath = path;
    if (!check)
        return;
    // Checked now, while the current song plays: a song that cannot play is reported at
    // once, so another can be chosen in time, and never cuts the current one short.
    std::thread([check, id, uri, path, bound = m_startBound, player = QPointer<GstPlayer>(this)] {
        const QString reason = checkSong(path, uri, bound);
        check->finish(reason.isEmpty());
        if (!reason.isEmpty())
            QMetaObject::invokeMethod(
                QCoreApplication::instance(),
                [player, check, id, reason] {
                    if (player)
                        player->nextFailed(check.get(), id, reason);
                },
                Qt::QueuedConnection);
    }).detach();
}

void GstPlayer::nextFailed(const NextCheck* check, quint64 id, const QString& reason) {
    if (!m_pipeline)
        return;
    {
        std::lock_guard<std::mutex> lock(m_pipeline->nextMutex);
        if (m_pipeline->nextCheck.get() != check)
            return; // no longer the next song
        m_pipeline->forgetNext();
    }
    emit failed(id, reason);
}

void GstPlayer::pause() {
    if (!m_pipeline || state() != State::Playing)
        return;
    Pipeline* pipeline = m_pipeline.get();
    pipeline->post([pipeline] { gst_element_set_state(pipeline->playbin, GST_STATE_PAUSED); });
    setState(State::Paused);
}

void GstPlayer::resume() {
    if (!m_pipeline || state() != State::Paused)
        return;
    Pipeline* pipeline = m_pipeline.get();
    pipeline->post([pipeline] { gst_element_set_state(pipeline->playbin, GST_STATE_PLAYING); });
    setState(State::Playing);
}

void GstPlayer::stop() {
    abandon();
    m_current = 0;
    m_duration = -1;
    setState(State::Idle);
}

void GstPlayer::seek(qint64 ms) {
    if (!m_pipeline || ms < 0)
        return;
    Pipeline* pipeline = m_pipeline.get();
    pipeline->post([pipeline, ms] {
        gst_element_seek_simple(pipeline->playbin, GST_FORMAT_TIME,
                                GstSeekFlags(GST_SEEK_FLAG_FLUSH | GST_SEEK_FLAG_KEY_UNIT),
                                ms * GST_MSECOND);
    });
}

void GstPlayer::setVolume(double volume) {
    m_volume = qBound(0.0, volume, 1.0);
    if (m_pipeline)
        g_object_set(m_pipeline->playbin, "volume",
                     gst_stream_volume_convert_volume(GST_STREAM_VOLUME_FORMAT_CUBIC,
                                                      GST_STREAM_VOLUME_FORMAT_LINEAR, m_volume),
                     nullptr);
}

qint64 GstPlayer::position() const {
    gint64 ns = 0;
    if (!m_pipeline || m_starting ||
        !gst_element_query_position(m_pipeline->playbin, GST_FORMAT_TIME, &ns) || ns < 0)
        return 0;
    return ns / GST_MSECOND;
}

void GstPlayer::fail(Pipeline* pipeline, const QString& reason) {
    if (pipeline != m_pipeline.get())
        return;
    const quint64 id = m_current;
    m_current = 0;
    m_duration = -1;
    abandon();
    setState(State::Idle);
    emit failed(id, reason);
}

void GstPlayer::onMessage(Pipeline* pipeline, void* data) {
    if (pipeline != m_pipeline.get())
        return;
    auto* message = static_cast<GstMessage*>(data);
    switch (GST_MESSAGE_TYPE(message)) {
    case GST_MESSAGE_ERROR: {
        GError* error = nullptr;
        gst_message_parse_error(message, &error, nullptr);
        const QString reason = QString::fromUtf8(error ? error->message : "playback failed");
        g_clear_error(&error);
        fail(pipeline, reason);
        break;
    }
    case GST_MESSAGE_APPLICATION:
        if (gst_message_has_name(message, NotAFile))
            fail(pipeline, QStringLiteral("not a regular file"));
        break;
    case GST_MESSAGE_EOS: {
        quint64 lost = 0;
        int lostError = 0;
        {
            std::lock_guard<std::mutex> lock(pipeline->nextMutex);
            std::swap(lost, pipeline->lostId);
            lostError = pipeline->lostError;
        }
        const quint64 id = m_current;
        m_current = 0;
        m_duration = -1;
        abandon();
        setState(State::Idle);
        if (lost != 0)
            emit failed(lost, QString::fromLocal8Bit(std::strerror(lostError)));
        emit ended(id);
        break;
    }
    case GST_MESSAGE_STREAM_START: {
        // The first stream is the song played; each after it, a song handed over. A short song
        // is read whole at once, and its successor chosen, before its own stream starts.
        if (!pipeline->firstStreamStarted) {
            pipeline->firstStreamStarted = true;
            break;
        }
        quint64 switched = 0;
        {
            std::lock_guard<std::mutex> lock(pipeline->nextMutex);
            std::swap(switched, pipeline->switchedTo);
        }
        if (switched != 0) {
            const quint64 previous = m_current;
            m_current = switched;
            m_duration = -1;
            if (m_starting) { // a song so short that the next took over before it prerolled
                m_starting = false;
                m_startTimer.stop();
                emit started(previous);
            }
            emit ended(previous);
            emit started(switched);
        }
        break;
    }
    case GST_MESSAGE_ASYNC_DONE:
        // The whole pipeline prerolled (a bin inside it may report its own first).
        if (m_starting && GST_MESSAGE_SRC(message) != GST_OBJECT(pipeline->playbin))
            break;
        if (m_starting) {
            m_starting = false;
            m_startTimer.stop();
            emit started(m_current);
        }
        [[fallthrough]];
    case GST_MESSAGE_DURATION_CHANGED: {
        gint64 ns = 0;
        if (gst_element_query_duration(pipeline->playbin, GST_FORMAT_TIME, &ns) && ns >= 0 &&
            ns / GST_MSECOND != m_duration) {
            m_duration = ns / GST_MSECOND;
            emit durationChanged(m_duration);
        }
        break;
    }
    default:
        break;
    }
}
