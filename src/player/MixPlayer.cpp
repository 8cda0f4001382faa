#include "MixPlayer.h"
#include "util/Log.h"
#include "util/OwnerNotices.h"

#include "AudioProcess.h"
#include "AudioSink.h"
#include "LoudnessMeter.h"

#include "util/Executor.h"
#include "util/Paths.h"

#include <QDeadlineTimer>
#include <QThreadPool>

#include <gst/audio/streamvolume.h>
#include <gst/controller/gstdirectcontrolbinding.h>
#include <gst/controller/gstinterpolationcontrolsource.h>
#include <gst/gst.h>

#include <cmath>
#include <condition_variable>
#include <cstdio>
#include <cstring>
#include <future>
#include <mutex>
#include <vector>

#include <sys/stat.h>
#include <unistd.h>

namespace {
// What the mixer takes and gives: every song is converted to it on its own thread.
constexpr const char* MixCaps = "audio/x-raw,format=F32LE,layout=interleaved,rate=44100,channels=2";
constexpr GstClockTime SkipFade = 500 * GST_MSECOND;
// The mix is made in buffers this long: at 10 ms (the mixer's default) the output cost half as
// much CPU again as a whole playbin; at 50 ms less than one.
constexpr GstClockTime MixBuffer = 50 * GST_MSECOND;
// A song that starts while the mix runs starts this far after what the mixer has made, so that
// none of its first sound falls before the mixer's next buffer (which may be under way).
constexpr GstClockTime StartMargin = MixBuffer + 10 * GST_MSECOND;
constexpr const char* Notice = "jukewarden-voice";
constexpr const char* VoicePrefix = "voice-";

// The serial of the voice whose bin an element is, kept on the bin.
GQuark voiceQuark() {
    static const GQuark quark = g_quark_from_static_string("jukewarden-voice-serial");
    return quark;
}
constexpr double MaxGain = 10.0; // +20 dB, the volume element's ceiling
// The mix standing still this long while it should play means the output is stuck (a sink that
// never returns, a reader that stopped reading): it is opened anew.
constexpr qint64 StallBoundMs = 1500;
// How long the player's end may wait for its songs and its output to close, when the output
// stands still; and when it still makes sound (a recording's end written whole).
constexpr qint64 TeardownBoundMs = 1500;
constexpr qint64 HealthyTeardownBoundMs = 8000;
// Of which the output's end of stream may take this long.
constexpr qint64 EndOfStreamBoundMs = 1000;
// A second stall within this long opens the default sound output instead of the owner's sink.
constexpr qint64 RestartWindowMs = 60000;

QByteArray uriOf(const QByteArray& path) {
    gchar* uri = gst_filename_to_uri(path.constData(), nullptr);
    const QByteArray out(uri ? uri : "");
    g_free(uri);
    return out;
}

double linearVolume(double sliderVolume) {
    return gst_stream_volume_convert_volume(GST_STREAM_VOLUME_FORMAT_CUBIC,
                                            GST_STREAM_VOLUME_FORMAT_LINEAR, sliderVolume);
}

} // namespace

// The output: a silent source keeps the mixer going, so the sink sees sound or silence from
// the first song to the end.
struct MixPlayer::Output {
    GstElement* pipeline = nullptr;
    GstElement* mixer = nullptr;
    GstElement* limiter = nullptr;
    GstElement* master = nullptr;
    GstElement* resample = nullptr; // what the sink is linked to
    GstElement* sink = nullptr;
    guint watch = 0;
    // Running time up to which the mixer has made its sound.
    std::atomic<GstClockTime> mixedUntil{0};

    std::mutex mutex; // guards what follows, and every voice's linking state
    std::shared_ptr<Voice> current, next;
    GstClockTime crossfade = 0;
    bool levelling = true;
    bool running = false;       // the pipeline has been started
    std::vector<int> heldFifos; // our own ends of the FIFOs the sink writes to

    std::vector<GstObject*> parts; // the output's own elements, the sink's bin last

    // Songs whose end has gone into the mixer: each is let go once the mix has passed that
    // end (let go at once, the mixer input would drop the last sound it still holds).
    struct Leaving {
        quint64 serial;
        GstClockTime endRt;
    };
    std::mutex leavingMutex;          // taken alone, or inside mutex
    std::condition_variable mixMoved; // with leavingMutex: mixedUntil moved on
    std::vector<Leaving> leaving;

