#include "AudioSink.h"

#include "AudioProcess.h"
#include "util/Executor.h"

#include <gst/gst.h>

#include <cerrno>
#include <chrono>
#include <condition_variable>
#include <csignal>
#include <cstdio>

#include <mutex>

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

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
    prepareAudioProcess(); // a reader that goes away is an error of the output, not our end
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

QByteArrayList fifosOf(GstElement* sink) {
    QByteArrayList fifos;
    const auto check = [&](GObject* element) {
        gchar* location = nullptr;
        if (g_object_class_find_property(G_OBJECT_GET_CLASS(element), "location"))
            g_object_get(element, "location", &location, nullptr);
        struct stat info {};
        if (location && ::stat(location, &info) == 0 && S_ISFIFO(info.st_mode))
            fifos << location;
        g_free(location);
    };
    if (!GST_IS_BIN(sink)) {
        check(G_OBJECT(sink));
        return fifos;
    }
    GstIterator* sinks = gst_bin_iterate_sinks(GST_BIN(sink));
    GValue item = G_VALUE_INIT;
    while (gst_iterator_next(sinks, &item) == GST_ITERATOR_OK) {
        check(G_OBJECT(g_value_get_object(&item)));
        g_value_reset(&item);
    }
    g_value_unset(&item);
    gst_iterator_free(sinks);
    return fifos;
}

int waitForReader(const QByteArray& fifo, std::chrono::milliseconds bound) {
    // A blocking open returns once a reader has the FIFO open, and the reader then sees a writer
    // and waits for data. (Polling with O_NONBLOCK would find snapserver's reader only in the
    // instant it opens, reads an end and closes again, to make the FIFO anew.)
    struct Opening {
        std::mutex mutex;
        std::condition_variable opened;
        int fd = -1;
        bool done = false;
        bool abandoned = false; // nobody waits for the open any more: what it opens is closed
    };
    const auto opening = std::make_shared<Opening>();
    Executor::mayHang(
        [opening, fifo] {
            const int got = ::open(fifo.constData(), O_WRONLY | O_CLOEXEC);
            std::lock_guard<std::mutex> lock(opening->mutex);
            if (opening->abandoned && got >= 0)
                ::close(got);
            opening->fd = opening->abandoned ? -1 : got;
            opening->done = true;
            opening->opened.notify_all();
        },
        Executor::Priority::Normal);
    std::unique_lock<std::mutex> lock(opening->mutex);
    const auto done = [&] { return opening->done; };
    if (!opening->opened.wait_for(lock, bound, done)) {
        // Nobody came: our own reader lets the open return.
        lock.unlock();
        const int reader = ::open(fifo.constData(), O_RDONLY | O_NONBLOCK | O_CLOEXEC);
        lock.lock();
        // With our reader there the open returns at once; without one (the FIFO was taken
        // away) the open is left behind, and closes what it gets.
        if (reader >= 0)
            opening->opened.wait(lock, done);
        opening->abandoned = true;
        if (reader >= 0)
            ::close(reader);
        if (opening->fd >= 0)
            ::close(opening->fd);
        return -1;
    }
    return opening->fd;
}

namespace {
// The sink in bin whose location is file; a new reference, or null.
GstElement* sinkWritingTo(GstElement* bin, const QByteArray& file) {
    GstElement* found = nullptr;
    GstIterator* sinks = gst_bin_iterate_sinks(GST_BIN(bin));
    GValue item = G_VALUE_INIT;
    while (!found && gst_iterator_next(sinks, &item) == GST_ITERATOR_OK) {
        auto* element = GST_ELEMENT(g_value_get_object(&item));
        gchar* location = nullptr;
        if (g_object_class_find_property(G_OBJECT_GET_CLASS(element), "location"))
            g_object_get(element, "location", &location, nullptr);
        if (location && file == location)
            found = GST_ELEMENT(gst_object_ref(element));
        g_free(location);
        g_value_reset(&item);
    }
    g_value_unset(&item);
    gst_iterator_free(sinks);
    return found;
}
} // namespace

bool writeWithoutBlocking(GstElement* bin, const QByteArray& fifo, int fd) {
    if (!GST_IS_BIN(bin))
        return false;
    GstElement* old = sinkWritingTo(bin, fifo);
    if (!old)
        return false;
    GstElement* replacement = gst_element_factory_make("fdsink", nullptr);
    GstPad* input = gst_element_get_static_pad(old, "sink");
    GstPad* feeder = input ? gst_pad_get_peer(input) : nullptr;
    auto* parent = GST_BIN(gst_object_get_parent(GST_OBJECT(old)));
    const int flags = ::fcntl(fd, F_GETFL);
    bool changed = replacement && feeder && parent && flags >= 0 &&
                   ::fcntl(fd, F_SETFL, flags | O_NONBLOCK) == 0;
    if (changed) {
        // It keeps the old sink's timing: the clock ahead of it, no wait for a first buffer.
        gboolean sync = FALSE, async = TRUE;
        g_object_get(old, "sync", &sync, "async", &async, nullptr);
        g_object_set(replacement, "fd", fd, "sync", sync, "async", async, nullptr);
        gst_pad_unlink(feeder, input);
        gst_bin_remove(parent, old);
        gst_bin_add(parent, replacement);
        GstPad* into = gst_element_get_static_pad(replacement, "sink");
        changed = gst_pad_link(feeder, into) == GST_PAD_LINK_OK;
        gst_object_unref(into);
    } else if (replacement) {
        gst_object_unref(gst_object_ref_sink(replacement));
    }
    for (gpointer held : {gpointer(feeder), gpointer(input), gpointer(parent)})
        if (held)
            gst_object_unref(held);
    gst_object_unref(old);
    return changed;
}

bool addMade(GstElement* bin, std::initializer_list<GstElement*> elements) {
    bool made = true;
    for (GstElement* element : elements) {
        if (element)
            gst_bin_add(GST_BIN(bin), element);
        made = made && element;
    }
    return made;
}
