/*
 * Carries out the player's calls by changing the output's current and next slots under the
 * output's mutex, and leaves building and taking down a song's bin to jobs on the media pool. From
 * there the songs' own threads join the mixer and post notices on the pipeline's bus, which
 * onMessage passes to onNotice to update the state and emit signals. m_voices holds a voice from
 * makeVoice until dispose, keyed by serial, so a late notice about a disposed song finds nothing.
 * dispose locks the output's mutex itself, so callers collect what they drop in locals and dispose
 * of it after unlocking.
 */
#include "MixParts.h"

#include <QThreadPool>

#include <sys/stat.h>

// Called with the output's mutex held, so it only fills in and registers the voice; build does the
// slow part afterwards. The voice keeps a bare pointer to the output, which is why the pool's jobs
// capture m_output by value.
std::shared_ptr<MixPlayer::Voice> MixPlayer::makeVoice(const Track& track) {
    auto voice = std::make_shared<Voice>();
    voice->output = m_output.get();
    voice->serial = ++m_lastSerial;
    voice->id = track.id;
    voice->track = track;
    voice->path = Paths::encodeName(track.file);
    voice->meter = m_meter;
    gst_segment_init(&voice->segment, GST_FORMAT_TIME);
    m_voices.insert(voice->serial, voice);
    return voice;
}

// Chains convert, resample, caps, gain and fade in one bin; onPadAdded links the decoder to them
// once the file's streams are known. Probes and signals get a bare Voice pointer, which stays
// valid because dispose's job holds the voice until its bin has stopped.
void MixPlayer::build(const std::shared_ptr<Voice>& voice) {
    Executor::media().start([voice, output = m_output] {
        std::lock_guard<std::mutex> job(voice->jobs);
        {
            std::lock_guard<std::mutex> lock(output->mutex);
            // dispose came before this job got its turn: nothing is built, and its own job will
            // find no bin.
            if (voice->gone)
                return;
        }
        // A FIFO or a device would block the decoder's source or never end: not a song.
        struct stat info {};
        if (::stat(voice->path.constData(), &info) != 0 || !S_ISREG(info.st_mode)) {
            output->post(VoiceEvent::Failed, voice->serial, "not a regular file");
            return;
        }
        GstElement* bin =
            gst_bin_new((VoicePrefix + QByteArray::number(voice->serial)).constData());
        // A heap copy that the bin frees with itself; onMessage reads it to trace an error back to
        // its song.
        g_object_set_qdata_full(G_OBJECT(bin), voiceQuark(), new quint64(voice->serial),
                                [](gpointer serial) { delete static_cast<quint64*>(serial); });
        GstElement* decode = gst_element_factory_make("uridecodebin", nullptr);
        GstElement* convert = gst_element_factory_make("audioconvert", nullptr);
        GstElement* resample = gst_element_factory_make("audioresample", nullptr);
        GstElement* caps = gst_element_factory_make("capsfilter", nullptr);
        GstElement* gain = gst_element_factory_make("volume", nullptr);
        GstElement* fade = gst_element_factory_make("volume", nullptr);
        // Takes a reference of our own, which passes to voice->bin and ends in ~Voice. Until it is
        // stored there, each early return has to drop it.
        gst_object_ref_sink(bin);
        // The decoder prerolls on its own: while it finds its streams, the output plays on (a
        // child's pending state would otherwise hold the whole pipeline paused).
        g_object_set(bin, "async-handling", TRUE, nullptr);
        bool made = addMade(bin, {decode, convert, resample, caps, gain, fade});
        GstCaps* mixCaps = gst_caps_from_string(MixCaps);
        if (made) {
            g_object_set(caps, "caps", mixCaps, nullptr);
            g_object_set(decode, "uri", uriOf(voice->path).constData(), nullptr);
            made = gst_element_link_many(convert, resample, caps, gain, fade, nullptr);
        }
        gst_caps_unref(mixCaps);
        if (!made) {
            gst_object_unref(bin);
            output->post(VoiceEvent::Failed, voice->serial, "no decoder");
            return;
        }
        GstPad* fadeSrc = gst_element_get_static_pad(fade, "src");
        GstPad* ghost = gst_ghost_pad_new("src", fadeSrc);
        gst_object_unref(fadeSrc);
        gst_element_add_pad(bin, ghost);
        {
            std::lock_guard<std::mutex> lock(output->mutex);
            // Looked at again, since a dispose can arrive while the elements are being made. Its
            // job waits on the jobs mutex and then finds voice->bin empty, so the bin must be let
            // go here.
            if (voice->gone) {
                gst_object_unref(bin);
                return;
            }
            voice->bin = bin;
            voice->convert = convert;
            voice->gain = gain;
            voice->fade = fade;
            voice->ghost = GST_PAD(gst_object_ref(ghost));
            voice->fadeSink = gst_element_get_static_pad(fade, "sink");
            // Until now the voice had no gain element and applyGain did nothing; this catches up
            // with any change of track or levelling made meanwhile.
            voice->applyGain();
            // In place before the bin plays: the ghost pad has no peer yet, so a first buffer let
            // through would fail as not linked and stop the decoder.
            voice->blockProbe = gst_pad_add_probe(
                voice->fadeSink,
                GstPadProbeType(GST_PAD_PROBE_TYPE_BLOCK | GST_PAD_PROBE_TYPE_BUFFER),
                &Voice::onFirstSound, voice.get(), nullptr);
        }
        // On the fade's own output, where the running times are the song's, before the ghost's
        // offset places them in the mix.
        GstPad* leaving = gst_element_get_static_pad(fade, "src");
        gst_pad_add_probe(
            leaving,
            GstPadProbeType(GST_PAD_PROBE_TYPE_BUFFER | GST_PAD_PROBE_TYPE_EVENT_DOWNSTREAM),
            &Voice::onLeaving, voice.get(), nullptr);
        gst_object_unref(leaving);
        g_signal_connect(decode, "autoplug-continue", G_CALLBACK(&continuePastSound), nullptr);
        g_signal_connect(decode, "pad-added", G_CALLBACK(&Voice::onPadAdded), voice.get());
        g_signal_connect(decode, "no-more-pads", G_CALLBACK(&Voice::onNoMorePads), voice.get());
        // A song keeps its own state, playing whatever the output's is (starting, paused): it
        // has no sink, and only decodes up to its first sound, which waits for its turn. The
        // output's changes would take it back to the start.
        gst_element_set_locked_state(bin, TRUE);
        // Waits at most 3 s for a state change of the output that is still under way before the
        // bin joins it.
        gst_element_get_state(output->pipeline, nullptr, nullptr, 3 * GST_SECOND);
        gst_bin_add(GST_BIN(output->pipeline), bin);
        if (gst_element_set_state(bin, GST_STATE_PLAYING) == GST_STATE_CHANGE_FAILURE)
            output->post(VoiceEvent::Failed, voice->serial, "the song cannot be opened");
    });
}

