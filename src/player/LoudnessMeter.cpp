/*
 * Measures songs one after another on a single worker thread and remembers the results in a JSON
 * cache. measure() queues a path and run() takes it off the queue. handle() then compares the
 * file's size and modification time with the stored entry, and analyse() decodes the song only
 * when they differ. The result goes into the shared table, from there to disk if it is new, and
 * out through the measured signal. gainOf() reads the same table under the same mutex and answers
 * only for entries handle() has checked since the start.
 */
#include "LoudnessMeter.h"
#include "AudioProcess.h"
#include "util/Executor.h"
#include "util/OwnerNotices.h"

#include "AudioSink.h"

#include "util/Paths.h"
#include "util/Release.h"
#include "util/SafeFile.h"

#include <QDir>
#include <QFileInfo>
#include <QJsonArray>
#include <QJsonDocument>
#include <QJsonObject>
#include <QSaveFile>

#include <gst/gst.h>

#include <algorithm>
#include <cmath>
#include <condition_variable>
#include <cstdio>
#include <deque>
#include <mutex>
#include <thread>

#include <sys/stat.h>

namespace {
// load() drops the whole cache when either this or the version differs, so a change in what an
// entry holds needs a new version number.
constexpr const char* Format = "jukewarden-loudness";
constexpr int Version = 1;
constexpr qint64 MaxCacheBytes = 64 * 1024 * 1024;
// No song needs more than this much gain either way; the player raises by 20 dB at the most.
constexpr double MaxCachedGainDb = 24.0;
} // namespace

// What the worker shares with the meter: held by both, so a worker caught in a file that hangs
// can be left behind when the meter goes.
struct LoudnessMeter::Shared {
    // An entry with no gainDb is a result too: the song was tried and has none. Size -1 with time
    // 0 stands for a path that is not a regular file.
    struct Entry {
        qint64 size = -1;
        qint64 modified = 0; // ns since the epoch
        std::optional<double> gainDb;
        bool checked = false; // against the file as it is now, in this run
    };
    // The constructor sets these three before the worker starts, so they are read without the
    // mutex.
    QString cacheFile;
    std::chrono::milliseconds bound;
    LoudnessMeter* meter;
    // Guards waiting, working, entries, quitting and done. The flags loaded and saveFailed belong
    // to the worker alone and need no lock.
    std::mutex mutex;
    std::condition_variable wake, finished;
    std::deque<QByteArray> waiting;
    // A song being measured has left the queue but is not yet checked in entries; this keeps
    // measure() from queueing it a second time.
    QByteArray working; // the song being measured
    QHash<QByteArray, Entry> entries;
    bool loaded = false, quitting = false, done = false, saveFailed = false;

    void run() {
        for (;;) {
            QByteArray path;
            {
                std::unique_lock<std::mutex> lock(mutex);
                // Quitting is tested before the queue is used, so songs still waiting at the end
                // are dropped, not measured.
                wake.wait(lock, [this] { return quitting || !waiting.empty(); });
                if (quitting)
                    break;
                path = waiting.front();
                waiting.pop_front();
                working = path;
            }
            // The cache is read on the worker, with the first song, so creating a meter never
            // waits on the disk.
            if (!loaded)
                load();
            handle(path);
        }
        // done changes under the mutex the destructor waits with, so the wake-up cannot slip in
        // between its test and its sleep.
        std::lock_guard<std::mutex> lock(mutex);
        done = true;
        finished.notify_all();
    }

