#include "TestSupport.h"
#include "library/LibraryLoader.h"
#include "library/SongFileIndex.h"

#include <QSignalSpy>
#include <QTemporaryDir>

#include <condition_variable>
#include <mutex>
#include <thread>

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

namespace {
// A gate a load's thread waits at until the test opens it; opened at the end in any case.
struct Gate {
    std::mutex mutex;
    std::condition_variable opened;
    bool open = false;
    int waiting = 0;
    void wait() {
        std::unique_lock lock(mutex);
        ++waiting;
        opened.notify_all();
        opened.wait(lock, [this] { return open; });
    }
    void release() {
        const std::lock_guard lock(mutex);
        open = true;
        opened.notify_all();
    }
    bool reached(int count) {
        std::unique_lock lock(mutex);
        return opened.wait_for(lock, std::chrono::seconds(10), [&] { return waiting >= count; });
    }
};

QByteArray locatedXml(int id, const QByteArray& name, const QByteArray& location) {
    return trackXml(id, name, "Band", "Album", "1000", location);
}
} // namespace

class TestLibraryLoader : public QObject {
    Q_OBJECT
private slots:
    void fileIndexAnswers_data();
    void fileIndexAnswers();
    void loadsThenFindsFiles();
    void failureSaysWhy();
    void newerLoadAndCancelDropTheOlder();
    void reloadKeepsTheStuckWalk();
    void musicFolderThatVanishes();
    void fifoIsReadAsItIsWritten();

private:
    QTemporaryDir m_dir;
};

// The songs come first, then where their files lie: as written, in the music folder, nowhere.
void TestLibraryLoader::loadsThenFindsFiles() {
    const QString here = writeFile(m_dir, "here.mp3", {});
    writeFile(m_dir, "copied/Band/Moved.mp3", {});
    const QString library =
        writeFile(m_dir, "library.xml",
                  libraryXml(locatedXml(1, "Here", "file://" + here.toUtf8()) +
                             locatedXml(2, "Moved", "file:///Users/owner/Music/Band/Moved.mp3") +
                             locatedXml(3, "Gone", "file:///Users/owner/Music/Band/Gone.mp3")));
    LibraryLoader loader;
    QSignalSpy loaded(&loader, &LibraryLoader::loaded);
    QSignalSpy resolved(&loader, &LibraryLoader::locationsResolved);
    QSignalSpy failed(&loader, &LibraryLoader::failed);
    loader.load(library, m_dir.filePath("copied"));
    QVERIFY(loader.isLoading());
    QCOMPARE(loaded.count(), 0); // nothing is read on the caller's thread
    QVERIFY(resolved.wait(10000));
    QCOMPARE(loaded.count(), 1);
    QVERIFY(!loader.isLoading());
    QCOMPARE(failed.count(), 0);
    const auto contents = loaded.at(0).at(0).value<LibraryContents>();
    QCOMPARE(contents.songs->size(), 3u);
    const auto files = resolved.at(0).at(0).value<SongFiles>();
    const std::vector<SongPtr>& songs = *contents.songs;
    QVERIFY(files.asWritten.contains(songs[0]->pathUtf8()));
    QCOMPARE(files.elsewhere.value(songs[1]->pathUtf8()), m_dir.filePath("copied/Band/Moved.mp3"));
    QVERIFY(files.nowhere.contains(songs[2]->pathUtf8()));
    QCOMPARE(files.missing, std::vector<const Song*>{songs[2].get()});
}

// A file that cannot be read says why; nothing is loaded or looked for.
void TestLibraryLoader::failureSaysWhy() {
    const QString folder = m_dir.filePath("folder.xml");
    QDir().mkpath(folder);
    const QString invalid =
        writeFile(m_dir, "latin1.xml", libraryXml(songXml(1, "Caf\xe9", "B", 1)));
    for (const auto& [file, reason] :
         {std::pair{m_dir.filePath("gone.xml"), QString("No such file or directory")},
          std::pair{folder, QString("not a regular file")},
          std::pair{invalid, QString("not valid UTF-8")}}) {
        LibraryLoader loader;
        QSignalSpy failed(&loader, &LibraryLoader::failed);
        QSignalSpy loaded(&loader, &LibraryLoader::loaded);
        QSignalSpy resolved(&loader, &LibraryLoader::locationsResolved);
        loader.load(file, m_dir.path());
        QVERIFY(failed.wait(10000));
        QCOMPARE(failed.at(0).at(0).toString(), reason);
        QVERIFY(!loader.isLoading());
        QVERIFY(hangingWorkSettlesTo(0));
        QCOMPARE(loaded.count() + resolved.count(), 0);
    }
}

