// The output's life: started, watched while it plays, opened again when it stands still,
// closed at the end.
#include "MixParts.h"

#include <QDeadlineTimer>
#include <QThreadPool>

#include <future>

void MixPlayer::Output::start() {
    std::vector<int> held;
    for (const QByteArray& fifo : fifosOf(sink)) {
        const int fd = waitForReader(fifo, std::chrono::seconds(3));
        if (fd >= 0) {
            held.push_back(fd);
            // A reader that stops reading must not hold a write, and with it the program.
            if (!writeWithoutBlocking(sink, fifo, fd))
                OwnerNotices::tell(QStringLiteral("%1 is written as a plain file: a reader that "
                                                  "stops reading will hold the sound")
                                       .arg(QString::fromLocal8Bit(fifo)));
            continue;
        }
        OwnerNotices::tell(
            QStringLiteral("nobody reads %1 (is snapserver running?): playing here instead")
                .arg(QString::fromLocal8Bit(fifo)));
        GstElement* here = gst_element_factory_make("autoaudiosink", nullptr);
        if (here) {
            gst_element_unlink(resample, sink);
            gst_bin_remove(GST_BIN(pipeline), sink);
            gst_bin_add(GST_BIN(pipeline), here);
            gst_element_link(resample, here);
            sink = here;
            parts.push_back(GST_OBJECT(here));
        }
        break;
    }
    gst_element_set_state(pipeline, GST_STATE_PLAYING);
    std::lock_guard<std::mutex> lock(mutex);
    heldFifos = std::move(held); // closed with the output: its reader never sees an end
    // Songs join the mixer once it runs (before, it would refuse their sound for good).
    running = true;
    if (current && current->startWhenReady && current->ready && !current->linked &&
        !current->gone && !current->link(current->mixNow(), false))
        post(VoiceEvent::Failed, current->serial, "the mixer took no more songs");
}

MixPlayer::MixPlayer(QByteArray sinkDescription, std::chrono::milliseconds startBound,
                     LoudnessMeter* meter, QObject* parent)
    : Player(parent), m_sinkDescription(std::move(sinkDescription)), m_startBound(startBound),
      m_meter(meter) {
    prepareAudioProcess();
    m_startTimer.setSingleShot(true);
    connect(&m_startTimer, &QTimer::timeout, this, [this] {
        std::shared_ptr<Voice> late;
        if (m_output) {
            std::lock_guard<std::mutex> lock(m_output->mutex);
            if (m_output->current && !m_output->current->linked)
                late = m_output->current;
        }
        if (late)
            voiceFailed(late, QStringLiteral("the song did not start in time"));
    });
    m_nextTimer.setSingleShot(true);
    m_nextTimer.setInterval(100);
    connect(&m_nextTimer, &QTimer::timeout, this, &MixPlayer::applyNext);
    m_clock.start();
    m_watchdog.setInterval(250);
    connect(&m_watchdog, &QTimer::timeout, this, &MixPlayer::checkOutputMoves);
    m_watchdog.start();
}

void MixPlayer::checkOutputMoves() {
    bool running = false;
    if (m_output && state() == State::Playing) {
        std::lock_guard<std::mutex> lock(m_output->mutex);
        running = m_output->running;
    }
    const quint64 mixed = m_output ? quint64(m_output->mixedUntil.load()) : 0;
    // Only an output that has made sound since it started can be said to stand still.
    if (!running || mixed == 0 || mixed != m_lastMixed) {
        m_lastMixed = mixed;
        m_stillSinceMs = -1;
        return;
    }
    if (m_stillSinceMs < 0) {
        m_stillSinceMs = m_clock.elapsed();
        return;
    }
    if (m_clock.elapsed() - m_stillSinceMs >= StallBoundMs)
        restartOutput(QStringLiteral("the sound output stood still for %1 s")
                          .arg(double(m_clock.elapsed() - m_stillSinceMs) / 1000.0, 0, 'f', 1));
}