// Harmless when repeated or given null: only the call that removes the serial from m_voices goes
// on. Marking the voice gone and emptying its slots comes first, so no other song's thread links
// it while the job waits for its turn.
void MixPlayer::dispose(const std::shared_ptr<Voice>& voice) {
    if (!voice || !m_voices.remove(voice->serial))
        return;
    {
        std::lock_guard<std::mutex> lock(m_output->mutex);
        voice->gone = true;
        if (m_output->current == voice)
            m_output->current.reset();
        if (m_output->next == voice)
            m_output->next.reset();
    }
    Executor::media().start([voice, output = m_output] {
        std::lock_guard<std::mutex> job(voice->jobs);
        GstPad* pad = nullptr;
        {
            std::lock_guard<std::mutex> lock(output->mutex);
            // Taken out under the mutex, so the pad is released once; onSound takes a reference of
            // its own when it needs the pad after unlocking.
            std::swap(pad, voice->mixPad);
        }
        // Out of the mixer first, so that it waits for nothing from a song that stops.
        if (pad) {
            gst_element_release_request_pad(output->mixer, pad);
            gst_object_unref(pad);
        }
        if (voice->bin) {
            // Going to NULL waits for the song's threads to stop, and their probes lock the
            // output's mutex, so that mutex must not be held here.
            gst_element_set_state(voice->bin, GST_STATE_NULL);
            // Not while the output's own state change is under way (it is starting): a child
            // taken out then can leave the output short of playing.
            gst_element_get_state(output->pipeline, nullptr, nullptr, 3 * GST_SECOND);
            gst_bin_remove(GST_BIN(output->pipeline), voice->bin);
        }
    });
}

