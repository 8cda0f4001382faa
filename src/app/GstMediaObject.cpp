/*
 * Plays one audio file on a GStreamer playbin. open() prerolls the file and hands out an object
 * only when it has sound and a known or estimated length. After that, end of stream, errors and
 * duration changes arrive as bus messages, which are read when a method calls pollBus(), not by a
 * callback. The flags and times it updates decide what the playback methods do and report, so a
 * method that relies on them polls first.
 */
#include "GstMediaObject.h"

#include "player/AudioSink.h"

#include <QFileInfo>

#include <gst/audio/streamvolume.h>
#include <gst/gst.h>

namespace {
constexpr qint64 NsPerMs = GST_MSECOND;

// playbin's flags: audio, and volume applied in software so every sink obeys it.
constexpr guint PlayFlagAudio = 1u << 1;
constexpr guint PlayFlagSoftVolume = 1u << 4;
} // namespace

// gst_element_get_bus() returns a reference of its own, so the destructor releases the bus as well
// as the playbin.
GstMediaObject::GstMediaObject(GstElement* playbin)
    : m_playbin(playbin), m_bus(gst_element_get_bus(playbin)) {}

GstMediaObject::~GstMediaObject() {
    // GStreamer requires an element to be in the NULL state before its last reference goes; this
    // also stops the streaming threads.
    gst_element_set_state(m_playbin, GST_STATE_NULL);
    gst_object_unref(m_bus);
    gst_object_unref(m_playbin);
}

std::unique_ptr<GstMediaObject> GstMediaObject::open(const QString& file, const QByteArray& sink,
                                                     int prerollSeconds) {
    GstElement* playbin = gst_element_factory_make("playbin", nullptr);
    if (!playbin)
        return nullptr;
    // Owned from here on, so each early return below shuts the pipeline down through the
    // destructor. The factory returns a floating reference, which ref_sink turns into the one the
    // object keeps.
    auto media =
        std::make_unique<GstMediaObject>(static_cast<GstElement*>(gst_object_ref_sink(playbin)));
    media->m_file = file;
    GstElement* audioSink = makeAudioSink(sink);
    if (!audioSink)
        return nullptr;
    gchar* uri = gst_filename_to_uri(QFile::encodeName(file).constData(), nullptr);
    if (!uri)
        return nullptr;
    // Sinks of our own that discard pictures and subtitles: whatever a file holds besides its
    // sound, no video output plugin of the system is ever loaded.
    GstElement* videoSink = gst_element_factory_make("fakesink", nullptr);
    GstElement* textSink = gst_element_factory_make("fakesink", nullptr);
    if (!videoSink || !textSink) {
        // The playbin has not taken the sinks yet, so they are freed here. A new element's
        // reference is floating: ref_sink claims it, and the unref then drops the last one.
        for (GstElement* sink : {audioSink, videoSink, textSink})
            if (sink)
                gst_object_unref(gst_object_ref_sink(sink));
        g_free(uri);
        return nullptr;
    }
    g_object_set(playbin, "uri", uri, "flags", PlayFlagAudio | PlayFlagSoftVolume, "audio-sink",
                 audioSink, "video-sink", videoSink, "text-sink", textSink, nullptr);
    g_free(uri);

    if (gst_element_set_state(playbin, GST_STATE_PAUSED) == GST_STATE_CHANGE_FAILURE)
        return nullptr;
    GstState state = GST_STATE_NULL;
    // The change to PAUSED normally completes on other threads. This waits for it at most
    // prerollSeconds; a result still ASYNC then means the time ran out, and the file is given up.
    const GstStateChangeReturn ret =
        gst_element_get_state(playbin, &state, nullptr, GstClockTime(prerollSeconds) * GST_SECOND);
    if (ret == GST_STATE_CHANGE_FAILURE || ret == GST_STATE_CHANGE_ASYNC ||
        state != GST_STATE_PAUSED)
        return nullptr;
    // An error may have been posted even though the state change succeeded.
    media->pollBus();
    if (media->m_failed)
        return nullptr;
    // A file without an audio stream prerolls too, with nothing to play.
    gint audioStreams = 0;
    g_object_get(playbin, "n-audio", &audioStreams, nullptr);
    if (audioStreams <= 0)
        return nullptr;
    // A length is required because positions are clamped to it and seeks are compared with it. An
    // estimate is replaced later if a duration message brings a real value.
    media->m_duration = media->queryDuration();
    if (media->m_duration < 0)
        media->m_duration = media->estimatedDuration();
    if (media->m_duration < 0)
        return nullptr;
    return media;
}

qint64 GstMediaObject::queryDuration() {
    gint64 ns = -1;
    if (!gst_element_query_duration(m_playbin, GST_FORMAT_TIME, &ns) || ns < 0)
        return -1;
    return ns / NsPerMs;
}

