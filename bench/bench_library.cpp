// Loading and searching large libraries. Run through scripts/bench.sh, which builds in
// Release and writes JSON. Goals at 100,000 tracks: loading within 3 times what
// grep -c -i takes on the same file (counter "x_grep"), one search with sort under 16 ms,
// resident memory after loading under 200 MB (counter "rss_mb"); finding 100,000 songs of a
// Mac library in a copied music folder, index included, within 1 s.
#include "BenchSupport.h"
#include "LibraryGenerator.h"
#include "core/Jukebox.h"
#include "guest/GuestServer.h"
#include "library/ITunesLibrary.h"
#include "library/LocationResolver.h"
#include "player/CoverLoader.h"
#include "player/MixPlayer.h"
#include "queue/Queue.h"
#include "queue/QueueStore.h"
#include "settings/Settings.h"
#include "ui/Desktop.h"
#include "ui/MainWindow.h"

#include <QAction>
#include <QApplication>
#include <QBuffer>
#include <QDataStream>
#include <QDateTime>
#include <QDir>
#include <QElapsedTimer>
#include <QFile>
#include <QHeaderView>
#include <QImage>
#include <QLabel>
#include <QLineEdit>
#include <QProcess>
#include <QRandomGenerator>
#include <QSet>
#include <QSettings>
#include <QTableView>
#include <QTemporaryDir>
#include <QTimer>
#include <QUrl>

#include <benchmark/benchmark.h>

#include <algorithm>
#include <chrono>
#include <cmath>
#include <cstdio>
#include <cstdlib>
#include <fstream>
#include <functional>
#include <map>
#include <memory>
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