// Reuses the voice prepared as next when it has the same path, otherwise builds a new one. Either
// way the next slot ends up empty, so a following song has to be set after this call.
void MixPlayer::play(const Track& track) {
    // A next song still waiting for its timer is put in its slot now, so that the match below can
    // find it.
    if (m_nextTimer.isActive()) {
        m_nextTimer.stop();
        applyNext();
    }
    if (!ensureOutput()) {
        // Queued, so the caller hears of the failure only after play has returned.
        QMetaObject::invokeMethod(
            this, [this, id = track.id] { emit failed(id, QStringLiteral("no audio output")); },
            Qt::QueuedConnection);
        m_currentId = 0;
        setState(State::Idle);
        return;
    }
    const QByteArray path = Paths::encodeName(track.file);
    std::shared_ptr<Voice> replaced, dropped, voice;
    bool fresh = false;
    {
        std::lock_guard<std::mutex> lock(m_output->mutex);
        std::swap(replaced, m_output->current);
        if (m_output->next && m_output->next->path == path)
            std::swap(voice, m_output->next);
        else
            std::swap(dropped, m_output->next);
        // A song that is sounding is not disposed of here. With lastEnd at 30 s, stopAt becomes
        // 30.5 s; the first buffer at or past that is dropped by onSound, which posts Gone, and
        // onNotice then disposes of it. If the song ends sooner, onEnd lets it go. One that never
        // joined the mixer stays in replaced and is disposed of below.
        if (replaced && replaced->linked && !replaced->eosSent) {
            // What played fades out quickly rather than being cut.
            replaced->fading = true;
            const GstClockTime from =
                replaced->lastEnd == GST_CLOCK_TIME_NONE ? 0 : replaced->lastEnd;
            replaced->stopAt = from + SkipFade;
            replaced->setFade(from, SkipFade, false);
            replaced.reset();
        }
        if (!voice) {
            voice = makeVoice(track);
            fresh = true;
        }
        voice->id = track.id;
        voice->track = track;
        voice->applyGain();
        m_output->current = voice;
        voice->startWhenReady = true;
        // A prepared song whose first sound is already held joins the mix here. One that is not
        // ready yet is linked by onFirstSound, which looks at startWhenReady.
        if (m_output->running && voice->ready && !voice->linked &&
            !voice->link(voice->mixNow(), false))
            m_output->post(VoiceEvent::Failed, voice->serial, "the mixer took no more songs");
    }
    dispose(replaced);
    dispose(dropped);
    if (fresh)
        build(voice);
    m_currentId = track.id;
    m_duration = -1;
    // A song set as next has had part of its time already: the music is never held longer
    // than the start bound for one song.
    const auto waited = std::chrono::duration_cast<std::chrono::milliseconds>(
        std::chrono::steady_clock::now() - voice->begun);
    // For example, with a bound of 10 s and a voice made 4 s ago, 6 s remain; a voice older than
    // the bound gets 0, not a negative time.
    m_startTimer.start(std::max(std::chrono::milliseconds(0), m_startBound - waited));
    if (state() == State::Paused)
        setOutputState(GST_STATE_PLAYING);
    setState(State::Playing);
}

// Only remembers the song and restarts the timer, so in a quick run of calls the last one replaces
// the others before anything is built.
void MixPlayer::setNext(const Track& track) {
    m_pendingNext = track;
    m_nextTimer.start();
}