// A load held up in the file search (a share that stopped answering) is dropped by a newer
// load, which is reported alone, and by cancel; neither waits for it.
void TestLibraryLoader::newerLoadAndCancelDropTheOlder() {
    const QString first = writeFile(m_dir, "first.xml", libraryXml(songXml(1, "One", "B", 1)));
    const QString second = writeFile(m_dir, "second.xml",
                                     libraryXml(songXml(1, "A", "B", 1) + songXml(2, "C", "D", 1)));
    const auto gate = std::make_shared<Gate>();
    std::atomic_int loads = 0;
    LibraryLoader loader;
    loader.setHook([gate, &loads] {
        if (loads++ == 0)
            gate->wait(); // only the first load's search is stuck
    });
    QSignalSpy loaded(&loader, &LibraryLoader::loaded);
    QSignalSpy resolved(&loader, &LibraryLoader::locationsResolved);
    loader.load(first, m_dir.path());
    QVERIFY(loaded.wait(10000));
    QVERIFY(gate->reached(1));
    loader.load(second, m_dir.path());
    QVERIFY(resolved.wait(10000));
    QCOMPARE(loaded.count(), 2);
    QCOMPARE(loaded.at(1).at(0).value<LibraryContents>().songs->size(), 2u);
    gate->release();
    QVERIFY(hangingWorkSettlesTo(0));
    QCOMPARE(resolved.count(), 1); // the stuck one's result reaches nobody

    // Cancelled before its file search ends: nothing more is told.
    const auto held = std::make_shared<Gate>();
    loader.setHook([held] { held->wait(); });
    loader.load(first, m_dir.path());
    QVERIFY(loaded.wait(10000));
    QVERIFY(held->reached(1));
    loader.cancel();
    QVERIFY(!loader.isLoading());
    held->release();
    QVERIFY(hangingWorkSettlesTo(0));
    QCOMPARE(resolved.count(), 1);
}

// Loading the same file again while its folder walk hangs keeps that walk: no second thread
// hangs beside it, the songs are reported again at once, and the file is read anew once the walk
// ends. (A walk under way for less than StuckAfter is replaced as before.)
void TestLibraryLoader::reloadKeepsTheStuckWalk() {
    const QString file = writeFile(m_dir, "same.xml", libraryXml(songXml(1, "One", "B", 1)));
    const auto gate = std::make_shared<Gate>();
    std::atomic_int walks = 0;
    LibraryLoader loader;
    loader.setHook([gate, &walks] {
        if (walks++ == 0)
            gate->wait();
    });
    QSignalSpy loaded(&loader, &LibraryLoader::loaded);
    QSignalSpy asWritten(&loader, &LibraryLoader::foundAsWritten);
    QSignalSpy resolved(&loader, &LibraryLoader::locationsResolved);
    loader.load(file, m_dir.path());
    QVERIFY(gate->reached(1));
    QTRY_COMPARE(asWritten.count(), 1);
    QTRY_VERIFY(loader.walkSeemsStuck());
    for (int reload = 0; reload < 3; ++reload)
        loader.load(file, m_dir.path());
    QTRY_COMPARE(loaded.count(), 4);
    QCOMPARE(asWritten.count(), 4);
    QCOMPARE(walks.load(), 1);
    QVERIFY(loader.isLoading());
    writeFile(m_dir, "same.xml", libraryXml(songXml(1, "One", "B", 1) + songXml(2, "Two", "B", 1)));
    gate->release();
    QTRY_COMPARE(resolved.count(), 2); // the walk's, then the fresh load's
    QCOMPARE(walks.load(), 2);
    QCOMPARE(loaded.last().at(0).value<LibraryContents>().songs->size(), 2u);
    QVERIFY(!loader.isLoading());
}