void MixPlayer::restartOutput(const QString& reason) {
    std::shared_ptr<Voice> current, next;
    {
        std::lock_guard<std::mutex> lock(m_output->mutex);
        current = m_output->current;
        next = m_output->next;
    }
    const qint64 at = position();
    const quint64 id = current ? current->id : m_currentId;
    const Track track = current ? current->track : Track{};
    const Track following = next ? next->track : m_pendingNext;
    const qint64 now = m_clock.elapsed();
    std::erase_if(m_restarts, [now](qint64 when) { return now - when > RestartWindowMs; });
    m_restarts.push_back(now);
    const bool here = m_restarts.size() > 1 && !m_sinkDescription.isEmpty();
    OwnerNotices::tell(QStringLiteral("%1: the output was opened again%2")
                           .arg(reason, here ? QStringLiteral(", playing here instead of the "
                                                              "chosen sink")
                                             : QString()));
    if (here)
        m_sinkDescription.clear(); // autoaudiosink from now on
    // A stuck output may never let go: it is dropped where a thread that hangs is abandoned.
    Executor::mayHang([output = takeOutput()]() mutable { output.reset(); },
                      Executor::Priority::Normal);
    m_lastMixed = 0;
    m_stillSinceMs = -1;
    if (id == 0 || track.file.isEmpty()) {
        setState(State::Idle);
        return;
    }
    if (m_restarts.size() > 2) {
        // Even the default output stands still with this song (a file on a share that hangs
        // mid-song): the song is given up, and what follows plays on a fresh output.
        setState(State::Idle);
        QMetaObject::invokeMethod(
            this, [this, id, reason] { emit failed(id, reason); }, Qt::QueuedConnection);
        return;
    }
    m_resumeAt = at;
    play(track);
    if (!following.file.isEmpty())
        setNext(following);
}

MixPlayer::~MixPlayer() {
    m_watchdog.stop();
    m_startTimer.stop();
    m_nextTimer.stop();
    if (!m_output)
        return;
    g_source_remove(m_output->watch);
    // An output that still makes sound is closed whole, as long as that takes within reason; one
    // that stands still (a sink whose reader stopped reading) has a deadline of its own, after
    // which it is left behind rather than waited for.
    const bool moving =
        state() != State::Playing || m_output->mixes(std::chrono::milliseconds(300));
    const auto voices = m_voices;
    for (const auto& voice : voices)
        dispose(voice);
    const QDeadlineTimer deadline(moving ? HealthyTeardownBoundMs : TeardownBoundMs);
    Executor::media().waitForDone(int(deadline.remainingTime()));
    Executor::mediaInOrder().waitForDone(int(deadline.remainingTime()));
    auto ended = std::make_shared<std::promise<void>>();
    std::future<void> done = ended->get_future();
    Executor::mayHang(
        [output = std::move(m_output), ended, moving]() mutable {
            // The output ends its stream, so a recording is closed whole (a WAV's header written).
            // A sink that cannot take the end (its reader stopped) is closed without it, in time.
            const QDeadlineTimer streamEnd(moving ? 4000 : EndOfStreamBoundMs);
            const auto left = [&] { return GstClockTime(streamEnd.remainingTime()) * GST_MSECOND; };
            GstElement* pipeline = output->pipeline;
            if (gst_element_set_state(pipeline, GST_STATE_PLAYING) != GST_STATE_CHANGE_FAILURE &&
                gst_element_get_state(pipeline, nullptr, nullptr, left()) ==
                    GST_STATE_CHANGE_SUCCESS &&
                output->mixes(std::chrono::milliseconds(500)) &&
                gst_element_send_event(pipeline, gst_event_new_eos())) {
                GstBus* bus = gst_element_get_bus(pipeline);
                if (GstMessage* end = gst_bus_timed_pop_filtered(
                        bus, left(), GstMessageType(GST_MESSAGE_EOS | GST_MESSAGE_ERROR)))
                    gst_message_unref(end);
                gst_object_unref(bus);
            }
            output.reset();
            ended->set_value();
        },
        Executor::Priority::Normal);
    if (done.wait_for(std::chrono::milliseconds(deadline.remainingTime())) !=
        std::future_status::ready)
        qCWarning(logPlayer, "the sound output did not close in time: left open");
}

bool MixPlayer::ensureOutput() {
    if (m_output)
        return true;
    m_output = Output::make(m_sinkDescription);
    if (!m_output)
        return false;
    m_output->levelling = m_levelling;
    m_output->crossfade = GstClockTime(m_crossfadeSeconds) * GST_SECOND;
    g_object_set(m_output->limiter, "enabled", gboolean(m_levelling), nullptr);
    g_object_set(m_output->master, "volume", linearVolume(m_volume), nullptr);
    GstBus* bus = gst_element_get_bus(m_output->pipeline);
    m_output->watch = gst_bus_add_watch(
        bus,
        [](GstBus*, GstMessage* message, gpointer data) -> gboolean {
            static_cast<MixPlayer*>(data)->onMessage(message);
            return TRUE;
        },
        this);
    gst_object_unref(bus);
    Executor::mediaInOrder().start([output = m_output] { output->start(); });
    return true;
}

void MixPlayer::setOutputState(int state) {
    if (!m_output)
        return;
    Executor::mediaInOrder().start(
        [output = m_output, state] { gst_element_set_state(output->pipeline, GstState(state)); });
}