    // Lets a song go once the mix is past its end; under mutex.
    void letGoAfter(quint64 serial, GstClockTime endRt) {
        if (endRt == GST_CLOCK_TIME_NONE || endRt <= mixedUntil) {
            post(VoiceEvent::Gone, serial);
            return;
        }
        std::lock_guard<std::mutex> lock(leavingMutex);
        leaving.push_back({serial, endRt});
    }

    // Whether an element is the output's own (or inside its sink).
    bool owns(GstObject* element) const {
        for (GstObject* part : parts)
            if (element == part || gst_object_has_as_ancestor(element, part))
                return true;
        return false;
    }

    // Whether the mix moves on within bound: a sink that takes no sound holds it still (and
    // would hold an end of stream sent to the sources, and whoever sent it).
    bool mixes(std::chrono::milliseconds bound) {
        std::unique_lock<std::mutex> lock(leavingMutex);
        const GstClockTime before = mixedUntil;
        return mixMoved.wait_for(lock, bound, [&] { return mixedUntil != before; });
    }

    // Starts the output, on the output's pool. A FIFO that the sink writes to (snapserver's) is
    // waited for until its reader comes; when none comes, the party plays here instead.
    void start();

    ~Output() {
        for (int fd : heldFifos)
            ::close(fd);
        if (!pipeline)
            return;
        gst_element_set_state(pipeline, GST_STATE_NULL);
        gst_object_unref(pipeline);
    }

    void post(VoiceEvent event, quint64 serial, const char* reason = nullptr) {
        GstStructure* notice = gst_structure_new(Notice, "event", G_TYPE_INT, int(event), "serial",
                                                 G_TYPE_UINT64, guint64(serial), nullptr);
        if (reason)
            gst_structure_set(notice, "reason", G_TYPE_STRING, reason, nullptr);
        gst_element_post_message(pipeline,
                                 gst_message_new_application(GST_OBJECT(pipeline), notice));
    }

    static GstPadProbeReturn onMixed(GstPad*, GstPadProbeInfo* info, gpointer data) {
        GstBuffer* buffer = GST_PAD_PROBE_INFO_BUFFER(info);
        if (!GST_BUFFER_PTS_IS_VALID(buffer) || !GST_BUFFER_DURATION_IS_VALID(buffer))
            return GST_PAD_PROBE_OK;
        auto* output = static_cast<Output*>(data);
        const GstClockTime until = GST_BUFFER_PTS(buffer) + GST_BUFFER_DURATION(buffer);
        std::lock_guard<std::mutex> lock(output->leavingMutex);
        output->mixedUntil = until;
        output->mixMoved.notify_all();
        std::erase_if(output->leaving, [output, until](const Leaving& song) {
            if (song.endRt > until)
                return false;
            output->post(VoiceEvent::Gone, song.serial);
            return true;
        });
        return GST_PAD_PROBE_OK;
    }

