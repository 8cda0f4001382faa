#include "AudioSink.h"

#include <gst/gst.h>

namespace {
GstElement* parse(const QByteArray& description) {
    GError* error = nullptr;
    GstElement* bin = gst_parse_bin_from_description(description.constData(), TRUE, &error);
    if (error) {
        g_error_free(error);
        if (bin)
            gst_object_unref(gst_object_ref_sink(bin));
        return nullptr;
    }
    return bin;
}

// The sinks in the bin that render without waiting for the clock (filesink, fakesink); with
// hold, each is told not to wait for a first buffer either (the clock ahead of it holds that
// buffer until the pipeline plays). Whether there was one.
bool runAhead(GstElement* bin, bool hold) {
    bool ahead = false;
    GstIterator* sinks = gst_bin_iterate_sinks(GST_BIN(bin));
    GValue item = G_VALUE_INIT;
    while (gst_iterator_next(sinks, &item) == GST_ITERATOR_OK) {
        GObject* sink = G_OBJECT(g_value_get_object(&item));
        gboolean sync = TRUE;
        if (g_object_class_find_property(G_OBJECT_GET_CLASS(sink), "sync"))
            g_object_get(sink, "sync", &sync, nullptr);
        if (!sync) {
            ahead = true;
            if (hold && g_object_class_find_property(G_OBJECT_GET_CLASS(sink), "async"))
                g_object_set(sink, "async", FALSE, nullptr);
        }
        g_value_reset(&item);
    }
    g_value_unset(&item);
    gst_iterator_free(sinks);
    return ahead;
}
} // namespace

GstElement* makeAudioSink(const QByteArray& description) {
    if (description.trimmed().isEmpty())
        return gst_element_factory_make("autoaudiosink", nullptr);
    GstElement* bin = parse(description);
    // A sink that does not wait for the clock would take a whole song in a moment: a recording
    // would race through the favourites and the queue, each song over before the next is
    // chosen, and an encoder's output carries no time to wait for. The sound is held to the
    // clock before it enters such a bin, so a party is recorded in real time, song after song.
    // A "sync=" in the description is the owner's own choice.
    if (bin && !description.contains("sync=") && runAhead(bin, false)) {
        gst_object_unref(gst_object_ref_sink(bin));
        bin = parse("clocksync ! " + description);
        if (bin)
            runAhead(bin, true);
    }
    return bin;
}

int continuePastSound(GstElement*, GstPad*, GstCaps* caps, void*) {
    if (!caps || gst_caps_is_empty(caps) || gst_caps_is_any(caps))
        return TRUE;
    const gchar* name = gst_structure_get_name(gst_caps_get_structure(caps, 0));
    if (g_str_has_prefix(name, "audio/") || g_str_has_prefix(name, "application/"))
        return TRUE;
    static GList* const demuxers =
        gst_element_factory_list_get_elements(GST_ELEMENT_FACTORY_TYPE_DEMUXER, GST_RANK_MARGINAL);
    GList* fitting = gst_element_factory_list_filter(demuxers, caps, GST_PAD_SINK, FALSE);
    const bool container = fitting != nullptr;
    gst_plugin_feature_list_free(fitting);
    return container;
}