// An empty file clears the next slot. The pending track is emptied as it is read, so calling this
// again without a new setNext would clear the slot too.
void MixPlayer::applyNext() {
    if (!m_output)
        return;
    const Track track = std::exchange(m_pendingNext, Track{});
    const QByteArray path = Paths::encodeName(track.file);
    std::shared_ptr<Voice> dropped, voice;
    {
        std::lock_guard<std::mutex> lock(m_output->mutex);
        // The same file is already being prepared: its decoded start is kept, and only the id, the
        // track and the gain that follows from it are renewed.
        if (m_output->next && !track.file.isEmpty() && m_output->next->path == path) {
            m_output->next->id = track.id;
            m_output->next->track = track;
            m_output->next->applyGain();
            return;
        }
        std::swap(dropped, m_output->next);
        if (!track.file.isEmpty()) {
            voice = makeVoice(track);
            m_output->next = voice;
        }
    }
    dispose(dropped);
    if (voice)
        build(voice);
}

// Measured ahead of time because gainFactor turns to the meter when neither the file's tags nor
// the library give a gain.
void MixPlayer::prepare(const QString& file) {
    if (m_meter && m_levelling)
        m_meter->measure(file);
}

// Only the output is paused. The songs' bins have their state locked and stay playing, held up
// because the mix takes no more sound.
void MixPlayer::pause() {
    if (!m_output || state() != State::Playing)
        return;
    setOutputState(GST_STATE_PAUSED);
    setState(State::Paused);
}

void MixPlayer::resume() {
    if (!m_output || state() != State::Paused)
        return;
    setOutputState(GST_STATE_PLAYING);
    setState(State::Playing);
}

// The current song is cut without a fade. A song already fading out after a skip is in neither
// slot and finishes by itself.
void MixPlayer::stop() {
    m_startTimer.stop();
    m_nextTimer.stop();
    if (m_output) {
        std::shared_ptr<Voice> current, next;
        {
            std::lock_guard<std::mutex> lock(m_output->mutex);
            std::swap(current, m_output->current);
            std::swap(next, m_output->next);
        }
        dispose(current);
        dispose(next);
        // play sets the output going again only from Paused, so an output left paused under Idle
        // would keep the next song silent.
        if (state() == State::Paused)
            setOutputState(GST_STATE_PLAYING);
    }
    m_currentId = 0;
    m_duration = -1;
    setState(State::Idle);
}

void MixPlayer::seek(qint64 ms) {
    if (!m_output || ms < 0)
        return;
    std::shared_ptr<Voice> voice;
    {
        std::lock_guard<std::mutex> lock(m_output->mutex);
        voice = m_output->current;
        if (!voice || !voice->linked || voice->eosSent)
            return;
        // Set before the seek is sent, since the new segment may reach onSegment on the song's
        // thread at once, and it is moved only while this flag is up.
        voice->seekPending = true;
    }
    // The seek's flush reaches the song's input of the mixer, which flushes that input alone
    // (and wakes the song's thread if it waits there); the new segment is moved to where the
    // mix is.
    Executor::media().start([voice, ms] {
        // The output's mutex is not taken for the sending, because onSegment needs it. The seek
        // goes to a key unit, so the song may resume somewhat off ms; onSegment takes the true
        // place from the segment.
        std::lock_guard<std::mutex> job(voice->jobs);
        if (voice->ghost)
            gst_pad_send_event(
                voice->ghost,
                gst_event_new_seek(1.0, GST_FORMAT_TIME,
                                   GstSeekFlags(GST_SEEK_FLAG_FLUSH | GST_SEEK_FLAG_KEY_UNIT),
                                   GST_SEEK_TYPE_SET, ms * GST_MSECOND, GST_SEEK_TYPE_NONE,
                                   GST_CLOCK_TIME_NONE));
    });
}

// The slider is cubic: 0.5 gives a linear factor of 0.125. Without an output the value is only
// kept.
void MixPlayer::setVolume(double volume) {
    m_volume = qBound(0.0, volume, 1.0);
    if (m_output)
        g_object_set(m_output->master, "volume", linearVolume(m_volume), nullptr);
}

// The limiter goes with levelling, whose gains can raise a song above full scale. The flag is set
// before the loop because gainFactor reads it, and the loop also reaches songs that are fading
// out.
void MixPlayer::setLevelling(bool on) {
    m_levelling = on;
    if (!m_output)
        return;
    g_object_set(m_output->limiter, "enabled", gboolean(on), nullptr);
    std::lock_guard<std::mutex> lock(m_output->mutex);
    m_output->levelling = on;
    for (const auto& voice : std::as_const(m_voices))
        voice->applyGain();
}