    static std::shared_ptr<Output> make(const QByteArray& sinkDescription) {
        GstElement* sink = makeAudioSink(sinkDescription);
        if (!sink)
            return nullptr;
        gst_object_ref_sink(sink);
        auto output = std::make_shared<Output>();
        output->pipeline = gst_pipeline_new("jukewarden-output");
        gst_object_ref_sink(output->pipeline);
        GstElement* silence = gst_element_factory_make("audiotestsrc", "silence");
        GstElement* silenceCaps = gst_element_factory_make("capsfilter", nullptr);
        output->mixer = gst_element_factory_make("audiomixer", "mix");
        GstElement* mixCaps = gst_element_factory_make("capsfilter", nullptr);
        output->limiter = gst_element_factory_make("rglimiter", nullptr);
        output->master = gst_element_factory_make("volume", "master");
        GstElement* format = gst_element_factory_make("audioconvert", nullptr);
        // The sink may ask for another rate (snapserver's 48 kHz).
        GstElement* resample = gst_element_factory_make("audioresample", nullptr);
        const std::initializer_list<GstElement*> own = {silence, silenceCaps,     output->mixer,
                                                        mixCaps, output->limiter, output->master,
                                                        format,  resample};
        const bool made = addMade(output->pipeline, own);
        gst_bin_add(GST_BIN(output->pipeline), sink);
        gst_object_unref(sink);
        for (GstElement* element : own)
            if (element)
                output->parts.push_back(GST_OBJECT(element));
        output->parts.push_back(GST_OBJECT(sink));
        output->resample = resample;
        output->sink = sink;
        if (!made)
            return nullptr;
        g_object_set(silence, "wave", 4 /* silence */, "samplesperbuffer",
                     int(44100 * MixBuffer / GST_SECOND), nullptr);
        g_object_set(output->mixer, "output-buffer-duration", guint64(MixBuffer), nullptr);
        GstCaps* caps = gst_caps_from_string(MixCaps);
        g_object_set(silenceCaps, "caps", caps, nullptr);
        g_object_set(mixCaps, "caps", caps, nullptr);
        gst_caps_unref(caps);
        if (!gst_element_link_many(silence, silenceCaps, output->mixer, mixCaps, output->limiter,
                                   output->master, format, resample, sink, nullptr))
            return nullptr;
        GstPad* mixed = gst_element_get_static_pad(output->mixer, "src");
        gst_pad_add_probe(mixed, GST_PAD_PROBE_TYPE_BUFFER, &Output::onMixed, output.get(),
                          nullptr);
        gst_object_unref(mixed);
        return output;
    }
};

// One song: a decoding bin of its own in the output's pipeline.
struct MixPlayer::Voice {
    Output* output = nullptr;
    quint64 serial = 0;
    quint64 id = 0; // on the player's thread
    Track track;
    QByteArray path;
    std::chrono::steady_clock::time_point begun = std::chrono::steady_clock::now();
    LoudnessMeter* meter = nullptr;

    // Building and taking down one voice never overlap.
    std::mutex jobs;
    GstElement* bin = nullptr;
    GstElement* convert = nullptr;
    GstElement* gain = nullptr;
    GstElement* fade = nullptr;
    GstPad* ghost = nullptr;    // where the sound leaves, into the mixer
    GstPad* fadeSink = nullptr; // where the first sound waits for its turn
    GstControlSource* curve = nullptr;

    // Under output->mutex:
    bool gone = false; // disposed: nothing links it any more
    bool audioLinked = false;
    bool ready = false; // its first sound waits at fadeSink
    bool startWhenReady = false;
    bool linked = false;
    bool fading = false; // over as far as the caller knows; its sound may still fade
    bool eosSent = false;
    bool seekPending = false;
    gulong blockProbe = 0;
    GstPad* mixPad = nullptr;
    GstClockTime firstRt = 0, firstPos = 0; // the first sound's running and stream time
    gint64 offset = 0;
    GstClockTime startRt = 0, startPos = 0;     // running time in the mix where startPos plays
    GstClockTime lastEnd = GST_CLOCK_TIME_NONE; // stream time up to which it has sounded
    GstClockTime endRt = GST_CLOCK_TIME_NONE;   // and the mix's running time of that end
    GstClockTime stopAt = GST_CLOCK_TIME_NONE;  // stream time where a skipped song is cut
    GstClockTime length = GST_CLOCK_TIME_NONE;
    std::optional<double> tagGainDb;
    GstSegment segment{};

    ~Voice() {
        if (curve)
            gst_object_unref(curve);
        if (mixPad)
            gst_object_unref(mixPad);
        for (GstPad* pad : {ghost, fadeSink})
            if (pad)
                gst_object_unref(pad);
        if (bin)
            gst_object_unref(bin);
    }

    // The factor on this song's samples; under output->mutex.
    double gainFactor() const {
        double factor = track.adjustment;
        if (output->levelling) {
            std::optional<double> db = tagGainDb ? tagGainDb : track.libraryGainDb;
            if (!db && meter)
                db = meter->gainOf(path);
            factor *= std::pow(10.0, db.value_or(0.0) / 20.0);
        }
        return std::clamp(factor, 0.0, MaxGain);
    }
    void applyGain() {
        if (gain)
            g_object_set(gain, "volume", gainFactor(), nullptr);
    }