    void handle(const QByteArray& path) {
        struct stat info {};
        // Asked before anything opens the path: opening a FIFO could block until somebody writes
        // to it.
        const bool regular = ::stat(path.constData(), &info) == 0 && S_ISREG(info.st_mode);
        const qint64 size = regular ? qint64(info.st_size) : -1;
        // Seconds and nanoseconds become one number: 2 s and 5 ns give 2000000005. It is taken
        // before decoding, so a file changed while it is measured no longer matches its entry when
        // next compared.
        const qint64 modified =
            regular ? qint64(info.st_mtim.tv_sec) * 1000000000 + info.st_mtim.tv_nsec : 0;
        Entry entry;
        bool fresh = false;
        {
            std::lock_guard<std::mutex> lock(mutex);
            const auto known = entries.constFind(path);
            if (known != entries.cend() && known->size == size && known->modified == modified) {
                entry = *known;
            } else {
                fresh = true;
            }
        }
        if (fresh) {
            entry.size = size;
            entry.modified = modified;
            entry.gainDb = regular ? analyse(path) : std::nullopt;
            // Beyond what any song needs (a near-silent file): kept at the bound, which the
            // cache then trusts.
            if (entry.gainDb)
                entry.gainDb = std::clamp(*entry.gainDb, -MaxCachedGainDb, MaxCachedGainDb);
        }
        entry.checked = true;
        // The cache is written from a copy (shared until either changes), with the mutex let
        // go: the output's threads ask gainOf under it and must never wait on the disk.
        QHash<QByteArray, Entry> toSave;
        {
            std::lock_guard<std::mutex> lock(mutex);
            // Quitting makes run(pipeline) give up without a gain. Leaving here keeps that
            // interrupted try from being stored as a song that has none.
            if (quitting)
                return;
            entries.insert(path, entry);
            working.clear();
            // A missing or irregular file does not cause a write by itself; its entry reaches the
            // disk with the next song that does.
            if (fresh && regular)
                toSave = entries;
        }
        if (!toSave.isEmpty())
            save(toSave);
        const QString file = Paths::decodeName(path);
        const bool found = entry.gainDb.has_value();
        const double gain = entry.gainDb.value_or(0.0);
        // Queued, so the signal is emitted on the meter's thread and not on the worker. When found
        // is false, the gain of 0 means nothing.
        QMetaObject::invokeMethod(
            meter, [meter = meter, file, found, gain] { emit meter->measured(file, found, gain); },
            Qt::QueuedConnection);
    }

    // The track gain rganalysis finds, decoding as fast as the machine allows.
    std::optional<double> analyse(const QByteArray& path) {
        // The chain is built in two halves, since decodebin has no output pad until it has looked
        // into the file. Its pad-added handler joins them while the pipeline runs.
        GstElement* pipeline = gst_pipeline_new(nullptr);
        GstElement* source = gst_element_factory_make("filesrc", nullptr);
        GstElement* decode = gst_element_factory_make("decodebin", nullptr);
        GstElement* convert = gst_element_factory_make("audioconvert", nullptr);
        GstElement* resample = gst_element_factory_make("audioresample", nullptr);
        GstElement* analysis = gst_element_factory_make("rganalysis", nullptr);
        GstElement* sink = gst_element_factory_make("fakesink", nullptr);
        // A new pipeline carries a floating reference; this makes it ours, to be given back by the
        // unref at the end.
        gst_object_ref_sink(pipeline);
        const bool made = addMade(pipeline, {source, decode, convert, resample, analysis, sink});
        std::optional<double> gain;
        if (made && gst_element_link(source, decode) &&
            gst_element_link_many(convert, resample, analysis, sink, nullptr)) {
            g_object_set(source, "location", path.constData(), nullptr);
            // Without a clock to follow, the sink takes sound as fast as it is decoded.
            g_object_set(sink, "sync", FALSE, nullptr);
            g_signal_connect(decode, "autoplug-continue", G_CALLBACK(&continuePastSound), nullptr);
            g_signal_connect(
                decode, "pad-added", G_CALLBACK(+[](GstElement*, GstPad* pad, gpointer data) {
                    GstPad* sinkPad =
                        gst_element_get_static_pad(static_cast<GstElement*>(data), "sink");
                    // The first sound stream that links is the one measured; further ones in the
                    // same file stay unconnected.
                    if (!gst_pad_is_linked(sinkPad))
                        gst_pad_link(pad, sinkPad); // refused unless it is sound
                    gst_object_unref(sinkPad);
                }),
                convert);
            gain = run(pipeline);
        }
        // GStreamer requires an element to be in the NULL state before its last reference goes.
        gst_element_set_state(pipeline, GST_STATE_NULL);
        gst_object_unref(pipeline);
        return gain;
    }