// Zero means no overlap: the next song then joins in onEnd. crossfadeIfDue reads the value at each
// buffer, so a change also counts for the song now playing.
void MixPlayer::setCrossfade(int seconds) {
    m_crossfadeSeconds = qBound(0, seconds, 12);
    if (!m_output)
        return;
    std::lock_guard<std::mutex> lock(m_output->mutex);
    m_output->crossfade = GstClockTime(m_crossfadeSeconds) * GST_SECOND;
}

// The pipeline's clock runs on across songs, so the place is counted from where this one was put
// in the mix. After a seek with startRt 200 s and startPos 60 s, a pipeline position of 205 s
// gives 65000 ms.
qint64 MixPlayer::position() const {
    if (!m_output)
        return 0;
    gint64 now = 0;
    if (!gst_element_query_position(m_output->pipeline, GST_FORMAT_TIME, &now) || now < 0)
        return 0;
    std::lock_guard<std::mutex> lock(m_output->mutex);
    const std::shared_ptr<Voice>& voice = m_output->current;
    // When one song hands over to the next, the slot changes before its notices are handled; until
    // the ids agree the position is 0.
    if (!voice || !voice->linked || voice->id != m_currentId)
        return 0;
    // Can be negative just after a start, since startRt lies ahead of what is heard.
    const gint64 into = now - gint64(voice->startRt) + gint64(voice->startPos);
    return std::max<gint64>(0, into) / GST_MSECOND;
}

void MixPlayer::refreshDuration() {
    std::shared_ptr<Voice> voice;
    {
        std::lock_guard<std::mutex> lock(m_output->mutex);
        voice = m_output->current;
        if (!voice || !voice->linked || voice->id != m_currentId)
            return;
    }
    // Asked without the output's lock: the answer comes through the song's own elements.
    gint64 ns = -1;
    // The shared pointer taken above keeps the ghost pad alive even if the song leaves its slot
    // meanwhile.
    if (!gst_pad_query_duration(voice->ghost, GST_FORMAT_TIME, &ns) || ns <= 0)
        return;
    const GstClockTime length = GstClockTime(ns);
    {
        std::lock_guard<std::mutex> lock(m_output->mutex);
        // songLength asks the decoder only until it has an answer, so a corrected length reaches
        // the crossfade through here.
        voice->length = length;
    }
    if (length == GST_CLOCK_TIME_NONE || qint64(length / GST_MSECOND) == m_duration)
        return;
    m_duration = qint64(length / GST_MSECOND);
    emit durationChanged(m_duration);
}

void MixPlayer::onNotice(VoiceEvent event, quint64 serial, const QString& reason) {
    const std::shared_ptr<Voice> voice = m_voices.value(serial);
    qCDebug(logPlayer) << "voice" << serial << "event" << int(event) << reason
                       << (voice ? "" : "(already gone)");
    if (!voice)
        return;
    switch (event) {
    case VoiceEvent::Gone:
        dispose(voice);
        return;
    case VoiceEvent::Failed:
        voiceFailed(voice, reason);
        return;
    case VoiceEvent::Started: {
        bool current = false;
        {
            std::lock_guard<std::mutex> lock(m_output->mutex);
            current = m_output->current == voice;
        }
        // Another song took the slot before this notice was handled; its own notice will follow.
        if (!current)
            return;
        m_startTimer.stop();
        // On a handover no play call set the id, so it is taken from the voice here.
        m_currentId = voice->id;
        m_duration = -1;
        if (state() == State::Idle)
            setState(State::Playing);
        emit started(voice->id);
        refreshDuration();
        if (m_resumeAt > 0)
            seek(m_resumeAt); // where the watchdog found it
        // Used once, or the following song would jump as well.
        m_resumeAt = -1;
        return;
    }
    case VoiceEvent::Ended:
    case VoiceEvent::EndedIdle:
        // The song was replaced or stopped before its end was handled, so its end is not reported.
        if (voice->id != m_currentId || m_currentId == 0)
            return;
        m_currentId = 0;
        m_duration = -1;
        // After a plain Ended the next song is already in the mix and the state stays Playing;
        // EndedIdle means none was ready.
        if (event == VoiceEvent::EndedIdle)
            setState(State::Idle);
        emit ended(voice->id);
        return;
    }
}