    // Equal-power fades in stream time: in rises as sine from from to from + span; out falls
    // as cosine. Under output->mutex.
    void setFade(GstClockTime from, GstClockTime span, bool in) {
        if (!fade || span == 0)
            return;
        if (!curve) {
            curve = gst_interpolation_control_source_new();
            gst_object_ref_sink(curve);
            g_object_set(curve, "mode", GST_INTERPOLATION_MODE_LINEAR, nullptr);
            gst_object_add_control_binding(
                GST_OBJECT(fade),
                gst_direct_control_binding_new_absolute(GST_OBJECT(fade), "volume", curve));
        }
        auto* points = GST_TIMED_VALUE_CONTROL_SOURCE(curve);
        gst_timed_value_control_source_unset_all(points);
        constexpr int Steps = 16;
        for (int step = 0; step <= Steps; ++step) {
            const double part = double(step) / Steps;
            const double value = in ? std::sin(part * M_PI / 2) : std::cos(part * M_PI / 2);
            gst_timed_value_control_source_set(points, from + GstClockTime(part * double(span)),
                                               value);
        }
    }

    // Joins the mixer so that the first sound plays at running time at; under output->mutex.
    // From elsewhere than the held first sound's own probe, the hold is lifted too.
    bool link(GstClockTime at, bool fromHold) {
        mixPad = gst_element_request_pad_simple(output->mixer, "sink_%u");
        if (!mixPad)
            return false;
        offset = gint64(at) - gint64(firstRt);
        gst_pad_set_offset(ghost, offset);
        if (gst_pad_link(ghost, mixPad) != GST_PAD_LINK_OK)
            return false;
        linked = true;
        startRt = at;
        startPos = firstPos;
        if (!fromHold && blockProbe) {
            gst_pad_remove_probe(fadeSink, blockProbe);
            blockProbe = 0;
        }
        output->post(VoiceEvent::Started, serial);
        return true;
    }

    GstClockTime mixNow() const { return output->mixedUntil + StartMargin; }

    // The length of the song, asked of its decoder once known; under output->mutex.
    GstClockTime songLength() {
        if (length == GST_CLOCK_TIME_NONE) {
            gint64 ns = -1;
            if (gst_pad_query_duration(ghost, GST_FORMAT_TIME, &ns) && ns > 0)
                length = GstClockTime(ns);
        }
        return length;
    }

    static void onPadAdded(GstElement*, GstPad* pad, gpointer data) {
        auto* voice = static_cast<Voice*>(data);
        GstCaps* caps = gst_pad_get_current_caps(pad);
        if (!caps)
            caps = gst_pad_query_caps(pad, nullptr);
        const bool sound =
            caps && !gst_caps_is_empty(caps) &&
            g_str_has_prefix(gst_structure_get_name(gst_caps_get_structure(caps, 0)), "audio/");
        if (caps)
            gst_caps_unref(caps);
        std::lock_guard<std::mutex> lock(voice->output->mutex);
        if (!sound || voice->audioLinked)
            return;
        GstPad* sink = gst_element_get_static_pad(voice->convert, "sink");
        voice->audioLinked = gst_pad_link(pad, sink) == GST_PAD_LINK_OK;
        gst_object_unref(sink);
    }

    static void onNoMorePads(GstElement*, gpointer data) {
        auto* voice = static_cast<Voice*>(data);
        std::lock_guard<std::mutex> lock(voice->output->mutex);
        if (!voice->audioLinked && !voice->gone)
            voice->output->post(VoiceEvent::Failed, voice->serial, "the file holds no sound");
    }