    // Gives a gain only if the stream reached its end. An error, the time bound or quitting all
    // yield nothing, even when a tag with a gain was already seen.
    std::optional<double> run(GstElement* pipeline) {
        if (gst_element_set_state(pipeline, GST_STATE_PLAYING) == GST_STATE_CHANGE_FAILURE)
            return std::nullopt;
        GstBus* bus = gst_element_get_bus(pipeline);
        const auto deadline = std::chrono::steady_clock::now() + bound;
        std::optional<double> gain;
        bool over = false;
        while (!over) {
            {
                std::lock_guard<std::mutex> lock(mutex);
                if (quitting)
                    break;
            }
            const auto left = deadline - std::chrono::steady_clock::now();
            // The remaining time must be positive from here on: GstClockTime is unsigned, and a
            // negative value would turn into an enormous wait.
            if (left <= std::chrono::steady_clock::duration::zero())
                break;
            // Waits in slices of at most 200 ms, so quitting is noticed long before the
            // destructor's 3 s run out. With 50 ms left before the deadline, it waits 50.
            const auto wait =
                std::min<std::chrono::nanoseconds>(left, std::chrono::milliseconds(200));
            GstMessage* message = gst_bus_timed_pop_filtered(
                bus, GstClockTime(wait.count()),
                GstMessageType(GST_MESSAGE_EOS | GST_MESSAGE_ERROR | GST_MESSAGE_TAG));
            // No message within the slice: go round again and test quitting and the deadline.
            if (!message)
                continue;
            switch (GST_MESSAGE_TYPE(message)) {
            case GST_MESSAGE_TAG: {
                GstTagList* tags = nullptr;
                gst_message_parse_tag(message, &tags);
                gdouble db = 0;
                if (gst_tag_list_get_double(tags, GST_TAG_TRACK_GAIN, &db) && std::isfinite(db))
                    gain = db; // the analysis's own comes last, after any the file carries
                gst_tag_list_unref(tags);
                break;
            }
            case GST_MESSAGE_EOS:
                over = true;
                break;
            default: // an error: the song is not measured
                gain.reset();
                over = true;
                break;
            }
            // The type is read before the message is released, as it decides below between
            // returning the gain and giving up.
            const bool finished = GST_MESSAGE_TYPE(message) == GST_MESSAGE_EOS;
            gst_message_unref(message);
            if (over && !finished)
                break;
            if (over) {
                gst_object_unref(bus);
                return gain;
            }
        }
        gst_object_unref(bus);
        return std::nullopt;
    }

    void load() {
        // Set before reading, so a cache that cannot be read is tried once and not again with each
        // song.
        loaded = true;
        const SafeFile::Read stored = SafeFile::readOwn(cacheFile, MaxCacheBytes);
        if (stored.outcome != SafeFile::Read::Outcome::Read)
            return;
        // Damaged JSON parses to an empty object, which then fails the format test below.
        const QJsonObject root = QJsonDocument::fromJson(stored.bytes).object();
        if (root.value("format").toString() != QLatin1String(Format) ||
            root.value("version").toInt() != Version)
            return; // not ours, or damaged: made anew at the next save
        QHash<QByteArray, Entry> read;
        for (const QJsonValue& value : root.value("songs").toArray()) {
            const QJsonObject song = value.toObject();
            const QByteArray path =
                QByteArray::fromPercentEncoding(song.value("path").toString().toLatin1());
            // A stored null gain is valid and means none was found. A gain missing altogether is
            // undefined, not null, and the entry is skipped, as is one whose time is a number
            // instead of text.
            const QJsonValue size = song.value("size"), modified = song.value("modified"),
                             gain = song.value("gain");
            bool modifiedRead = false;
            const qint64 modifiedNs = modified.toString().toLongLong(&modifiedRead);
            if (path.isEmpty() || !size.isDouble() || !modifiedRead ||
                !(gain.isDouble() || gain.isNull()) ||
                (gain.isDouble() && std::abs(gain.toDouble()) > MaxCachedGainDb))
                continue; // a hint, not a truth: what no song can need is measured again
            // checked stays false, so gainOf() keeps silent about a cached gain until handle() has
            // compared it with the file.
            Entry entry;
            entry.size = qint64(size.toDouble());
            entry.modified = modifiedNs;
            if (gain.isDouble())
                entry.gainDb = gain.toDouble();
            read.insert(path, entry);
        }
        std::lock_guard<std::mutex> lock(mutex);
        for (auto it = read.cbegin(); it != read.cend(); ++it)
            if (!entries.contains(it.key()))
                entries.insert(it.key(), it.value());
    }

