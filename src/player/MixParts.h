#pragma once

// The mixer's parts, shared by MixPlayer.cpp (the songs) and MixOutput.cpp (the output's life):
// private to the player, included by nothing else.
#include "MixPlayer.h"
#include "util/Log.h"
#include "util/OwnerNotices.h"

#include "AudioProcess.h"
#include "AudioSink.h"
#include "LoudnessMeter.h"

#include "util/Executor.h"
#include "util/Paths.h"

#include <gst/audio/streamvolume.h>
#include <gst/controller/gstdirectcontrolbinding.h>
#include <gst/controller/gstinterpolationcontrolsource.h>
#include <gst/gst.h>

#include <algorithm>
#include <atomic>
#include <cmath>
#include <condition_variable>
#include <cstring>
#include <memory>
#include <mutex>
#include <optional>
#include <vector>

// What the mixer takes and gives: every song is converted to it on its own thread.
inline constexpr const char* MixCaps =
    "audio/x-raw,format=F32LE,layout=interleaved,rate=44100,channels=2";
inline constexpr GstClockTime SkipFade = 500 * GST_MSECOND;
// The mix is made in buffers this long: at 10 ms (the mixer's default) the output cost half as
// much CPU again as a whole playbin; at 50 ms less than one.
inline constexpr GstClockTime MixBuffer = 50 * GST_MSECOND;
// A song that starts while the mix runs starts this far after what the mixer has made, so that
// none of its first sound falls before the mixer's next buffer (which may be under way).
inline constexpr GstClockTime StartMargin = MixBuffer + 10 * GST_MSECOND;
inline constexpr const char* Notice = "jukewarden-voice";
inline constexpr const char* VoicePrefix = "voice-";

// The serial of the voice whose bin an element is, kept on the bin.
inline GQuark voiceQuark() {
    static const GQuark quark = g_quark_from_static_string("jukewarden-voice-serial");
    return quark;
}
inline constexpr double MaxGain = 10.0; // +20 dB, the volume element's ceiling
// The mix standing still this long while it should play means the output is stuck (a sink that
// never returns, a reader that stopped reading): it is opened anew.
inline constexpr qint64 StallBoundMs = 1500;
// How long the player's end may wait for its songs and its output to close, when the output
// stands still; and when it still makes sound (a recording's end written whole).
inline constexpr qint64 TeardownBoundMs = 1500;
inline constexpr qint64 HealthyTeardownBoundMs = 8000;
// Of which the output's end of stream may take this long.
inline constexpr qint64 EndOfStreamBoundMs = 1000;
// A second stall within this long opens the default sound output instead of the owner's sink.
inline constexpr qint64 RestartWindowMs = 60000;

inline QByteArray uriOf(const QByteArray& path) {
    gchar* uri = gst_filename_to_uri(path.constData(), nullptr);
    const QByteArray out(uri ? uri : "");
    g_free(uri);
    return out;
}

inline double linearVolume(double sliderVolume) {
    return gst_stream_volume_convert_volume(GST_STREAM_VOLUME_FORMAT_CUBIC,
                                            GST_STREAM_VOLUME_FORMAT_LINEAR, sliderVolume);
}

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
        if (end == GST_CLOCK_TIME_NONE)
            return;
        // Never longer than half of either song: a short song's fade-in is over before its
        // fade-out begins, so no more than two songs ever sound at once.
        GstClockTime fade = std::min(output->crossfade, end / 2);
        if (const GstClockTime nextLength = next->songLength(); nextLength != GST_CLOCK_TIME_NONE)
            fade = std::min(fade, nextLength / 2);
        if (pts + fade < end)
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