    // The first sound, held until the song's turn.
    static GstPadProbeReturn onFirstSound(GstPad* pad, GstPadProbeInfo* info, gpointer data) {
        auto* voice = static_cast<Voice*>(data);
        GstBuffer* buffer = GST_PAD_PROBE_INFO_BUFFER(info);
        std::lock_guard<std::mutex> lock(voice->output->mutex);
        if (voice->gone || voice->ready)
            return GST_PAD_PROBE_OK;
        GstEvent* event = gst_pad_get_sticky_event(pad, GST_EVENT_SEGMENT, 0);
        if (event) {
            const GstSegment* segment = nullptr;
            gst_event_parse_segment(event, &segment);
            const GstClockTime pts =
                GST_BUFFER_PTS_IS_VALID(buffer) ? GST_BUFFER_PTS(buffer) : segment->start;
            const guint64 rt = gst_segment_to_running_time(segment, GST_FORMAT_TIME, pts);
            const guint64 pos = gst_segment_to_stream_time(segment, GST_FORMAT_TIME, pts);
            voice->firstRt = rt == GST_CLOCK_TIME_NONE ? 0 : rt;
            voice->firstPos = pos == GST_CLOCK_TIME_NONE ? 0 : pos;
            gst_event_unref(event);
        }
        voice->ready = true;
        if (voice->startWhenReady && voice->output->running &&
            voice->output->current.get() == voice && voice->link(voice->mixNow(), true)) {
            voice->blockProbe = 0;
            return GST_PAD_PROBE_REMOVE;
        }
        return GST_PAD_PROBE_OK;
    }

    // Everything that leaves the song for the mixer.
    static GstPadProbeReturn onLeaving(GstPad*, GstPadProbeInfo* info, gpointer data) {
        auto* voice = static_cast<Voice*>(data);
        if (info->type & GST_PAD_PROBE_TYPE_BUFFER)
            return voice->onSound(GST_PAD_PROBE_INFO_BUFFER(info));
        GstEvent* event = GST_PAD_PROBE_INFO_EVENT(info);
        switch (GST_EVENT_TYPE(event)) {
        case GST_EVENT_SEGMENT:
            return voice->onSegment(info, event);
        case GST_EVENT_TAG: {
            GstTagList* tags = nullptr;
            gst_event_parse_tag(event, &tags);
            gdouble db = 0;
            if (tags && gst_tag_list_get_double(tags, GST_TAG_TRACK_GAIN, &db)) {
                std::lock_guard<std::mutex> lock(voice->output->mutex);
                voice->tagGainDb = db;
                voice->applyGain();
            }
            return GST_PAD_PROBE_OK;
        }
        case GST_EVENT_EOS:
            return voice->onEnd();
        default:
            return GST_PAD_PROBE_OK;
        }
    }

    GstPadProbeReturn onSegment(GstPadProbeInfo* info, GstEvent* event) {
        const GstSegment* incoming = nullptr;
        gst_event_parse_segment(event, &incoming);
        std::lock_guard<std::mutex> lock(output->mutex);
        gst_segment_copy_into(incoming, &segment);
        if (!seekPending || !linked)
            return GST_PAD_PROBE_OK;
        // After a seek the song's running time starts again from nothing: it is moved to where
        // the mix is now.
        seekPending = false;
        const GstClockTime at = mixNow();
        const guint64 rt = gst_segment_to_running_time(&segment, GST_FORMAT_TIME, segment.start);
        segment.base += (gint64(at) - offset) - gint64(rt == GST_CLOCK_TIME_NONE ? 0 : rt);
        startRt = at;
        startPos = gst_segment_to_stream_time(&segment, GST_FORMAT_TIME, segment.start);
        lastEnd = startPos;
        GstEvent* moved = gst_event_new_segment(&segment);
        gst_event_set_seqnum(moved, gst_event_get_seqnum(event));
        gst_event_unref(event);
        GST_PAD_PROBE_INFO_DATA(info) = moved;
        return GST_PAD_PROBE_OK;
    }

    GstPadProbeReturn onSound(GstBuffer* buffer) {
        GstPad* cut = nullptr;
        {
            std::lock_guard<std::mutex> lock(output->mutex);
            if (eosSent)
                return GST_PAD_PROBE_DROP;
            if (!GST_BUFFER_PTS_IS_VALID(buffer))
                return GST_PAD_PROBE_OK;
            const GstClockTime pts = GST_BUFFER_PTS(buffer);
            if (stopAt != GST_CLOCK_TIME_NONE && pts >= stopAt) {
                eosSent = true;
                cut = mixPad ? GST_PAD(gst_object_ref(mixPad)) : nullptr;
                output->post(VoiceEvent::Gone, serial);
            } else {
                const GstClockTime end =
                    pts + (GST_BUFFER_DURATION_IS_VALID(buffer) ? GST_BUFFER_DURATION(buffer) : 0);
                lastEnd = end;
                const guint64 rt = gst_segment_to_running_time(&segment, GST_FORMAT_TIME, end);
                if (rt != GST_CLOCK_TIME_NONE)
                    endRt = GstClockTime(gint64(rt) + offset);
                crossfadeIfDue(pts);
                return GST_PAD_PROBE_OK;
            }
        }
        if (cut) {
            gst_pad_send_event(cut, gst_event_new_eos());
            gst_object_unref(cut);
        }
        return GST_PAD_PROBE_DROP;
    }