// The slots are read before dispose empties them. A failure of the next song leaves the current
// one playing, and a song that was only fading out goes without a signal.
void MixPlayer::voiceFailed(const std::shared_ptr<Voice>& voice, const QString& reason) {
    bool current = false, next = false;
    {
        std::lock_guard<std::mutex> lock(m_output->mutex);
        current = m_output->current == voice;
        next = m_output->next == voice;
    }
    dispose(voice);
    if (current) {
        m_startTimer.stop();
        m_currentId = 0;
        m_duration = -1;
        setState(State::Idle);
        emit failed(voice->id, reason);
    } else if (next) {
        emit failed(voice->id, reason);
    }
}

void MixPlayer::outputFailed(const QString& reason) {
    std::shared_ptr<Voice> current;
    {
        std::lock_guard<std::mutex> lock(m_output->mutex);
        current = m_output->current;
    }
    // Read first, because takeOutput sets m_currentId to 0.
    const quint64 id = current ? current->id : m_currentId;
    // Letting go of the output can bring its pipeline to NULL, which may wait on a stuck sink, so
    // it happens off this thread. Disposal jobs hold references too, and the last holder destroys
    // it.
    Executor::mediaInOrder().start([output = takeOutput()]() mutable { output.reset(); });
    setState(State::Idle);
    if (id != 0)
        emit failed(id, QStringLiteral("no audio output: %1").arg(reason));
}

// Needs an output, and leaves m_output null. The watch goes first so that no more bus messages
// arrive, and the move comes last because dispose still uses m_output.
std::shared_ptr<MixPlayer::Output> MixPlayer::takeOutput() {
    g_source_remove(m_output->watch);
    // A copy, since dispose removes entries from m_voices during the loop.
    const auto voices = m_voices;
    for (const auto& voice : voices)
        dispose(voice);
    m_startTimer.stop();
    m_currentId = 0;
    m_duration = -1;
    return std::move(m_output);
}

void MixPlayer::onMessage(void* data) {
    auto* message = static_cast<GstMessage*>(data);
    switch (GST_MESSAGE_TYPE(message)) {
    case GST_MESSAGE_APPLICATION: {
        const GstStructure* notice = gst_message_get_structure(message);
        if (!gst_structure_has_name(notice, Notice))
            break;
        guint64 serial = 0;
        gint event = 0;
        gst_structure_get_uint64(notice, "serial", &serial);
        gst_structure_get_int(notice, "event", &event);
        // Only some notices carry a reason; a missing field gives a null pointer and so an empty
        // string.
        onNotice(VoiceEvent(event), serial,
                 QString::fromUtf8(gst_structure_get_string(notice, "reason")));
        break;
    }
    case GST_MESSAGE_ERROR: {
        GError* error = nullptr;
        gst_message_parse_error(message, &error, nullptr);
        const QString reason = QString::fromUtf8(error ? error->message : "playback failed");
        g_clear_error(&error);
        // From the output's own elements, or from a song: its bin carries its voice's serial. A
        // song already taken down is no longer heard from.
        GstObject* source = GST_MESSAGE_SRC(message);
        // An error from deep inside a decoder climbs parent by parent until a bin with a serial is
        // found, say 7, and only voice 7 fails. If no parent carries one, the error is dropped.
        if (!m_output->owns(source)) {
            for (GstObject* parent = source; parent; parent = GST_OBJECT_PARENT(parent)) {
                if (const auto* serial = static_cast<const quint64*>(
                        g_object_get_qdata(G_OBJECT(parent), voiceQuark()))) {
                    if (const auto voice = m_voices.value(*serial))
                        voiceFailed(voice, reason);
                    break;
                }
            }
            break;
        }
        outputFailed(reason);
        break;
    }
    case GST_MESSAGE_DURATION_CHANGED:
        // Whichever song sent this, only the current one is asked, and a signal goes out only if
        // its length in milliseconds changed.
        refreshDuration();
        break;
    default:
        break;
    }
}