// Without a header that states the length (an MP3 without Xing or Info), the parser
// knows it only after reading the whole stream: estimate it from the bitrate instead.
qint64 GstMediaObject::estimatedDuration() {
    GstPad* pad = nullptr;
    g_signal_emit_by_name(m_playbin, "get-audio-pad", 0, &pad);
    GstTagList* tags = nullptr;
    g_signal_emit_by_name(m_playbin, "get-audio-tags", 0, &tags);
    guint bitrate = 0;
    if (tags) {
        // The actual bitrate is preferred; the nominal one serves only when the first tag is
        // absent.
        if (!gst_tag_list_get_uint(tags, GST_TAG_BITRATE, &bitrate))
            gst_tag_list_get_uint(tags, GST_TAG_NOMINAL_BITRATE, &bitrate);
        gst_tag_list_unref(tags);
    }
    if (pad)
        gst_object_unref(pad);
    const qint64 bytes = QFileInfo(m_file).size();
    if (bitrate == 0 || bytes <= 0)
        return -1;
    // Bytes to bits, then to milliseconds: 4000000 bytes at 128000 bits per second give 250000 ms,
    // or 4:10. The whole file is counted, so embedded tags and pictures make the estimate longer.
    return bytes * 8 * 1000 / bitrate;
}

void GstMediaObject::pollBus() {
    // Popping with a filter returns null at once when nothing matches and discards other messages
    // on the way, so the unread bus does not pile up. Each message returned is ours to unref.
    while (GstMessage* message =
               gst_bus_pop_filtered(m_bus, GstMessageType(GST_MESSAGE_EOS | GST_MESSAGE_ERROR |
                                                          GST_MESSAGE_DURATION_CHANGED))) {
        switch (GST_MESSAGE_TYPE(message)) {
        case GST_MESSAGE_EOS:
            m_playing = false;
            // From here currentTime() reports the full duration and play() does nothing until
            // setCurrentTime() moves back before the end.
            m_atEnd = true;
            break;
        case GST_MESSAGE_ERROR:
            m_playing = false;
            // Never cleared: a failed song can neither play nor seek again. Its rate() of 0 lets
            // AppController::timeout() go on to the next song.
            m_failed = true;
            break;
        case GST_MESSAGE_DURATION_CHANGED:
            // A failed query keeps the length known so far.
            if (const qint64 ms = queryDuration(); ms >= 0)
                m_duration = ms;
            break;
        default:
            break;
        }
        gst_message_unref(message);
    }
}

void GstMediaObject::setVolume(float volume) {
    // The slider's fraction is taken as cubic, closer to how loudness is heard, while playbin
    // expects a linear factor: 0.5 becomes 0.125.
    const double linear = gst_stream_volume_convert_volume(GST_STREAM_VOLUME_FORMAT_CUBIC,
                                                           GST_STREAM_VOLUME_FORMAT_LINEAR,
                                                           qBound(0.0, double(volume), 1.0));
    g_object_set(m_playbin, "volume", linear, nullptr);
}

MediaTime GstMediaObject::currentTime() {
    pollBus();
    if (m_atEnd) {
        m_position = m_duration;
    } else {
        gint64 ns = -1;
        // If the query fails, as it can during a seek, the last position stands. The clamp matters
        // when an estimated duration is shorter than the stream.
        if (gst_element_query_position(m_playbin, GST_FORMAT_TIME, &ns) && ns >= 0)
            m_position = qMin(ns / NsPerMs, m_duration);
    }
    return {m_position, TimeScale, 0};
}

MediaTime GstMediaObject::duration() {
    pollBus();
    return {m_duration, TimeScale, 0};
}

void GstMediaObject::play() {
    pollBus();
    if (m_atEnd || m_failed)
        return;
    gst_element_set_state(m_playbin, GST_STATE_PLAYING);
    // Set on request, before the pipeline has reached PLAYING, so a song that is just starting
    // does not look finished to a caller of rate().
    m_playing = true;
}

void GstMediaObject::stop() {
    pollBus();
    if (m_playing)
        gst_element_set_state(m_playbin, GST_STATE_PAUSED);
    m_playing = false;
}

// 0 means paused, ended or failed alike. AppController::timeout() therefore also checks that the
// play button is down before it takes 0 as the end.
float GstMediaObject::rate() {
    pollBus();
    return m_playing ? 1.0f : 0.0f;
}

void GstMediaObject::setCurrentTime(const MediaTime& time) {
    pollBus();
    if (m_failed || time.timeScale == 0)
        return;
    // Converts from the caller's time scale: 3 at a scale of 2 is 1500 ms. A scale of 0 was turned
    // away above, as it would divide by zero.
    const qint64 ms = time.timeValue * TimeScale / time.timeScale;
    if (ms >= m_duration) {
        gotoEnd();
        return;
    }
    // The poll above has already consumed any earlier end-of-stream message, so it cannot set this
    // flag again after the seek.
    m_atEnd = false;
    m_position = qMax<qint64>(ms, 0);
    gst_element_seek_simple(m_playbin, GST_FORMAT_TIME,
                            GstSeekFlags(GST_SEEK_FLAG_FLUSH | GST_SEEK_FLAG_ACCURATE),
                            m_position * NsPerMs);
}

void GstMediaObject::gotoEnd() {
    pollBus();
    // No seek is made: the song is paused and marked as ended. The pipeline stays prerolled, so
    // setCurrentTime() can still bring it back.
    gst_element_set_state(m_playbin, GST_STATE_PAUSED);
    m_playing = false;
    m_atEnd = true;
    m_position = m_duration;
}

bool GstMediaObject::waitUntilPlaying(int timeoutMs) {
    GstState state = GST_STATE_NULL;
    gst_element_get_state(m_playbin, &state, nullptr, GstClockTime(timeoutMs) * GST_MSECOND);
    return state == GST_STATE_PLAYING;
}