    // With a crossfade, the next song joins that long before this one ends; under the mutex.
    void crossfadeIfDue(GstClockTime pts) {
        const std::shared_ptr<Voice>& next = output->next;
        if (output->crossfade == 0 || output->current.get() != this || !next || !next->ready ||
            next->linked || next->gone)
            return;
        const GstClockTime end = songLength();
        if (end == GST_CLOCK_TIME_NONE || pts + output->crossfade < end)
            return;
        const guint64 rt = gst_segment_to_running_time(&segment, GST_FORMAT_TIME, pts);
        if (rt == GST_CLOCK_TIME_NONE)
            return;
        const GstClockTime span = end > pts ? end - pts : 0;
        std::shared_ptr<Voice> taking = next;
        output->next.reset();
        fading = true;
        setFade(pts, span, false);
        output->post(VoiceEvent::Ended, serial);
        output->current = taking;
        taking->startWhenReady = true;
        taking->setFade(taking->firstPos, span, true);
        if (!taking->link(GstClockTime(gint64(rt) + offset), false))
            output->post(VoiceEvent::Failed, taking->serial, "the mixer took no more songs");
    }

    GstPadProbeReturn onEnd() {
        std::lock_guard<std::mutex> lock(output->mutex);
        if (eosSent)
            return GST_PAD_PROBE_DROP;
        eosSent = true;
        if (output->current.get() != this) {
            output->letGoAfter(serial, endRt); // skipped, stopped or faded out
            return GST_PAD_PROBE_OK;
        }
        output->current.reset();
        const std::shared_ptr<Voice> next = output->next;
        if (!next || !next->ready || next->linked || next->gone) {
            output->post(VoiceEvent::EndedIdle, serial);
            output->letGoAfter(serial, endRt);
            return GST_PAD_PROBE_OK;
        }
        // The next song's first sound plays right after this one's last.
        output->next.reset();
        output->post(VoiceEvent::Ended, serial);
        output->current = next;
        next->startWhenReady = true;
        const GstClockTime at = endRt != GST_CLOCK_TIME_NONE ? endRt : next->mixNow();
        if (!next->link(at, false))
            output->post(VoiceEvent::Failed, next->serial, "the mixer took no more songs");
        output->letGoAfter(serial, endRt);
        return GST_PAD_PROBE_OK;
    }
};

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

void MixPlayer::build(const std::shared_ptr<Voice>& voice) {
    Executor::media().start([voice, output = m_output] {
        std::lock_guard<std::mutex> job(voice->jobs);
        {
            std::lock_guard<std::mutex> lock(output->mutex);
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
        g_object_set_qdata_full(G_OBJECT(bin), voiceQuark(), new quint64(voice->serial),
                                [](gpointer serial) { delete static_cast<quint64*>(serial); });
        GstElement* decode = gst_element_factory_make("uridecodebin", nullptr);
        GstElement* convert = gst_element_factory_make("audioconvert", nullptr);
        GstElement* resample = gst_element_factory_make("audioresample", nullptr);
        GstElement* caps = gst_element_factory_make("capsfilter", nullptr);
        GstElement* gain = gst_element_factory_make("volume", nullptr);
        GstElement* fade = gst_element_factory_make("volume", nullptr);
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
            voice->applyGain();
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
        gst_element_get_state(output->pipeline, nullptr, nullptr, 3 * GST_SECOND);
        gst_bin_add(GST_BIN(output->pipeline), bin);
        if (gst_element_set_state(bin, GST_STATE_PLAYING) == GST_STATE_CHANGE_FAILURE)
            output->post(VoiceEvent::Failed, voice->serial, "the song cannot be opened");
    });
}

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
            std::swap(pad, voice->mixPad);
        }
        // Out of the mixer first, so that it waits for nothing from a song that stops.
        if (pad) {
            gst_element_release_request_pad(output->mixer, pad);
            gst_object_unref(pad);
        }
        if (voice->bin) {
            gst_element_set_state(voice->bin, GST_STATE_NULL);
            // Not while the output's own state change is under way (it is starting): a child
            // taken out then can leave the output short of playing.
            gst_element_get_state(output->pipeline, nullptr, nullptr, 3 * GST_SECOND);
            gst_bin_remove(GST_BIN(output->pipeline), voice->bin);
        }
    });
}

