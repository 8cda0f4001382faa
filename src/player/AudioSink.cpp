#include "AudioSink.h"

#include <gst/gst.h>

GstElement* makeAudioSink(const QByteArray& description) {
    if (description.trimmed().isEmpty())
        return gst_element_factory_make("autoaudiosink", nullptr);
    GError* error = nullptr;
    GstElement* bin = gst_parse_bin_from_description(description.constData(), TRUE, &error);
    if (error) {
        g_error_free(error);
        if (bin)
            gst_object_unref(bin);
        return nullptr;
    }
    return bin;
}
