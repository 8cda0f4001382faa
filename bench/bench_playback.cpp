// Playback costs against GStreamer's own gst-launch-1.0 on the same files, in the same run:
// - BM_QueueToPlaying: from the song table's double-click action to the pipeline playing
//   (counter x_gst_launch: our time over gst-launch's time to PLAYING; goal <= 1.2);
// - BM_PlayingCpu: CPU time while an M4A plays for 30 s with the window up, against
//   gst-launch playing the same file (counter x_gst_launch; goal <= 1.2);
// - BM_GapBetweenSongs: the silence between two songs that follow each other in the player, as
//   a sink that renders in time hears it: the longest silent run in the output between the
//   first song's sound and the second's, less the silence the files carry themselves (an
//   encoder's padding at the end of one, its delay at the start of the other) (counter gap_ms;
//   goal <= 20 ms);
//   the same for MP3s whose second song's check takes 1 s (a slow share, bench/slow-fs.py);
// - BM_PartyCpu: CPU time while two songs play, plain, with levelling (counter x_plain, goal
//   <= 1.2; and with the songs measured meanwhile, no goal) and during a 12-second crossfade
//   (x_plain over the overlap; goal <= 2.5);
// - BM_LoudnessAnalysis: how much faster than real time the loudness meter measures a
//   60-second MP3 and M4A, one song at a time (counter x_real_time; goal >= 50);
// - BM_PlayerStall: the longest the caller's thread is held while the player meets a missing
//   file, a FIFO (with and without a writer), /dev/zero, a text file named .mp3 and a cut MP3,
//   and the good song after each then plays (counter stall_ms; goal <= 50 ms).
#include "BenchSupport.h"
#include "core/Jukebox.h"
#include "player/LoudnessMeter.h"
#include "player/MixPlayer.h"
#include "settings/Settings.h"
#include "ui/Desktop.h"
#include "ui/MainWindow.h"

#include <QApplication>
#include <QDir>
#include <QElapsedTimer>
#include <QEventLoop>
#include <QLineEdit>
#include <QProcess>
#include <QSettings>
#include <QTableView>
#include <QTemporaryDir>
#include <QThread>
#include <QTimer>
#include <QUrl>

#include <benchmark/benchmark.h>
#include <gst/base/gstbasesink.h>
#include <gst/gst.h>

#include <cmath>
#include <mutex>
#include <optional>
#include <vector>

#include <fcntl.h>
#include <sys/resource.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <time.h>
#include <unistd.h>

namespace {
QTemporaryDir* workDir;
const char* const Sink = "fakesink sync=true";

QString makeSong(const QString& name, int seconds) {
    const QString file = workDir->filePath(name);
    if (QFile::exists(file))
        return file;
    const QString encode = name.endsWith(".mp3")
                               ? "lamemp3enc target=bitrate bitrate=128 ! xingmux ! id3v2mux"
                           : name.endsWith(".wav") ? "wavenc"
                                                   : "avenc_aac ! mp4mux";
    const QString pipeline =
        QString("audiotestsrc wave=sine num-buffers=%1 samplesperbuffer=4410 ! "
                "audio/x-raw,rate=44100,channels=2 ! audioconvert ! %2 ! filesink location=%3")
            .arg(seconds * 10)
            .arg(encode, file);
    if (QProcess::execute("gst-launch-1.0", QProcess::splitCommand("-q " + pipeline)) != 0)
        std::abort();
    return file;
}

QByteArray libraryFor(const QString& file) {
    const QByteArray location = "file://localhost" + QUrl::toPercentEncoding(file, "/");
    return "<plist><dict><key>Tracks</key><dict><key>1</key><dict><key>Track ID</key>"
           "<integer>1</integer><key>Name</key><string>Tone</string><key>Artist</key>"
           "<string>Bench</string><key>Total Time</key><integer>30000</integer>"
           "<key>Location</key><string>" +
           location + "</string></dict></dict></dict></plist>";
}

// Seconds from starting gst-launch-1.0 until its pipeline is PLAYING (its "New clock" line).
double gstLaunchToPlaying(const QString& file) {
    QProcess process;
    QElapsedTimer timer;
    timer.start();
    process.start("gst-launch-1.0", {"playbin", "uri=" + QUrl::fromLocalFile(file).toString(),
                                     QString("audio-sink=") + Sink});
    double seconds = -1;
    QByteArray output;
    while (process.waitForReadyRead(10000)) {
        output += process.readAllStandardOutput();
        if (output.contains("New clock")) {
            seconds = double(timer.nsecsElapsed()) / 1e9;
            break;
        }
    }
    process.kill();
    process.waitForFinished();
    return seconds;
}

double processCpuSeconds() {
    timespec t{};
    clock_gettime(CLOCK_PROCESS_CPUTIME_ID, &t);
    return double(t.tv_sec) + double(t.tv_nsec) / 1e9;
}

// The program as main() builds it, on one song.
struct Party {
    QuietDesktop desktop;
    MixPlayer player;
    std::unique_ptr<Settings> settings; // made once the test has written its values
    std::unique_ptr<Jukebox> jukebox;
    std::unique_ptr<MainWindow> controller;
    QTableView* table = nullptr;