void BM_LoadLibrary(benchmark::State& state) {
    const int tracks = int(state.range(0));
    const std::string file = libraryFile(tracks);
    const QString path = QString::fromStdString(file);
    ITunesLibrary library;
    double seconds = 0;
    for (auto _ : state) {
        const auto start = std::chrono::steady_clock::now();
        const int count = library.loadFile(path);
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

// Starts a jukebox window on a generated library of this many tracks.
struct Window {
    QuietDesktop desktop;
    SilentPlayer player;
    std::unique_ptr<Settings> settings; // made once the test has written its values
    std::unique_ptr<Jukebox> jukebox;
    std::unique_ptr<MainWindow> controller;
    QLineEdit* field = nullptr;
    bool resolved = false; // the songs' files were looked for after the start
    // Plays with the silent player unless given another; keeps its queue in storedQueue, when
    // given.
    explicit Window(int tracks, Player* playing = nullptr, const QString& storedQueue = {}) {
        QSettings("Jukewarden", "Jukewarden")
            .setValue("path", QString::fromStdString(libraryFile(tracks)));
        QSettings("Jukewarden", "Jukewarden").setValue("beg", 0);
        WindowServices services;
        services.desktop = &desktop;
        services.productPage = "http://127.0.0.1:1/Jukewarden"; // refused at once
        settings = std::make_unique<Settings>();
        jukebox = std::make_unique<Jukebox>(playing ? playing : &player, settings.get());
        if (!storedQueue.isEmpty())
            jukebox->storeQueueIn(storedQueue);
        controller = std::make_unique<MainWindow>(jukebox.get(), settings.get(), services);
        QObject::connect(jukebox.get(), &Jukebox::locationsResolved, [this] { resolved = true; });
        controller->start();
        field = controller->findChild<QLineEdit*>("searchField");
    }
};

// One text set in the search field: how long the window was held (the call itself, and
// putting the songs found into the table, when they are found on a worker thread) and how long
// until the songs were shown.
struct SearchTime {
    double heldMs = 0;
    double shownMs = 0;
};

SearchTime timedSearch(Window& window, const QString& text) {
    using Clock = std::chrono::steady_clock;
    if (window.field->text() == text)
        return {}; // no change, no search
    const ITunesLibrary* library = &window.jukebox->library();
    bool shown = false;
    Clock::time_point showing, done;
    const QMetaObject::Connection before = QObject::connect(
        library, &QAbstractItemModel::modelAboutToBeReset, [&] { showing = Clock::now(); });
    const QMetaObject::Connection after = QObject::connect(library, &ITunesLibrary::searched, [&] {
        done = Clock::now();
        shown = true;
    });
    const auto start = Clock::now();
    window.field->setText(text); // the search, and the count
    const auto returned = Clock::now();
    const bool atOnce = shown;
    while (!shown)
        QCoreApplication::processEvents(QEventLoop::WaitForMoreEvents);
    QObject::disconnect(before);
    QObject::disconnect(after);
    const auto ms = [](Clock::duration d) {
        return std::chrono::duration<double, std::milli>(d).count();
    };
    SearchTime time;
    time.heldMs =
        atOnce ? ms(returned - start) : std::max(ms(returned - start), ms(done - showing));
    time.shownMs = ms(done - start);
    return time;
}

// A guest typing: the prefixes of a word, two words, a quoted phrase, and clearing the field.
const QStringList Typing = {"m",       "mi",       "mid",        "midn",          "midni", "midnig",
                            "midnigh", "midnight", "love night", "\"blue moon\"", ""};

void BM_Search(benchmark::State& state) {
    const int tracks = int(state.range(0));
    Window window(tracks);
    // Typed into once the jukebox knows where the songs lie, as at a party.
    while (!window.resolved)
        QCoreApplication::processEvents(QEventLoop::WaitForMoreEvents);
    state.counters["rss_loaded_mb"] = residentMegabytes();
    qsizetype i = 0;
    long long shown = 0;
    std::vector<double> held(std::size_t(Typing.size())), toShow(std::size_t(Typing.size())),
        runs(std::size_t(Typing.size()));
    for (auto _ : state) {
        const std::size_t step = std::size_t(i++ % Typing.size());
        const SearchTime time = timedSearch(window, Typing[qsizetype(step)]);
        held[step] += time.heldMs;
        toShow[step] += time.shownMs;
        runs[step] += 1;
        shown += window.jukebox->library().tableCount();
    }
    double slowest = 0, slowestShown = 0;
    for (std::size_t step = 0; step < held.size(); ++step) {
        if (runs[step] > 0) {
            slowest = std::max(slowest, held[step] / runs[step]);
            slowestShown = std::max(slowestShown, toShow[step] / runs[step]);
        }
    }
    state.counters["slowest_ms"] = slowest;    // the window held, mean of the slowest step
    state.counters["shown_ms"] = slowestShown; // until the songs show, mean of the slowest step
    state.counters["rows_shown_mean"] = double(shown) / double(state.iterations());
    state.counters["rss_mb"] = residentMegabytes();
}
BENCHMARK(BM_Search)->Arg(10000)->Arg(100000)->Unit(benchmark::kMillisecond);
// A million songs, loaded once: the guest types the texts four times over.
BENCHMARK(BM_Search)->Arg(1000000)->Iterations(44)->Unit(benchmark::kMillisecond);

// What a hostile guest can type into the search field, up to its maximum length: each text
// is set and then cleared again, as select-all and paste, then delete, would. Goal: no text
// holds the window for more than 50 ms at 100,000 songs (counter "slowest_ms").
constexpr double WorstCaseBoundMs = 50.0;

QStringList hostileTexts(int maxLength) {
    const auto fill = [maxLength](const QString& unit) {
        return unit.repeated(maxLength / unit.size()).left(maxLength);
    };
    QStringList numbered;
    for (int i = 0; numbered.join(' ').size() < maxLength - 8; ++i)
        numbered << QString("w%1").arg(i);
    QStringList texts = {
        fill("e "),                                   // one letter, over and over
        fill("\"e "),                                 // unclosed quotes
        "\"" + fill("e ").left(maxLength - 3) + "\"", // one phrase over the whole field
        fill("e"),                                    // one word as long as the field
        numbered.join(' ').left(maxLength),           // many distinct words
        fill("\"a b\" "),                             // many closed phrases
        "e o a i n r l s t d g h u c m y w f k v p b é ö ß & 1 2 3 4 5 6 7 8", // common letters
    };
    // The same texts with one character deleted from the end, as holding Backspace does.
    for (qsizetype i = 0, n = texts.size(); i < n; ++i)
        texts << texts[i].chopped(1);
    return texts;
}

void BM_SearchWorstCase(benchmark::State& state) {
    Window window(int(state.range(0)));
    const QStringList texts = hostileTexts(window.field->maxLength());
    std::vector<double> seconds(std::size_t(texts.size())), runs(std::size_t(texts.size()));
    qsizetype i = 0;
    for (auto _ : state) {
        const std::size_t step = std::size_t(i++ % texts.size());
        seconds[step] += timedSearch(window, texts[qsizetype(step)]).heldMs / 1000.0;
        runs[step] += 1;
        timedSearch(window, QString());
    }
    double slowest = 0;
    for (std::size_t step = 0; step < seconds.size(); ++step) {
        if (runs[step] > 0)
            slowest = std::max(slowest, seconds[step] / runs[step]);
    }
    state.counters["slowest_ms"] = slowest * 1000.0;
    state.counters["max_length"] = window.field->maxLength();
    if (state.range(0) >= 100000 && slowest * 1000.0 > WorstCaseBoundMs)
        state.SkipWithError("a search text held the window longer than the bound");
}
BENCHMARK(BM_SearchWorstCase)->Arg(100000)->Iterations(140)->Unit(benchmark::kMillisecond);

// The longest the window's event loop went without turning while it ran: a timer due every
// millisecond notes how late each of its turns came.
class StallMeter {
public:
    StallMeter() {
        m_timer.setTimerType(Qt::PreciseTimer);
        m_timer.setInterval(1);
        QObject::connect(&m_timer, &QTimer::timeout, [this] {
            const auto now = Clock::now();
            m_longest = std::max(m_longest, now - m_last);
            m_last = now;
        });
    }
    void start() {
        m_longest = {};
        m_last = Clock::now();
        m_timer.start();
    }
    // In milliseconds, less the timer's own interval.
    double stop() {
        m_timer.stop();
        m_longest = std::max(m_longest, Clock::now() - m_last);
        return std::max(0.0, std::chrono::duration<double, std::milli>(m_longest).count() - 1.0);
    }

private:
    using Clock = std::chrono::steady_clock;
    QTimer m_timer;
    Clock::time_point m_last;
    Clock::duration m_longest{};
};

// Runs the loop until the song table shows the result of what step started.
double stallOf(Window& window, const std::function<void()>& step, bool reloads) {
    StallMeter meter;
    bool searched = false, resolved = !reloads;
    const QMetaObject::Connection shown = QObject::connect(
        &window.jukebox->library(), &ITunesLibrary::searched, [&] { searched = true; });
    const QMetaObject::Connection found = QObject::connect(
        window.jukebox.get(), &Jukebox::locationsResolved, [&] { resolved = true; });
    meter.start();
    step();
    while (!searched || !resolved)
        QCoreApplication::processEvents(QEventLoop::WaitForMoreEvents);
    const double stall = meter.stop();
    QObject::disconnect(shown);
    QObject::disconnect(found);
    return stall;
}

// The window's longest stall while the owner reloads the library, sorts by a column and a
// guest searches, at this many songs. Goal at 100,000: 16 ms (a frame) for each (counters
// "reload_ms", "sort_ms", "search_ms", the slowest of the runs).
void BM_WindowStall(benchmark::State& state) {
    Window window(int(state.range(0)));
    auto* reload = window.controller->findChild<QAction*>("reloadAction");
    QHeaderView* header =
        window.controller->findChild<QTableView*>("songTableView")->horizontalHeader();
    while (!window.resolved)
        QCoreApplication::processEvents(QEventLoop::WaitForMoreEvents);
    double reloadMs = 0, sortMs = 0, searchMs = 0;
    int column = 0;
    for (auto _ : state) {
        reloadMs = std::max(reloadMs, stallOf(
                                          window, [&] { reload->trigger(); }, true));
        sortMs = std::max(sortMs,
                          stallOf(
                              window, [&] { emit header->sectionClicked(column++ % 3); }, false));
        searchMs = std::max(searchMs, stallOf(
                                          window, [&] { window.field->setText("love"); }, false));
        stallOf(
            window, [&] { window.field->setText(QString()); }, false);
    }
    state.counters["reload_ms"] = reloadMs;
    state.counters["sort_ms"] = sortMs;
    state.counters["search_ms"] = searchMs;
    state.counters["rss_mb"] = residentMegabytes();
}
BENCHMARK(BM_WindowStall)->Arg(100000)->Iterations(5)->Unit(benchmark::kMillisecond);
// A million songs: one round.
BENCHMARK(BM_WindowStall)->Arg(1000000)->Iterations(1)->Unit(benchmark::kMillisecond);

// From the window's start (the program's own steps after the application is up) to the window
// shown, and to every song listed. Goal at 100,000: shown as soon as with an empty library,
// songs listed within 1 s of launch (counters "shown_ms", "listed_ms").
void BM_WindowStart(benchmark::State& state) {
    using Clock = std::chrono::steady_clock;
    const int tracks = int(state.range(0));
    libraryFile(tracks); // written before the clock starts
    double shownMs = 0, listedMs = 0;
    for (auto _ : state) {
        const auto start = Clock::now();
        Window window(tracks);
        window.controller->show();
        const auto shown = Clock::now();
        while (window.jukebox->library().tableCount() != tracks)
            QCoreApplication::processEvents(QEventLoop::WaitForMoreEvents);
        const auto listed = Clock::now();
        shownMs += std::chrono::duration<double, std::milli>(shown - start).count();
        listedMs += std::chrono::duration<double, std::milli>(listed - start).count();
        while (!window.resolved)
            QCoreApplication::processEvents(QEventLoop::WaitForMoreEvents);
    }
    state.counters["shown_ms"] = shownMs / double(state.iterations());
    state.counters["listed_ms"] = listedMs / double(state.iterations());
}
BENCHMARK(BM_WindowStart)->Arg(0)->Arg(100000)->Iterations(3)->Unit(benchmark::kMillisecond);

// A party whose stored queue holds this many songs (of a library 1,000 songs larger). The
// window's longest stall from its start until the stored songs are back in the queue
// ("restore_ms"; goal at 100,000: 200 ms), and while a guest queues a song now and then, the
// store's writes included ("queue_ms"; goal: 16 ms, a frame): 20 songs, 1.2 s apart.
void BM_StoredQueue(benchmark::State& state) {
    const int songs = int(state.range(0));
    const int tracks = songs + 1000;
    const QString file = workDir->filePath(QString("stored-queue-%1.json").arg(songs));
    {
        Window window(tracks);
        while (!window.resolved)
            QCoreApplication::processEvents(QEventLoop::WaitForMoreEvents);
        QueueStore::Contents contents;
        const std::vector<SongPtr>& all = window.jukebox->library().songs();
        // The first song's file is there, beside the library as the Mac had it: it plays (and
        // goes on playing, to the silent player) while the rest wait in the queue, where songs
        // without files would each be dropped in turn.
        const QString mac = QStringLiteral("/Users/owner/Music/iTunes/iTunes Music/");
        const QString first =
            workDir->filePath(LocationResolver::pathOf(all.front()->path()).mid(mac.size()));
        QDir().mkpath(QFileInfo(first).path());
        QFile(first).open(QIODevice::WriteOnly);
        for (int i = 0; i < songs; ++i)
            contents.songs.push_back(QueueStore::entryOf(*all[std::size_t(i)]));
        QString error;
        if (!QueueStore(file).save(contents, &error))
            std::abort();
    }
    double restoreMs = 0, queueMs = 0;
    for (auto _ : state) {
        QFile::remove(file + ".kept");
        QFile::copy(file, file + ".kept"); // each round starts from the same stored queue
        StallMeter meter;
        meter.start();
        Window window(tracks, nullptr, file + ".kept");
        while (window.jukebox->queue().count() < songs - 1 || !window.resolved)
            QCoreApplication::processEvents(QEventLoop::WaitForMoreEvents);
        restoreMs = std::max(restoreMs, meter.stop());
        const std::vector<SongPtr>& all = window.jukebox->library().songs();
        for (int i = 0; i < 20; ++i) {
            meter.start();
            window.jukebox->enqueue(all[std::size_t(songs + i)]);
            QElapsedTimer clock;
            clock.start();
            while (clock.elapsed() < 1200)
                QCoreApplication::processEvents(QEventLoop::WaitForMoreEvents, 50);
            queueMs = std::max(queueMs, meter.stop());
        }
    }
    state.counters["restore_ms"] = restoreMs;
    state.counters["queue_ms"] = queueMs;
    state.counters["rss_mb"] = residentMegabytes();
}
BENCHMARK(BM_StoredQueue)->Arg(100000)->Iterations(2)->Unit(benchmark::kSecond);
} // namespace

// A copied music folder of songs, empty files as the copy would leave them, and the locations a
// Mac library gives them (the tail is the only way to them: the library names no music folder).
QStringList musicTree(int songs, QString* folder) {
    *folder = workDir->filePath(QString("music-%1").arg(songs));
    QStringList locations;
    locations.reserve(songs);
    QDir().mkpath(*folder);
    for (int i = 0; i < songs; ++i) {
        const QString artist = QString("Artist %1").arg(i / 100);
        const QString album = QString("Album %1").arg(i / 10);
        const QString name = QString("%1 Song %2.m4a").arg(i % 10, 2, 10, QLatin1Char('0')).arg(i);
        const QString dir = *folder + "/" + artist + "/" + album;
        if (i % 10 == 0)
            QDir().mkpath(dir);
        QFile(dir + "/" + name).open(QIODevice::WriteOnly);
        locations << "file:///Users/owner/Music/Music/Media.localized/Music/" +
                         QString::fromUtf8(
                             QUrl::toPercentEncoding(artist + "/" + album + "/" + name, "/"));
    }
    return locations;
}

// Finds every location's file with a fresh resolver (the index is built by the first
// resolve), timed whole; fails the benchmark when a song is not found or the slowest round
// misses the goal.
void resolveAll(benchmark::State& state, const QString& folder, const QStringList& locations,
                double goalSeconds) {
    int found = 0;
    double slowest = 0;
    for (auto _ : state) {
        const auto start = std::chrono::steady_clock::now();
        LocationResolver resolver(folder);
        found = 0;
        for (const QString& location : locations)
            found += resolver.resolve(location).how == LocationResolver::How::Tail;
        const double seconds =
            std::chrono::duration<double>(std::chrono::steady_clock::now() - start).count();
        slowest = std::max(slowest, seconds);
    }
    state.counters["found"] = found;
    state.counters["slowest_s"] = slowest;
    if (found != int(locations.size()))
        state.SkipWithError("not every song was found");
    else if (slowest > goalSeconds)
        state.SkipWithError(
            QStringLiteral("slower than the goal of %1 s").arg(goalSeconds).toUtf8().constData());
}

void BM_ResolveLibrary(benchmark::State& state) {
    QString folder;
    const QStringList locations = musicTree(int(state.range(0)), &folder);
    resolveAll(state, folder, locations, 1.0);
}
BENCHMARK(BM_ResolveLibrary)->Arg(100000)->Iterations(3)->Unit(benchmark::kMillisecond);

// The same, where file names repeat: 100 names ("NN Track.m4a") in every album, and twice as
// many albums on disk as the library names, so each name stands in thousands of folders.
void BM_ResolveDuplicateNames(benchmark::State& state) {
    const int songs = int(state.range(0));
    const QString folder = workDir->filePath(QString("duplicates-%1").arg(songs));
    QStringList locations;
    for (int i = 0; i < 3 * songs; ++i) {
        const QString album = QString("Artist %1/Album %2").arg(i / 1000).arg(i / 100);
        const QString name = QString("%1 Track.m4a").arg(i % 100, 2, 10, QLatin1Char('0'));
        if (i % 100 == 0)
            QDir().mkpath(folder + "/" + album);
        QFile(folder + "/" + album + "/" + name).open(QIODevice::WriteOnly);
        if (i < songs)
            locations << "file:///Users/owner/Music/Music/Media.localized/Music/" +
                             QString::fromUtf8(QUrl::toPercentEncoding(album + "/" + name, "/"));
    }
    state.counters["files"] = 3 * songs;
    resolveAll(state, folder, locations, 2.0);
}
// An MP3 at path whose ID3 tag holds a PNG of noise of this size (noise does not compress: the
// PNG is about width × height × 3 bytes); the PNG's size, or 0 when it could not be made.
qint64 songWithPicture(const QString& path, int width, int height) {
    QImage noise(width, height, QImage::Format_RGB32);
    for (int y = 0; y < noise.height(); ++y) {
        auto* line = reinterpret_cast<quint32*>(noise.scanLine(y));
        for (int x = 0; x < noise.width(); ++x)
            line[x] = QRandomGenerator::global()->generate() | 0xff000000u;
    }
    QByteArray picture;
    QBuffer buffer(&picture);
    buffer.open(QIODevice::WriteOnly);
    noise.save(&buffer, "PNG");
    QFile tone(QStringLiteral(JW_TEST_DATA_DIR "/tone-xing.mp3"));
    if (!tone.open(QIODevice::ReadOnly))
        return 0;
    const auto bigEndian = [](quint32 v) {
        return QByteArray(1, char(v >> 24)) + char(v >> 16) + char(v >> 8) + char(v);
    };
    const QByteArray body = QByteArray(1, '\0') + "image/png" + '\0' + char(3) + '\0' + picture;
    const QByteArray frame = "APIC" + bigEndian(quint32(body.size())) + QByteArray(2, '\0') + body;
    QByteArray tag = QByteArray("ID3\x03\x00\x00", 6);
    for (int shift = 21; shift >= 0; shift -= 7)
        tag += char((quint32(frame.size()) >> shift) & 0x7f);
    QFile out(path);
    if (!out.open(QIODevice::WriteOnly))
        return 0;
    out.write(tag + frame + tone.readAll());
    return picture.size();
}

// The window's longest stall while the cover of a song with a 5 MB picture in its tags is found
// and shown, as the window shows it (counter "stall_ms", the slowest of the runs). Goal: 16 ms.
void BM_CoverStall(benchmark::State& state) {
    QTemporaryDir dir;
    const QString song = dir.filePath("song.mp3");
    const qint64 pictureBytes = songWithPicture(song, 1600, 1100);
    if (pictureBytes == 0) {
        state.SkipWithError("no tone-xing.mp3");
        return;
    }

    QLabel shown;
    shown.resize(200, 200);
    shown.show();
    CoverLoader loader(dir.filePath("cache"));
    bool found = false;
    QObject::connect(&loader, &CoverLoader::found,
                     [&](const QString&, const QImage& cover, const QString&) {
                         shown.setPixmap(QPixmap::fromImage(
                             cover.scaled(72, 72, Qt::KeepAspectRatio, Qt::SmoothTransformation)));
                         found = true;
                     });
    // The label shown once before, as the window's is: its first paint is not the cover's.
    QImage blank(72, 72, QImage::Format_RGB32);
    blank.fill(Qt::gray);
    shown.setPixmap(QPixmap::fromImage(blank));
    QCoreApplication::processEvents();
    double slowest = 0;
    StallMeter meter;
    for (auto _ : state) {
        found = false;
        meter.start();
        loader.find(song);
        while (!found)
            QCoreApplication::processEvents(QEventLoop::WaitForMoreEvents);
        const double stall = meter.stop();
        if (std::getenv("JW_BENCH_VERBOSE"))
            std::fprintf(stderr, "cover stall %.1f ms\n", stall);
        slowest = std::max(slowest, stall);
    }
    state.counters["stall_ms"] = slowest;
    state.counters["picture_mb"] = double(pictureBytes) / (1024 * 1024);
}

// Skip storms through songs with large pictures in their tags: 30 songs whose pictures are
// 15.9 MB each; a storm asks for a cover 100 times 50 ms apart, as a guest skipping through
// songs makes the jukebox do, then waits for the last cover. Resident memory before the first
// storm and after each of three ("start_mb", "after_mb", the last; goal: within 20 MB of the
// start) and the covers decoded ("decoded", of 300 asked for).
void BM_CoverStorm(benchmark::State& state) {
    QTemporaryDir dir;
    QStringList songs;
    double pictureMb = 0;
    for (int i = 0; i < 30; ++i) {
        songs << dir.filePath(QString("song%1.mp3").arg(i));
        // 2,300 × 2,300 of noise: about 15.9 MB as PNG.
        pictureMb = double(songWithPicture(songs.last(), 2300, 2300)) / (1024 * 1024);
    }
    CoverLoader loader(dir.filePath("cache"));
    bool found = false;
    QObject::connect(&loader, &CoverLoader::found, [&] { found = true; });
    const auto settle = [&] {
        while (!found)
            QCoreApplication::processEvents(QEventLoop::WaitForMoreEvents);
        QElapsedTimer clock;
        clock.start();
        while (clock.elapsed() < 2000) // what is still decoding ends
            QCoreApplication::processEvents(QEventLoop::WaitForMoreEvents, 50);
    };
    // One cover first, so the decoders and the cache folder are there before the start.
    loader.find(songs.first());
    settle();
    const double startMb = residentMegabytes();
    double afterMb = 0;
    const int decodedBefore = CoverLoader::picturesDecoded();
    for (auto _ : state) {
        for (int storm = 0; storm < 3; ++storm) {
            found = false;
            for (int i = 0; i < 100; ++i) {
                loader.find(songs.at((storm * 7 + i) % songs.size()));
                QElapsedTimer clock;
                clock.start();
                while (clock.elapsed() < 50)
                    QCoreApplication::processEvents(QEventLoop::WaitForMoreEvents, 10);
            }
            found = false;
            settle();
            afterMb = residentMegabytes();
        }
    }
    state.counters["start_mb"] = startMb;
    state.counters["after_mb"] = afterMb;
    state.counters["decoded"] = CoverLoader::picturesDecoded() - decodedBefore;
    state.counters["picture_mb"] = pictureMb;
}
BENCHMARK(BM_CoverStorm)->Iterations(1)->Unit(benchmark::kSecond);
BENCHMARK(BM_CoverStall)->Iterations(5)->Unit(benchmark::kMillisecond);

BENCHMARK(BM_ResolveDuplicateNames)->Arg(100000)->Iterations(3)->Unit(benchmark::kMillisecond);

// Plays nothing, but plays it as a player does: a song starts when played and ends when the
// benchmark says, and the next song follows.
class PartyPlayer : public SilentPlayer {
public:
    void play(const Track& track) override {
        m_id = track.id;
        setState(State::Playing);
        QMetaObject::invokeMethod(
            this, [this, id = track.id] { emit started(id); }, Qt::QueuedConnection);
    }
    void stop() override { setState(State::Idle); }
    void endSong() {
        setState(State::Idle);
        emit ended(m_id);
    }

private:
    quint64 m_id = 0;
};

// Every song of the generated library as an empty file in a music folder of its own, where the
// library's music folder would be on this machine.
QString partyMusicFolder(int tracks) {
    const QString folder = workDir->filePath(QString("party-%1").arg(tracks));
    if (QDir(folder).exists())
        return folder;
    ITunesLibrary library;
    library.loadFile(QString::fromStdString(libraryFile(tracks)));
    const QString root = QStringLiteral("/Users/owner/Music/iTunes/");
    QSet<QString> made;
    for (const SongPtr& song : library.songs()) {
        const QString file = folder + '/' + LocationResolver::pathOf(song->path()).mid(root.size());
        const QString dir = file.left(file.lastIndexOf('/'));
        if (!made.contains(dir)) {
            QDir().mkpath(dir);
            made.insert(dir);
        }
        QFile(file).open(QIODevice::WriteOnly);
    }
    return folder;
}

// A party of phones on the guests' page (bench/phones.py, each phone from an address of its
// own): they open the page and its live updates over a few seconds, then for half a minute
// each searches as a guest types and queues a song; then songs change while every phone
// watches. Goals at 100,000 songs and 200 phones: search answers p99 <= 50 ms ("search_p99_ms"),
// queue answers p99 <= 20 ms ("queue_p99_ms"), every phone told of a song change within 200 ms
// ("event_all_ms", the slowest change), the window never held more than 16 ms ("stall_ms"),
// memory growth <= 50 MB ("rss_growth_mb").
void BM_GuestPhones(benchmark::State& state) {
    const int tracks = int(state.range(0));
    const int phones = int(state.range(1));
    QSettings("Jukewarden", "Jukewarden").setValue("musicFolder", partyMusicFolder(tracks));
    // The benchmarks that follow look for songs where they always did.
    const std::shared_ptr<void> forget(
        nullptr, [](void*) { QSettings("Jukewarden", "Jukewarden").remove("musicFolder"); });
    PartyPlayer player;
    double searchP99 = 0, queueP99 = 0, eventAll = 0, stall = 0, growth = 0, queued = 0,
           idleStall = 0;
    for (auto _ : state) {
        Window window(tracks, &player);
        while (!window.resolved)
            QCoreApplication::processEvents(QEventLoop::WaitForMoreEvents);
        // The stall of a window with nothing to do, over as long as the phones' arrival: what
        // the machine alone adds (a timer due every millisecond may come late on a busy host).
        {
            StallMeter alone;
            alone.start();
            QElapsedTimer idle;
            idle.start();
            while (idle.elapsed() < 5000)
                QCoreApplication::processEvents(QEventLoop::WaitForMoreEvents);
            idleStall = std::max(idleStall, alone.stop());
        }
        const double before = residentMegabytes();
        GuestServer server(window.jukebox.get());
        const QByteArray token = GuestServer::newToken();
        QString error;
        if (!server.start(0, token, &error, QHostAddress::LocalHost)) {
            state.SkipWithError(qPrintable(error));
            return;
        }
        QProcess room;
        room.setProcessChannelMode(QProcess::ForwardedErrorChannel);
        room.start("python3",
                   {QStringLiteral(JW_BENCH_DIR "/phones.py"), QString::number(server.port()),
                    QString(token), QString::number(phones)});
        // Measured from here: starting a process (a fork of this big one) is the benchmark's
        // own doing, while the phones take a moment to start and arrive over seconds.
        room.waitForStarted();
        StallMeter meter;
        meter.start();
        const auto readLine = [&]() -> QByteArray {
            while (!room.canReadLine() && room.state() != QProcess::NotRunning)
                QCoreApplication::processEvents(QEventLoop::WaitForMoreEvents);
            const QByteArray line = room.readLine().trimmed();
            if (std::getenv("JW_BENCH_VERBOSE"))
                std::fprintf(stderr, "phones: %s\n", line.constData());
            return line;
        };
        // "searches N search_p99_ms X queues N queue_p99_ms Y queued N"
        const QList<QByteArray> figures = readLine().split(' ');
        if (figures.size() < 10) {
            state.SkipWithError("the phones did not finish");
            return;
        }
        searchP99 = std::max(searchP99, figures[3].toDouble());
        queueP99 = std::max(queueP99, figures[7].toDouble());
        queued = figures[9].toDouble();
        for (int change = 0; change < 5; ++change) {
            QElapsedTimer pause;
            pause.start();
            while (pause.elapsed() < 1000)
                QCoreApplication::processEvents(QEventLoop::WaitForMoreEvents);
            const qint64 at = QDateTime::currentMSecsSinceEpoch();
            player.endSong();
            room.write("change " + QByteArray::number(at) + "\n");
            const QList<QByteArray> seen = readLine().split(' '); // "event_all_ms X phones N"
            if (seen.size() < 4 || seen[3].toInt() != phones) {
                state.SkipWithError("a phone missed a song change");
                return;
            }
            eventAll = std::max(eventAll, seen[1].toDouble());
        }
        growth = std::max(growth, residentMegabytes() - before);
        stall = std::max(stall, meter.stop());
        room.closeWriteChannel();
        room.waitForFinished(10000);
    }
    state.counters["search_p99_ms"] = searchP99;
    state.counters["queue_p99_ms"] = queueP99;
    state.counters["event_all_ms"] = eventAll;
    state.counters["stall_ms"] = stall;
    state.counters["idle_stall_ms"] = idleStall;
    state.counters["rss_growth_mb"] = growth;
    state.counters["queued"] = queued;
}
BENCHMARK(BM_GuestPhones)->Args({100000, 200})->Iterations(1)->Unit(benchmark::kSecond);

// A tone of this many seconds as a WAV file (44.1 kHz, 16-bit, mono, 440 Hz at half scale):
// silence inside it can only come from the player.
QString toneFile(int seconds) {
    const QString path = workDir->filePath(QString("tone-%1.wav").arg(seconds));
    if (QFile::exists(path))
        return path;
    const quint32 samples = quint32(seconds) * 44100;
    QByteArray wav;
    QDataStream out(&wav, QIODevice::WriteOnly);
    out.setByteOrder(QDataStream::LittleEndian);
    out.writeRawData("RIFF", 4);
    out << quint32(36 + samples * 2);
    out.writeRawData("WAVEfmt ", 8);
    out << quint32(16) << quint16(1) << quint16(1) << quint32(44100) << quint32(44100 * 2)
        << quint16(2) << quint16(16);
    out.writeRawData("data", 4);
    out << quint32(samples * 2);
    for (quint32 i = 0; i < samples; ++i)
        out << qint16(std::lround(16000.0 * std::sin(2.0 * M_PI * 440.0 * i / 44100.0)));
    QFile file(path);
    if (!file.open(QIODevice::WriteOnly) || file.write(wav) != wav.size())
        std::abort();
    return path;
}

// The longest run of digital silence in a 16-bit mono WAV the output wrote, between its first
// and its last sound, in milliseconds (a sine's zero crossings are not silence).
double longestSilenceMs(const QString& wavFile, double* heardSeconds) {
    QFile file(wavFile);
    if (!file.open(QIODevice::ReadOnly))
        return -1;
    const QByteArray bytes = file.readAll();
    const qsizetype data = bytes.indexOf("data");
    if (data < 0)
        return -1;
    const auto* samples = reinterpret_cast<const qint16*>(bytes.constData() + data + 8);
    const qsizetype count = (bytes.size() - data - 8) / 2;
    qint64 longest = 0, run = 0, first = -1, last = -1;
    for (qsizetype i = 0; i < count; ++i) {
        if (std::abs(int(samples[i])) > 30) {
            if (first >= 0 && run > 4)
                longest = std::max(longest, run);
            if (first < 0)
                first = i;
            last = i;
            run = 0;
        } else if (first >= 0) {
            ++run;
        }
    }
    *heardSeconds = first < 0 ? 0 : double(last - first) / 44100.0;
    return double(longest) * 1000.0 / 44100.0;
}

// A guest's burst at the locked screen, kept up: a header clicked eight times fast, the search
// field tapped, its text selected and a word typed at a person's pace, then cleared; over and
// over for JW_BURST_SECONDS (60 unless set), while a long tone plays through the real player
// into a file at the clock's pace. Goals: the window's longest stall <= 50 ms ("stall_ms"),
// the output never silent for more than 5 ms ("silence_ms"); "heard_s" says how long it played.
void BM_GuestBurst(benchmark::State& state) {
    const int seconds = qEnvironmentVariableIntValue("JW_BURST_SECONDS") > 0
                            ? qEnvironmentVariableIntValue("JW_BURST_SECONDS")
                            : 60;
    Window window(int(state.range(0)));
    window.controller->resize(1366, 768);
    window.controller->show();
    QHeaderView* header =
        window.controller->findChild<QTableView*>("songTableView")->horizontalHeader();
    while (!window.resolved)
        QCoreApplication::processEvents(QEventLoop::WaitForMoreEvents);
    // A file of each run's own: a recording that an earlier player still closes is not this one.
    const QString heard = workDir->filePath(QString("burst-output-%1.wav").arg(state.range(0)));
    const QString tone = toneFile(seconds + 10);
    double stallMs = 0, silenceMs = 0, heardSeconds = 0;
    int clicks = 0, keys = 0;
    for (auto _ : state) {
        QFile::remove(heard);
        {
            MixPlayer player(QString("audioconvert ! audio/x-raw,format=S16LE,channels=1 ! "
                                     "identity sync=true ! wavenc ! filesink location=\"%1\"")
                                 .arg(heard)
                                 .toUtf8());
            QObject::connect(&player, &Player::failed, [](quint64, const QString& why) {
                std::fprintf(stderr, "BM_GuestBurst: the tone failed: %s\n", qPrintable(why));
            });
            Player::Track track;
            track.id = 1;
            track.file = tone;
            player.play(track);
            // Let the tone start before the burst.
            QElapsedTimer clock;
            clock.start();
            while (clock.elapsed() < 1000)
                QCoreApplication::processEvents(QEventLoop::WaitForMoreEvents, 50);
            StallMeter meter;
            meter.start();
            clock.restart();
            // The guest's script: each step is due this many milliseconds after the last.
            const QString word = QStringLiteral("love");
            int step = 0;
            QTimer guest;
            guest.setSingleShot(true);
            QObject::connect(&guest, &QTimer::timeout, [&] {
                const int inRound = step++ % 16;
                int next = 60;
                if (inRound < 8) {
                    emit header->sectionClicked(0); // the Name header, fast
                    ++clicks;
                } else if (inRound == 8) {
                    window.field->setFocus();
                    window.field->selectAll();
                    next = 150;
                } else if (inRound < 13) {
                    window.field->insert(word.at(inRound - 9)); // a letter at a time
                    ++keys;
                    next = 120;
                } else if (inRound == 15) {
                    window.field->clear();
                    next = 200;
                } else {
                    next = 150;
                }
                guest.start(next);
            });
            guest.start(0);
            while (clock.elapsed() < qint64(seconds) * 1000)
                QCoreApplication::processEvents(QEventLoop::WaitForMoreEvents, 50);
            guest.stop();
            stallMs = std::max(stallMs, meter.stop());
            player.stop();
        }
        double playedSeconds = 0;
        silenceMs = std::max(silenceMs, longestSilenceMs(heard, &playedSeconds));
        heardSeconds = playedSeconds;
    }
    state.counters["stall_ms"] = stallMs;
    state.counters["silence_ms"] = silenceMs;
    state.counters["heard_s"] = heardSeconds;
    state.counters["clicks"] = clicks;
    state.counters["keys"] = keys;
    state.counters["rss_mb"] = residentMegabytes();
}
BENCHMARK(BM_GuestBurst)->Arg(100000)->Iterations(1)->Unit(benchmark::kSecond);
BENCHMARK(BM_GuestBurst)->Arg(1000000)->Iterations(1)->Unit(benchmark::kSecond);

int main(int argc, char** argv) {
    return runBenchmarks(argc, argv, &workDir);
}
