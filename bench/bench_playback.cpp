// Playback costs against GStreamer's own gst-launch-1.0 on the same files, in the same run:
// - BM_QueueToPlaying: from the song table's double-click action to the pipeline playing
//   (counter x_gst_launch: our time over gst-launch's time to PLAYING; goal <= 1.2);
// - BM_PlayingCpu: CPU time while an M4A plays for 30 s with the window up, against
//   gst-launch playing the same file (counter x_gst_launch; goal <= 1.2).
#include "BenchSupport.h"
#include "app/AppController.h"
#include "app/Desktop.h"
#include "app/GstMediaObject.h"
#include "app/GstMediaOpener.h"

#include <QApplication>
#include <QElapsedTimer>
#include <QEventLoop>
#include <QLineEdit>
#include <QProcess>
#include <QSettings>
#include <QTableView>
#include <QTemporaryDir>
#include <QTimer>
#include <QUrl>

#include <benchmark/benchmark.h>

#include <sys/resource.h>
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

struct Jukebox {
    QuietDesktop desktop;
    GstMediaOpener opener;
    std::unique_ptr<AppController> controller;
    QTableView* table = nullptr;

    explicit Jukebox(const QString& song) {
        QSettings("Jukewarden", "Jukewarden")
            .setValue("path", workDir->filePath("library-" + QFileInfo(song).fileName() + ".xml"));
        QFile library(QSettings("Jukewarden", "Jukewarden").value("path").toString());
        library.open(QIODevice::WriteOnly);
        library.write(libraryFor(song));
        library.close();
        QSettings("Jukewarden", "Jukewarden").setValue("beg", 0);
        controller = std::make_unique<AppController>(
            AppServices{&desktop, &opener, "http://127.0.0.1:1/Jukewarden"});
        controller->start();
        controller->show();
        table = controller->findChild<QTableView*>("songTableView");
    }
    // The guest's double-click on the one song.
    void queue() {
        table->selectRow(0);
        emit table->doubleClicked(table->model()->index(0, 0));
    }
};

void BM_QueueToPlaying(benchmark::State& state, const char* name) {
    const QString song = makeSong(name, 30);
    qputenv("JUKEWARDEN_AUDIO_SINK", Sink);
    Jukebox jukebox(song);
    double total = 0;
    for (auto _ : state) {
        QElapsedTimer timer;
        timer.start();
        jukebox.queue();
        auto* media = dynamic_cast<GstMediaObject*>(jukebox.controller->currentSong());
        if (!media || !media->waitUntilPlaying(10000)) {
            state.SkipWithError("did not play");
            break;
        }
        const double seconds = double(timer.nsecsElapsed()) / 1e9;
        state.SetIterationTime(seconds);
        total += seconds;
        jukebox.controller->forward(); // release it for the next round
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
    qputenv("JUKEWARDEN_AUDIO_SINK", Sink);
    Jukebox jukebox(song);
    double ours = 0, theirs = 0;
    for (auto _ : state) {
        const double before = processCpuSeconds();
        jukebox.queue();
        QEventLoop loop; // the program's own event loop, with the tick and the window
        QTimer::singleShot(30000, &loop, &QEventLoop::quit);
        loop.exec();
        ours = processCpuSeconds() - before;
        jukebox.controller->forward();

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
} // namespace

int main(int argc, char** argv) {
    return runBenchmarks(argc, argv, &workDir);
}