    explicit Party(const QString& song) : player(Sink) {
        QSettings("Jukewarden", "Jukewarden")
            .setValue("path", workDir->filePath("library-" + QFileInfo(song).fileName() + ".xml"));
        QFile library(QSettings("Jukewarden", "Jukewarden").value("path").toString());
        library.open(QIODevice::WriteOnly);
        library.write(libraryFor(song));
        library.close();
        QSettings("Jukewarden", "Jukewarden").setValue("beg", 0);
        WindowServices services;
        services.desktop = &desktop;
        services.productPage = "http://127.0.0.1:1/Jukewarden";
        settings = std::make_unique<Settings>();
        jukebox = std::make_unique<Jukebox>(&player, settings.get());
        controller = std::make_unique<MainWindow>(jukebox.get(), settings.get(), services);
        controller->start();
        controller->show();
        table = controller->findChild<QTableView*>("songTableView");
        // The library is read off the window's thread: the song is listed once it is read and
        // its file found.
        QEventLoop listed;
        QAbstractItemModel* songs = table->model();
        const auto whenListed = [&] {
            if (songs->rowCount() > 0)
                listed.quit();
        };
        QObject::connect(songs, &QAbstractItemModel::modelReset, &listed, whenListed);
        QObject::connect(songs, &QAbstractItemModel::layoutChanged, &listed, whenListed);
        QObject::connect(songs, &QAbstractItemModel::rowsInserted, &listed, whenListed);
        QTimer::singleShot(10000, &listed, &QEventLoop::quit);
        if (songs->rowCount() == 0)
            listed.exec();
    }
    // The guest's double-click on the one song.
    void queue() {
        table->selectRow(0);
        emit table->doubleClicked(table->model()->index(0, 0));
    }
};

void BM_QueueToPlaying(benchmark::State& state, const char* name) {
    const QString song = makeSong(name, 30);
    Party party(song);
    double total = 0;
    for (auto _ : state) {
        QEventLoop loop;
        QObject::connect(&party.player, &Player::started, &loop, &QEventLoop::quit);
        QObject::connect(&party.player, &Player::failed, &loop, [&] { loop.exit(1); });
        QTimer::singleShot(10000, &loop, [&] { loop.exit(1); });
        QElapsedTimer timer;
        timer.start();
        party.queue();
        if (loop.exec() != 0) { // started: the pipeline is PLAYING
            state.SkipWithError("did not play");
            break;
        }
        const double seconds = double(timer.nsecsElapsed()) / 1e9;
        state.SetIterationTime(seconds);
        total += seconds;
        party.jukebox->skip(); // release it for the next round
        // The player takes the old pipeline down on a thread of its own; a guest's next
        // double-click does not come within milliseconds, so the round does not time that.
        QEventLoop settle;
        QTimer::singleShot(300, &settle, &QEventLoop::quit);
        settle.exec();
    }
    double best = 1e9;
    for (int i = 0; i < 5; ++i)
        best = std::min(best, gstLaunchToPlaying(song));
    state.counters["gst_launch_ms"] = best * 1000;
    state.counters["x_gst_launch"] = total / double(state.iterations()) / best;
}
BENCHMARK_CAPTURE(BM_QueueToPlaying, mp3, "tone.mp3")
    ->UseManualTime()
    ->Unit(benchmark::kMillisecond)
    ->Iterations(20);
BENCHMARK_CAPTURE(BM_QueueToPlaying, m4a, "tone.m4a")
    ->UseManualTime()
    ->Unit(benchmark::kMillisecond)
    ->Iterations(20);

void BM_PlayingCpu(benchmark::State& state) {
    const QString song = makeSong("long.m4a", 32);
    Party party(song);
    double ours = 0, theirs = 0;
    for (auto _ : state) {
        const double before = processCpuSeconds();
        party.queue();
        QEventLoop loop; // the program's own event loop, with the window and its displays
        QTimer::singleShot(30000, &loop, &QEventLoop::quit);
        loop.exec();
        ours = processCpuSeconds() - before;
        party.jukebox->skip();

        const pid_t child = fork();
        if (child == 0) {
            execlp("timeout", "timeout", "30", "gst-launch-1.0", "-q", "playbin",
                   ("uri=" + QUrl::fromLocalFile(song).toString()).toUtf8().constData(),
                   (QString("audio-sink=") + Sink).toUtf8().constData(), nullptr);
            _exit(127);
        }
        int status = 0;
        rusage usage{};
        wait4(child, &status, 0, &usage);
        theirs = double(usage.ru_utime.tv_sec + usage.ru_stime.tv_sec) +
                 double(usage.ru_utime.tv_usec + usage.ru_stime.tv_usec) / 1e6;
    }
    state.counters["cpu_s"] = ours;
    state.counters["gst_launch_cpu_s"] = theirs;
    state.counters["x_gst_launch"] = ours / theirs;
}
BENCHMARK(BM_PlayingCpu)->Iterations(1)->Unit(benchmark::kSecond);

// A sink that renders in time and hears what it renders: the longest run of silence after the
// first sound and before the last, in samples (one channel of 32-bit floats).
std::mutex theSilenceMutex;
gint64 theLongestSilence = 0, theSilentRun = 0;
bool theSoundHeard = false;

struct JwMeter {
    GstBaseSink parent;
};
struct JwMeterClass {
    GstBaseSinkClass parent_class;
};
G_DEFINE_TYPE(JwMeter, jw_meter, GST_TYPE_BASE_SINK)

GstFlowReturn jwMeterRender(GstBaseSink*, GstBuffer* buffer) {
    GstMapInfo map;
    if (!gst_buffer_map(buffer, &map, GST_MAP_READ))
        return GST_FLOW_OK;
    const auto* samples = reinterpret_cast<const float*>(map.data);
    std::lock_guard<std::mutex> lock(theSilenceMutex);
    for (gsize i = 0; i < map.size / sizeof(float); ++i) {
        if (std::abs(samples[i]) > 1e-3f) {
            if (theSoundHeard && theSilentRun > 4) // a sine's zero crossing is no silence
                theLongestSilence = std::max(theLongestSilence, theSilentRun);
            theSilentRun = 0;
            theSoundHeard = true;
        } else {
            ++theSilentRun;
        }
    }
    gst_buffer_unmap(buffer, &map);
    return GST_FLOW_OK;
}

void jw_meter_class_init(JwMeterClass* klass) {
    static GstStaticPadTemplate sinkTemplate =
        GST_STATIC_PAD_TEMPLATE("sink", GST_PAD_SINK, GST_PAD_ALWAYS,
                                GST_STATIC_CAPS("audio/x-raw,format=F32LE,channels=1"));
    GstElementClass* element = GST_ELEMENT_CLASS(klass);
    gst_element_class_add_static_pad_template(element, &sinkTemplate);
    gst_element_class_set_static_metadata(element, "Gap meter", "Sink/Audio",
                                          "Hears the silence between songs", "Jukewarden");
    GST_BASE_SINK_CLASS(klass)->render = jwMeterRender;
}

void jw_meter_init(JwMeter* self) {
    gst_base_sink_set_sync(GST_BASE_SINK(self), TRUE);
}

// The silence a file carries at its start and at its end (an encoder's delay and padding), in
// samples at 44.1 kHz: the player adds nothing there, so it is not counted as a gap.
struct Edges {
    gint64 leading = 0, trailing = 0;
    bool sounded = false;
};
Edges silentEdges(const QString& file) {
    Edges edges;
    GError* error = nullptr;
    GstElement* pipeline = gst_parse_launch(
        QString("filesrc location=\"%1\" ! decodebin ! audioconvert ! audioresample ! "
                "audio/x-raw,format=F32LE,channels=1,rate=44100 ! fakesink name=out "
                "signal-handoffs=true sync=false")
            .arg(file)
            .toUtf8()
            .constData(),
        &error);
    if (error) {
        g_error_free(error);
        return edges;
    }
    GstElement* out = gst_bin_get_by_name(GST_BIN(pipeline), "out");
    g_signal_connect(out, "handoff",
                     G_CALLBACK(+[](GstElement*, GstBuffer* buffer, GstPad*, gpointer data) {
                         auto* e = static_cast<Edges*>(data);
                         GstMapInfo map;
                         if (!gst_buffer_map(buffer, &map, GST_MAP_READ))
                             return;
                         const auto* x = reinterpret_cast<const float*>(map.data);
                         for (gsize i = 0; i < map.size / sizeof(float); ++i) {
                             if (std::abs(x[i]) > 1e-3f) {
                                 e->sounded = true;
                                 e->trailing = 0;
                             } else if (!e->sounded) {
                                 ++e->leading;
                             } else {
                                 ++e->trailing;
                             }
                         }
                         gst_buffer_unmap(buffer, &map);
                     }),
                     &edges);
    gst_object_unref(out);
    gst_element_set_state(pipeline, GST_STATE_PLAYING);
    GstBus* bus = gst_element_get_bus(pipeline);
    if (GstMessage* end = gst_bus_timed_pop_filtered(
            bus, 10 * GST_SECOND, GstMessageType(GST_MESSAGE_EOS | GST_MESSAGE_ERROR)))
        gst_message_unref(end);
    gst_object_unref(bus);
    gst_element_set_state(pipeline, GST_STATE_NULL);
    gst_object_unref(pipeline);
    return edges;
}

// A slow share (bench/slow-fs.py over a folder of ours): each file answers the first look at
// it only after a delay. Mounted for as long as this lives.
class SlowShare {
public:
    explicit SlowShare(double delaySeconds)
        : m_source(workDir->filePath("slow-source")), m_mount(workDir->filePath("slow-share")) {
        QDir().mkpath(m_source);
        QDir().mkpath(m_mount);
        m_server.start(QStringLiteral(JW_BENCH_DIR "/slow-fs.py"),
                       {m_source, m_mount, QString::number(delaySeconds)});
        struct stat parent {
        }, mount{};
        ::stat(QFile::encodeName(workDir->path()).constData(), &parent);
        for (int tries = 0; tries < 100 && !m_mounted; ++tries) {
            QThread::msleep(100);
            m_mounted = ::stat(QFile::encodeName(m_mount).constData(), &mount) == 0 &&
                        mount.st_dev != parent.st_dev;
        }
    }
    ~SlowShare() {
        QProcess::execute("fusermount3", {"-u", "-z", m_mount});
        if (!m_server.waitForFinished(5000))
            m_server.kill();
        m_server.waitForFinished();
    }
    bool mounted() const { return m_mounted; }
    // A copy of file under a name never looked at before, and its path on the share.
    QString fresh(const QString& file) {
        const QString name = QString("%1-%2").arg(++m_copies).arg(QFileInfo(file).fileName());
        QFile::copy(file, m_source + "/" + name);
        return m_mount + "/" + name;
    }

private:
    QString m_source, m_mount;
    QProcess m_server;
    bool m_mounted = false;
    int m_copies = 0;
};

// slowCheck: the second song lies on a slow share that takes 1 s to answer the first look at
// it, so the check of the next song takes that long.
void BM_GapBetweenSongs(benchmark::State& state, const char* format, bool slowCheck) {
    static std::once_flag registered;
    std::call_once(registered, [] {
        gst_init(nullptr, nullptr);
        gst_element_register(nullptr, "jwmeter", GST_RANK_NONE, jw_meter_get_type());
    });
    const QString first = makeSong(QString("first.%1").arg(format), 2);
    const QString second = makeSong(QString("second.%1").arg(format), 2);
    const gint64 carried = silentEdges(first).trailing + silentEdges(second).leading;
    double worstMs = 0, totalMs = 0;
    std::optional<SlowShare> share;
    if (slowCheck) {
        share.emplace(1.0);
        if (!share->mounted()) {
            state.SkipWithError("no FUSE mount here (fuse3 and python3-fusepy)");
            return;
        }
    }
    for (auto _ : state) {
        const QString next = share ? share->fresh(second) : second;
        {
            std::lock_guard<std::mutex> lock(theSilenceMutex);
            theLongestSilence = theSilentRun = 0;
            theSoundHeard = false;
        }
        double gapMs = 1e9; // no second song at all: as bad as it gets
        {
            MixPlayer player("audioconvert ! audio/x-raw,format=F32LE,channels=1 ! jwmeter");
            QEventLoop loop;
            bool both = false;
            QObject::connect(&player, &Player::ended, &loop, [&](quint64 id) {
                if (id == 2) {
                    both = true;
                    loop.quit();
                }
            });
            QObject::connect(&player, &Player::failed, &loop, [&](quint64, const QString& why) {
                if (qEnvironmentVariableIsSet("JW_BENCH_VERBOSE"))
                    std::fprintf(stderr, "failed: %s\n", qPrintable(why));
                loop.quit();
            });
            player.play(first, 1);
            player.setNext(next, 2);
            QTimer::singleShot(20000, &loop, &QEventLoop::quit);
            loop.exec();
            std::lock_guard<std::mutex> lock(theSilenceMutex);
            if (both)
                gapMs = double(std::max<gint64>(0, theLongestSilence - carried)) * 1000.0 / 44100.0;
            if (qEnvironmentVariableIsSet("JW_BENCH_VERBOSE"))
                std::fprintf(stderr,
                             "gap %.2f ms (both played: %d, the files' own silence %.2f ms)\n",
                             gapMs, int(both), double(carried) * 1000.0 / 44100.0);
        }
        state.SetIterationTime(gapMs / 1000.0);
        worstMs = std::max(worstMs, gapMs);
        totalMs += gapMs;
    }
    state.counters["gap_ms"] = totalMs / double(state.iterations());
    state.counters["worst_gap_ms"] = worstMs;
    if (worstMs > 20.0)
        state.SkipWithError("a gap between two songs was longer than 20 ms");
}
BENCHMARK_CAPTURE(BM_GapBetweenSongs, mp3, "mp3", false)
    ->Iterations(3)
    ->UseManualTime()
    ->Unit(benchmark::kMillisecond);
BENCHMARK_CAPTURE(BM_GapBetweenSongs, wav, "wav", false)
    ->Iterations(3)
    ->UseManualTime()
    ->Unit(benchmark::kMillisecond);
BENCHMARK_CAPTURE(BM_GapBetweenSongs, m4a, "m4a", false)
    ->Iterations(3)
    ->UseManualTime()
    ->Unit(benchmark::kMillisecond);
BENCHMARK_CAPTURE(BM_GapBetweenSongs, mp3_slow_check, "mp3", true)
    ->Iterations(3)
    ->UseManualTime()
    ->Unit(benchmark::kMillisecond);

// The process's CPU time while a party plays two 14-second MP3s, one after the other:
// - plain: no levelling, no crossfade;
// - levelled: levelling on, the songs measured before (as on every play after a song's
//   first): the gain, the limiter (counter x_plain over the 27.5 s that both play; goal <= 1.2);
// - levelled_first: the same with a meter that has measured nothing yet, so both songs are
//   also decoded a second time, for their measurement, while the first plays (x_plain, no goal:
//   once per song and file);
// - crossfade: 12 s of crossfade, so from 2 s on both songs decode and mix (counter x_plain
//   over 2.5 to 13.5 s, all of it within the overlap; goal <= 2.5).
enum class PartyKind { Plain, Levelled, LevelledFirst, Crossfade };
double thePlainWhole = 0, thePlainOverlap = 0; // plain's figures, for the others to compare

void BM_PartyCpu(benchmark::State& state, PartyKind kind) {
    const QString first = makeSong("cpu-first.mp3", 14);
    const QString second = makeSong("cpu-second.mp3", 14);
    double whole = 1e9, overlap = 1e9;
    for (auto _ : state) {
        QTemporaryDir cache;
        LoudnessMeter meter(cache.filePath("loudness.json"));
        const bool levelled = kind == PartyKind::Levelled || kind == PartyKind::LevelledFirst;
        if (kind == PartyKind::Levelled) {
            QEventLoop measuring;
            int measured = 0;
            QObject::connect(&meter, &LoudnessMeter::measured, &measuring, [&] {
                if (++measured == 2)
                    measuring.quit();
            });
            meter.measure(first);
            meter.measure(second);
            QTimer::singleShot(30000, &measuring, &QEventLoop::quit);
            measuring.exec();
        }
        const double start = processCpuSeconds();
        double atOverlap = 0, atOverlapEnd = 0, atEnd = 0;
        {
            MixPlayer player(Sink, std::chrono::seconds(5), levelled ? &meter : nullptr);
            player.setLevelling(levelled);
            player.setCrossfade(kind == PartyKind::Crossfade ? 12 : 0);
            player.prepare(first); // as the jukebox does when a song is queued
            player.prepare(second);
            player.play(first, 1);
            player.setNext(second, 2);
            QEventLoop loop;
            QTimer::singleShot(2500, &loop, [&] { atOverlap = processCpuSeconds(); });
            QTimer::singleShot(13500, &loop, [&] { atOverlapEnd = processCpuSeconds(); });
            QTimer::singleShot(27500, &loop, [&] {
                atEnd = processCpuSeconds();
                loop.quit();
            });
            loop.exec();
        }
        // The least of the runs: the first pays for loading GStreamer's plugins.
        whole = std::min(whole, atEnd - start);
        overlap = std::min(overlap, atOverlapEnd - atOverlap);
        state.SetIterationTime(atEnd - start);
    }
    state.counters["cpu_s"] = whole;
    state.counters["overlap_cpu_s"] = overlap;
    if (kind == PartyKind::Plain) {
        thePlainWhole = whole;
        thePlainOverlap = overlap;
    } else if (thePlainWhole > 0) {
        const double ratio =
            kind == PartyKind::Crossfade ? overlap / thePlainOverlap : whole / thePlainWhole;
        state.counters["x_plain"] = ratio;
        if (qEnvironmentVariableIsSet("JW_BENCH_VERBOSE"))
            std::fprintf(stderr, "cpu %.3f s (over the overlap %.3f s), %.2f x plain\n", whole,
                         overlap, ratio);
        if (kind != PartyKind::LevelledFirst && ratio > (kind == PartyKind::Levelled ? 1.2 : 2.5))
            state.SkipWithError("more CPU than the goal allows");
    }
}
BENCHMARK_CAPTURE(BM_PartyCpu, plain, PartyKind::Plain)
    ->Iterations(2)
    ->UseManualTime()
    ->Unit(benchmark::kMillisecond);
BENCHMARK_CAPTURE(BM_PartyCpu, levelled, PartyKind::Levelled)
    ->Iterations(2)
    ->UseManualTime()
    ->Unit(benchmark::kMillisecond);
BENCHMARK_CAPTURE(BM_PartyCpu, levelled_first, PartyKind::LevelledFirst)
    ->Iterations(2)
    ->UseManualTime()
    ->Unit(benchmark::kMillisecond);
BENCHMARK_CAPTURE(BM_PartyCpu, crossfade, PartyKind::Crossfade)
    ->Iterations(2)
    ->UseManualTime()
    ->Unit(benchmark::kMillisecond);

// The loudness meter on a one-minute song: its length over the time the meter took.
void BM_LoudnessAnalysis(benchmark::State& state, const char* format) {
    const QString song = makeSong(QString("minute.%1").arg(format), 60);
    double ratio = 0;
    for (auto _ : state) {
        QTemporaryDir cache;
        LoudnessMeter meter(cache.filePath("loudness.json"));
        QEventLoop loop;
        bool found = false;
        QObject::connect(&meter, &LoudnessMeter::measured, &loop, [&](const QString&, bool ok) {
            found = ok;
            loop.quit();
        });
        QElapsedTimer timer;
        timer.start();
        meter.measure(song);
        QTimer::singleShot(60000, &loop, &QEventLoop::quit);
        loop.exec();
        const double seconds = double(timer.nsecsElapsed()) / 1e9;
        state.SetIterationTime(seconds);
        if (!found)
            state.SkipWithError("the song was not measured");
        ratio = 60.0 / seconds;
    }
    state.counters["x_real_time"] = ratio;
    if (ratio < 50)
        state.SkipWithError("measured slower than 50 times real time");
}
BENCHMARK_CAPTURE(BM_LoudnessAnalysis, mp3, "mp3")
    ->Iterations(3)
    ->UseManualTime()
    ->Unit(benchmark::kMillisecond);
BENCHMARK_CAPTURE(BM_LoudnessAnalysis, m4a, "m4a")
    ->Iterations(3)
    ->UseManualTime()
    ->Unit(benchmark::kMillisecond);

// The event loop's longest wait between two 1 ms ticks while the player takes the bad file and
// then a good one, and how long play() itself took: the most the window would be held.
void BM_PlayerStall(benchmark::State& state) {
    const QString good = makeSong("stall-good.m4a", 1);
    const QString mp3 = makeSong("stall-source.mp3", 4);
    const QString cut = workDir->filePath("cut.mp3");
    {
        QFile in(mp3), out(cut);
        if (in.open(QIODevice::ReadOnly) && out.open(QIODevice::WriteOnly))
            out.write(in.read(in.size() / 3));
    }
    const QString text = workDir->filePath("words.mp3");
    {
        QFile out(text);
        if (out.open(QIODevice::WriteOnly))
            out.write(QByteArray("not a song\n").repeated(1000));
    }
    const QString fifo = workDir->filePath("silent.mp3");
    const QString heldFifo = workDir->filePath("held.mp3");
    ::mkfifo(QFile::encodeName(fifo).constData(), 0600);
    ::mkfifo(QFile::encodeName(heldFifo).constData(), 0600);
    // A writer that holds the FIFO open and sends nothing.
    const int writerEnd = ::open(QFile::encodeName(heldFifo).constData(), O_RDWR | O_NONBLOCK);
    const QStringList bad = {
        workDir->filePath("missing.mp3"), fifo, heldFifo, "/dev/zero", text, cut};
    double worstMs = 0;
    bool allPlayed = true;
    for (auto _ : state) {
        for (const QString& file : bad) {
            MixPlayer player(Sink);
            QEventLoop loop;
            bool goodStarted = false;
            QObject::connect(&player, &Player::started, &loop, [&](quint64 id) {
                if (id == 2) {
                    goodStarted = true;
                    loop.quit();
                }
            });
            QObject::connect(&player, &Player::failed, &loop, [&](quint64 id) {
                if (id == 1)
                    player.play(good, 2);
            });
            QObject::connect(&player, &Player::ended, &loop, [&](quint64 id) {
                if (id == 1) // a cut file plays what it has
                    player.play(good, 2);
            });
            QElapsedTimer clock;
            qint64 last = 0, longest = 0;
            QTimer tick;
            tick.setInterval(1);
            QObject::connect(&tick, &QTimer::timeout, [&] {
                const qint64 now = clock.nsecsElapsed();
                longest = std::max(longest, now - last);
                last = now;
            });
            clock.start();
            tick.start();
            player.play(file, 1);
            longest = std::max(longest, clock.nsecsElapsed());
            last = clock.nsecsElapsed();
            QTimer::singleShot(20000, &loop, &QEventLoop::quit);
            loop.exec();
            allPlayed = allPlayed && goodStarted;
            worstMs = std::max(worstMs, double(longest) / 1e6);
        }
    }
    if (writerEnd >= 0)
        ::close(writerEnd);
    state.counters["stall_ms"] = worstMs;
    if (!allPlayed)
        state.SkipWithError("the good song did not play after a bad one");
    else if (worstMs > 50.0)
        state.SkipWithError("the caller's thread was held longer than 50 ms");
}
BENCHMARK(BM_PlayerStall)->Iterations(2)->Unit(benchmark::kMillisecond);
} // namespace

int main(int argc, char** argv) {
    return runBenchmarks(argc, argv, &workDir);
}