    // On the meter's own thread, without the mutex.
    void save(const QHash<QByteArray, Entry>& saved) {
        QJsonArray songs;
        for (auto it = saved.cbegin(); it != saved.cend(); ++it) {
            // File names are bytes and need not be valid text, so they are percent-encoded: a byte
            // E9 becomes %E9, while slashes stay readable.
            QJsonObject song{{"path", QString::fromLatin1(it.key().toPercentEncoding("/"))},
                             {"size", double(it->size)},
                             // in ns, as text: a double would round it
                             {"modified", QString::number(it->modified)}};
            song.insert("gain", it->gainDb ? QJsonValue(*it->gainDb) : QJsonValue());
            songs.append(song);
        }
        const QJsonObject root{{"format", Format}, {"version", Version}, {"songs", songs}};
        const SafeFile::Written written =
            SafeFile::replace(cacheFile, QJsonDocument(root).toJson(QJsonDocument::Compact));
        if (!written.movedAside.isEmpty())
            OwnerNotices::tell(QStringLiteral("%1 was not a file of the jukebox's own: it was "
                                              "moved aside to %2, untouched")
                                   .arg(cacheFile, written.movedAside));
        if (written.ok)
            return;
        // The owner is told of the first failed write only; the flag is never reset, though each
        // later save still tries.
        if (!saveFailed)
            OwnerNotices::tell(QStringLiteral("the loudness cache %1 cannot be written: %2")
                                   .arg(cacheFile, written.error));
        saveFailed = true;
    }
};

LoudnessMeter::LoudnessMeter(QString cacheFile, std::chrono::milliseconds bound, QObject* parent)
    : QObject(parent), m_shared(std::make_shared<Shared>()) {
    prepareAudioProcess();
    m_shared->cacheFile = std::move(cacheFile);
    m_shared->bound = bound;
    m_shared->meter = this;
    // Reading songs may hang on a share: the worker is left behind then, never joined.
    Executor::mayHang([shared = m_shared] { shared->run(); });
}

// The wait releases the mutex, which the worker needs to see quitting and to set done. After 3 s
// the meter goes regardless, and the worker's own pointer keeps Shared alive.
LoudnessMeter::~LoudnessMeter() {
    std::unique_lock<std::mutex> lock(m_shared->mutex);
    m_shared->quitting = true;
    m_shared->wake.notify_all();
    // A song under way stops within a moment; one caught in a file that hangs is left behind.
    m_shared->finished.wait_for(lock, std::chrono::seconds(3), [this] { return m_shared->done; });
}

QString LoudnessMeter::defaultCacheFile() {
    return Paths::cacheFolder() + QStringLiteral("/loudness.json");
}

void LoudnessMeter::measure(const QString& file) {
    const QByteArray path = Paths::encodeName(file);
    if (path.isEmpty())
        return;
    std::lock_guard<std::mutex> lock(m_shared->mutex);
    // A song checked in this run, with or without a gain, is not queued again and brings no
    // further signal; the answer is in gainOf().
    const auto known = m_shared->entries.constFind(path);
    if ((known != m_shared->entries.cend() && known->checked) || m_shared->working == path ||
        std::find(m_shared->waiting.cbegin(), m_shared->waiting.cend(), path) !=
            m_shared->waiting.cend())
        return;
    m_shared->waiting.push_back(path);
    m_shared->wake.notify_one();
}

// Empty has three causes the caller cannot tell apart here: the song is unknown, not yet checked,
// or has no gain.
std::optional<double> LoudnessMeter::gainOf(const QByteArray& path) const {
    std::lock_guard<std::mutex> lock(m_shared->mutex);
    const auto known = m_shared->entries.constFind(path);
    if (known == m_shared->entries.cend() || !known->checked)
        return std::nullopt;
    return known->gainDb;
}
