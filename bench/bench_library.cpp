// Loading and searching large libraries. Run through scripts/bench.sh, which builds in
// Release and writes JSON. Goals at 100,000 tracks: loading within 3 times what
// grep -c -i takes on the same file (counter "x_grep"), one search with sort under 16 ms,
// resident memory after loading under 200 MB (counter "rss_mb").
#include "BenchSupport.h"
#include "LibraryGenerator.h"
#include "app/AppController.h"
#include "app/Desktop.h"
#include "app/MediaOpener.h"
#include "library/ITunesLibrary.h"

#include <QApplication>
#include <QLineEdit>
#include <QSettings>
#include <QTemporaryDir>

#include <benchmark/benchmark.h>

#include <algorithm>
#include <chrono>
#include <cstdlib>
#include <fstream>
#include <map>
#include <string>
#include <vector>

namespace {
QTemporaryDir* workDir;

std::string libraryFile(int tracks) {
    static std::map<int, std::string> files;
    auto found = files.find(tracks);
    if (found != files.end())
        return found->second;
    const std::string path = workDir->filePath(QString("library-%1.xml").arg(tracks)).toStdString();
    if (!writeLibraryFile(path, tracks))
        std::abort();
    return files[tracks] = path;
}

double residentMegabytes() {
    std::ifstream status("/proc/self/status");
    std::string line;
    while (std::getline(status, line)) {
        if (line.rfind("VmRSS:", 0) == 0)
            return std::stod(line.substr(6)) / 1024.0;
    }
    return 0.0;
}

// The best of five runs of grep counting the track markers, in seconds.
double grepSeconds(const std::string& file) {
    // Not to /dev/null: grep stops at the first match when its output goes nowhere.
    const std::string command =
        "grep -c -i '<key>Track ID</key>' '" + file + "' >'" + file + ".count'";
    double best = 1e9;
    for (int i = 0; i < 5; ++i) {
        const auto start = std::chrono::steady_clock::now();
        if (std::system(command.c_str()) != 0)
            std::abort();
        best = std::min(
            best, std::chrono::duration<double>(std::chrono::steady_clock::now() - start).count());
    }
    return best;
}

class NoDelegate : public LibraryDelegate {
public:
    void didChangeSelection(bool) override {}
};

class NoMedia : public MediaOpener {
public:
    std::unique_ptr<MediaObject> movieWithURL(const QUrl&) override { return nullptr; }
};

void BM_LoadLibrary(benchmark::State& state) {
    const int tracks = int(state.range(0));
    const std::string file = libraryFile(tracks);
    const QString path = QString::fromStdString(file);
    NoDelegate delegate;
    ITunesLibrary library(&delegate);
    double seconds = 0;
    for (auto _ : state) {
        const auto start = std::chrono::steady_clock::now();
        const int count = library.loadWithFilename(path);
        seconds += std::chrono::duration<double>(std::chrono::steady_clock::now() - start).count();
        if (count != tracks)
            state.SkipWithError("wrong song count");
    }
    const double grep = grepSeconds(file);
    state.counters["grep_ms"] = grep * 1000.0;
    state.counters["x_grep"] = seconds / double(state.iterations()) / grep;
    state.counters["rss_mb"] = residentMegabytes();
}
BENCHMARK(BM_LoadLibrary)->Arg(10000)->Arg(100000)->Unit(benchmark::kMillisecond);

// A guest typing: the prefixes of a word, two words, a quoted phrase, and clearing the field.
const QStringList Typing = {"m",       "mi",       "mid",        "midn",          "midni", "midnig",
                            "midnigh", "midnight", "love night", "\"blue moon\"", ""};

void BM_Search(benchmark::State& state) {
    const int tracks = int(state.range(0));
    QSettings("Jukewarden", "Jukewarden")
        .setValue("path", QString::fromStdString(libraryFile(tracks)));
    QSettings("Jukewarden", "Jukewarden").setValue("beg", 0);
    QuietDesktop desktop;
    NoMedia opener;
    AppServices services;
    services.desktop = &desktop;
    services.mediaOpener = &opener;
    services.productPage = "http://127.0.0.1:1/Jukewarden"; // refused at once
    AppController controller(services);
    controller.awakeFromNib();
    auto* field = controller.findChild<QLineEdit*>("searchField");
    qsizetype i = 0;
    long long shown = 0;
    std::vector<double> seconds(std::size_t(Typing.size())), runs(std::size_t(Typing.size()));
    for (auto _ : state) {
        const std::size_t step = std::size_t(i++ % Typing.size());
        const auto start = std::chrono::steady_clock::now();
        field->setText(Typing[qsizetype(step)]); // runs the search, sort and count
        seconds[step] +=
            std::chrono::duration<double>(std::chrono::steady_clock::now() - start).count();
        runs[step] += 1;
        shown += controller.library()->tableCount();
    }
    double slowest = 0;
    for (std::size_t step = 0; step < seconds.size(); ++step) {
        if (runs[step] > 0)
            slowest = std::max(slowest, seconds[step] / runs[step]);
    }
    state.counters["slowest_ms"] = slowest * 1000.0; // the mean of the slowest step
    state.counters["rows_shown_mean"] = double(shown) / double(state.iterations());
    state.counters["rss_mb"] = residentMegabytes();
}
BENCHMARK(BM_Search)->Arg(10000)->Arg(100000)->Unit(benchmark::kMillisecond);
} // namespace

int main(int argc, char** argv) {
    return runBenchmarks(argc, argv, &workDir);
}