void MixPlayer::play(const Track& track) {
    if (m_nextTimer.isActive()) {
        m_nextTimer.stop();
        applyNext();
    }
    if (!ensureOutput()) {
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
    m_startTimer.start(std::max(std::chrono::milliseconds(0), m_startBound - waited));
    if (state() == State::Paused)
        setOutputState(GST_STATE_PLAYING);
    setState(State::Playing);
}

void MixPlayer::setNext(const Track& track) {
    m_pendingNext = track;
    m_nextTimer.start();
}

void MixPlayer::applyNext() {
    if (!m_output)
        return;
    const Track track = std::exchange(m_pendingNext, Track{});
    const QByteArray path = Paths::encodeName(track.file);
    std::shared_ptr<Voice> dropped, voice;
    {
        std::lock_guard<std::mutex> lock(m_output->mutex);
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

void MixPlayer::prepare(const QString& file) {
    if (m_meter && m_levelling)
        m_meter->measure(file);
}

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
        voice->seekPending = true;
    }
    // The seek's flush reaches the song's input of the mixer, which flushes that input alone
    // (and wakes the song's thread if it waits there); the new segment is moved to where the
    // mix is.
    Executor::media().start([voice, ms] {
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

void MixPlayer::setVolume(double volume) {
    m_volume = qBound(0.0, volume, 1.0);
    if (m_output)
        g_object_set(m_output->master, "volume", linearVolume(m_volume), nullptr);
}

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

void MixPlayer::setCrossfade(int seconds) {
    m_crossfadeSeconds = qBound(0, seconds, 12);
    if (!m_output)
        return;
    std::lock_guard<std::mutex> lock(m_output->mutex);
    m_output->crossfade = GstClockTime(m_crossfadeSeconds) * GST_SECOND;
}

qint64 MixPlayer::position() const {
    if (!m_output)
        return 0;
    gint64 now = 0;
    if (!gst_element_query_position(m_output->pipeline, GST_FORMAT_TIME, &now) || now < 0)
        return 0;
    std::lock_guard<std::mutex> lock(m_output->mutex);
    const std::shared_ptr<Voice>& voice = m_output->current;
    if (!voice || !voice->linked || voice->id != m_currentId)
        return 0;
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
    if (!gst_pad_query_duration(voice->ghost, GST_FORMAT_TIME, &ns) || ns <= 0)
        return;
    const GstClockTime length = GstClockTime(ns);
    {
        std::lock_guard<std::mutex> lock(m_output->mutex);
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
        if (!current)
            return;
        m_startTimer.stop();
        m_currentId = voice->id;
        m_duration = -1;
        if (state() == State::Idle)
            setState(State::Playing);
        emit started(voice->id);
        refreshDuration();
        if (m_resumeAt > 0)
            seek(m_resumeAt); // where the watchdog found it
        m_resumeAt = -1;
        return;
    }
    case VoiceEvent::Ended:
    case VoiceEvent::EndedIdle:
        if (voice->id != m_currentId || m_currentId == 0)
            return;
        m_currentId = 0;
        m_duration = -1;
        if (event == VoiceEvent::EndedIdle)
            setState(State::Idle);
        emit ended(voice->id);
        return;
    }
}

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
    const quint64 id = current ? current->id : m_currentId;
    Executor::mediaInOrder().start([output = takeOutput()]() mutable { output.reset(); });
    setState(State::Idle);
    if (id != 0)
        emit failed(id, QStringLiteral("no audio output: %1").arg(reason));
}

std::shared_ptr<MixPlayer::Output> MixPlayer::takeOutput() {
    g_source_remove(m_output->watch);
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
        refreshDuration();
        break;
    default:
        break;
    }
}