// The music folder goes while it is searched (a disk pulled): the songs not found are said so,
// and nothing crashes.
void TestLibraryLoader::musicFolderThatVanishes() {
    QTemporaryDir music;
    for (int i = 0; i < 200; ++i)
        writeFile(music, QString("Band%1/Song.mp3").arg(i % 20), {});
    QByteArray tracks;
    for (int i = 0; i < 50; ++i)
        tracks +=
            locatedXml(i + 1, "Song", QString("file:///Users/o/Band%1/Song.mp3").arg(i).toUtf8());
    const QString library = writeFile(m_dir, "vanishing.xml", libraryXml(tracks));
    const auto gate = std::make_shared<Gate>();
    LibraryLoader loader;
    loader.setHook([gate] { gate->wait(); });
    QSignalSpy resolved(&loader, &LibraryLoader::locationsResolved);
    loader.load(library, music.path());
    QVERIFY(gate->reached(1));
    QVERIFY(music.remove());
    gate->release();
    QVERIFY(resolved.wait(10000));
    const auto files = resolved.at(0).at(0).value<SongFiles>();
    QCOMPARE(files.nowhere.size(), 50);
    QCOMPARE(files.missing.size(), 50u);
}

// A library written into a FIFO (a program that makes it on the fly) is read as it comes, on
// the loader's thread; a cancel while no writer has come ends the wait.
void TestLibraryLoader::fifoIsReadAsItIsWritten() {
    const QString fifo = m_dir.filePath("library.fifo");
    QCOMPARE(::mkfifo(QFile::encodeName(fifo).constData(), 0600), 0);
    LibraryLoader loader;
    QSignalSpy loaded(&loader, &LibraryLoader::loaded);
    loader.load(fifo, {});
    const QByteArray xml = libraryXml(songXml(1, "A", "B", 1) + songXml(2, "C", "D", 1));
    const int writer = ::open(QFile::encodeName(fifo).constData(), O_WRONLY | O_CLOEXEC);
    QVERIFY(writer >= 0);
    const qsizetype half = xml.size() / 2;
    QCOMPARE(::write(writer, xml.constData(), std::size_t(half)), ssize_t(half));
    QVERIFY(!loaded.wait(300)); // half a file is no library yet
    QCOMPARE(::write(writer, xml.constData() + half, std::size_t(xml.size() - half)),
             ssize_t(xml.size() - half));
    ::close(writer);
    QVERIFY(loaded.wait(10000));
    QCOMPARE(loaded.at(0).at(0).value<LibraryContents>().songs->size(), 2u);

    // Nobody writes: the load waits off the caller's thread until it is told to stop.
    QSignalSpy failed(&loader, &LibraryLoader::failed);
    loader.load(fifo, {});
    QVERIFY(!failed.wait(200));
    loader.cancel();
    QVERIFY(hangingWorkSettlesTo(0));
    QCOMPARE(failed.count() + loaded.count(), 1);
}

// Where a song plays from, by what the searches found: the early answer (as written), the whole
// answer (as written, elsewhere, nowhere), and what is not known yet while a search runs.
void TestLibraryLoader::fileIndexAnswers_data() {
    QTest::addColumn<QString>("found"); // early: E, as written: W, elsewhere: M, nowhere: N, -
    QTest::addColumn<bool>("searching");
    QTest::addColumn<QString>("file");
    QTest::newRow("found early") << "E" << true << "/music/a.mp3";
    QTest::newRow("as written") << "W" << false << "/music/a.mp3";
    QTest::newRow("elsewhere") << "M" << false << "/moved/a.mp3";
    QTest::newRow("elsewhere, while another search runs") << "M" << true << "/moved/a.mp3";
    QTest::newRow("nowhere") << "N" << false << "";
    QTest::newRow("not known while searching") << "-" << true << "";
    QTest::newRow("never searched: as written") << "-" << false << "/music/a.mp3";
}

void TestLibraryLoader::fileIndexAnswers() {
    QFETCH(QString, found);
    QFETCH(bool, searching);
    const Song song("A", "B", "C", "file:///music/a.mp3", 1000);
    const QByteArray location = song.pathUtf8();
    SongFileIndex index;
    SongFiles files;
    if (found == "W")
        files.asWritten.insert(location);
    else if (found == "M")
        files.elsewhere.insert(location, "/moved/a.mp3");
    else if (found == "N")
        files.nowhere.insert(location);
    if (found == "E")
        index.takeEarly({location});
    else
        index.takeFound(files);
    QTEST(index.fileOf(song, searching), "file");
    QCOMPARE(index.knows(location), found != "-");
    QCOMPARE(index.notFoundCount(), found == "N" ? 1 : 0);
}

JW_TEST_MAIN(TestLibraryLoader)
#include "tst_LibraryLoader.moc"
