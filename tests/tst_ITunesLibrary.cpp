#include "TestSupport.h"
#include "library/ITunesLibrary.h"
#include "library/LibraryLoader.h"
#include "library/MappedFile.h"
#include "util/Check.h"

#include <QFile>

#include <QAbstractItemModelTester>
#include <QCollator>
#include <QSignalSpy>

#include <atomic>
#include <thread>

#include <sys/stat.h>
#include <unistd.h>

namespace {
QString describe(const SongPtr& s) {
    return QStringList{s->name(), s->artist(), s->album(), QString::number(s->duration()),
                       s->path()}
        .join('|');
}

QStringList describeAll(const std::vector<SongPtr>& songs) {
    QStringList out;
    for (const SongPtr& s : songs)
        out.append(describe(s));
    return out;
}

QStringList names(const std::vector<SongPtr>& songs) {
    QStringList out;
    for (const SongPtr& s : songs)
        out.append(s->name());
    return out;
}

const QByteArray Loc = "file://localhost/m/a.mp3";
// How the table orders two songs, compared the slow way: by the collation of a user without a
// locale (English rules), case ignored, numbers by value; the sort key first, the rest after.
int collated(const Song& a, const Song& b, const ITunesLibrary& table) {
    QCollator collator(QLocale(QLocale::English, QLocale::UnitedStates));
    collator.setCaseSensitivity(Qt::CaseInsensitive);
    collator.setNumericMode(true);
    const auto fields = [&](const Song& song) {
        const QString key = table.sortKey();
        if (key == "name")
            return QStringList{song.name(), song.artist(), song.album()};
        if (key == "album")
            return QStringList{song.album(), song.name(), song.artist()};
        return QStringList{song.artist(), song.album(), song.name()};
    };
    const QStringList first = fields(a), second = fields(b);
    for (int i = 0; i < 3; ++i) {
        const int c = collator.compare(first[i], second[i]);
        if (c != 0)
            return i == 0 && table.reversedSort() ? -c : c;
    }
    return 0;
}
} // namespace

class TestITunesLibrary : public QObject {
    Q_OBJECT
private slots:
    void reader_data();
    void reader();
    void tagsAtEveryOffset();
    void badFiles_data();
    void badFiles();
    void loadReplacesSongs();
    void fileCutWhileMapped();
    void fileRewrittenDuringLoads();
    void volumePrefix_data();
    void volumePrefix();
    void searchAndFind();
    void headerClicksSortAndMoveIndicator();
    void songAtRow();
    void cellsAndModel();
    void largeLibrarySearchesInBackground();
    void everyOrderFollowsTheSongsComparisons();
    void sortsAsPeopleRead_data();
    void sortsAsPeopleRead();

private:
    QTemporaryDir m_dir;
};

void TestITunesLibrary::reader_data() {
    QTest::addColumn<QByteArray>("tracks");
    QTest::addColumn<QStringList>("songs");
    const QString l = QString::fromLatin1(Loc);
    QTest::newRow("complete") << trackXml(1, "Love", "Me", "Hits", "185999", Loc)
                              << QStringList{"Love|Me|Hits|185999|" + l};
    QTest::newRow("no album") << trackXml(1, "Love", "Me", {}, "1000", Loc)
                              << QStringList{"Love|Me||1000|" + l};
    QTest::newRow("empty album") << trackXml(1, "Love", "Me", "", "1000", Loc)
                                 << QStringList{"Love|Me||1000|" + l};
    QTest::newRow("no artist") << trackXml(1, "Love", {}, "Hits", "1000", Loc) << QStringList{};
    QTest::newRow("no time") << trackXml(1, "Love", "Me", "Hits", {}, Loc) << QStringList{};
    QTest::newRow("no location") << trackXml(1, "Love", "Me", "Hits", "1000", {}) << QStringList{};
    QTest::newRow("empty name") << trackXml(1, "", "Me", "Hits", "1000", Loc) << QStringList{};
    QTest::newRow("blank artist") << trackXml(1, "Love", " \n ", "Hits", "1000", Loc)
                                  << QStringList{};
    QTest::newRow("time not a number")
        << trackXml(1, "Love", "Me", "Hits", "abc", Loc) << QStringList{};
    QTest::newRow("negative time counts as 0")
        << trackXml(1, "Love", "Me", "Hits", "-5", Loc) << QStringList{"Love|Me|Hits|0|" + l};
    QTest::newRow("huge time") << trackXml(1, "Love", "Me", "Hits", "99999999999", Loc)
                               << QStringList{"Love|Me|Hits|2147483647|" + l};
    QTest::newRow("escapes") << trackXml(1, "R &#38; B &amp; &#60;", "A&#38;B", "", "1",
                                         "file://localhost/R%20&#38;%20B.mp3")
                             << QStringList{"R & B & <|A&B||1|file://localhost/R%20&%20B.mp3"};
    QTest::newRow("every entity")
        << trackXml(1, "AC&amp;DC &lt;&gt; &quot;x&quot; &apos; &#x1F600; &#60;&#62;", "A", "", "1",
                    "file://localhost/a&amp;b.mp3")
        << QStringList{"AC&DC <> \"x\" ' \U0001F600 <>|A||1|file://localhost/a&b.mp3"};
    QTest::newRow("no entity stays as written")
        << trackXml(1, "&nbsp; &#0; &#xD800; &#1114112; & &; &#x;", "A", "", "1", Loc)
        << QStringList{"&nbsp; &#0; &#xD800; &#1114112; & &; &#x;|A||1|" + l};
    QTest::newRow("CDATA and comments")
        << trackXml(1, "<![CDATA[a <b> & c]]><!-- not this -->d", "A", "<!-- x --><![CDATA[]]>",
                    "1", "<![CDATA[file://localhost/m/a.mp3]]>")
        << QStringList{"a <b> & cd|A||1|" + l};
    QTest::newRow("white space at start dropped, at end kept")
        << trackXml(1, "\n   Love  ", "Me", "Hits", "1", Loc)
        << QStringList{"Love  |Me|Hits|1|" + l};
    QTest::newRow("names in other case")
        << QByteArray("<key>1</key><DICT><key>Track ID</key><integer>1</integer><KEY>name</KEY>"
                      "<STRING>Love</string><key>artist</key><string>Me</STRING><key>TOTAL TIME"
                      "</key><integer>5</integer><key>location</key><string>x</string></dict>")
        << QStringList{"Love|Me||5|x"};
    QTest::newRow("pretty-printed, keys in any order, a nested value")
        << QByteArray(
               "<key>1</key>\n  <dict>\n    <key>Location</key>\n    <string>x</string>\n"
               "    <!-- a comment -->\n    <key>Extra</key>\n    <dict>\n      <key>Name</key>"
               "\n      <string>not this</string>\n    </dict>\n    <key>Total Time</key>\n"
               "    <integer> 5 </integer>\n    <key>Album</key>\n    <string/>\n"
               "    <key>Name</key>\n    <string>N</string>\n    <key>Artist</key>\n"
               "    <string>A</string>\n    <key>Compilation</key>\n    <true/>\n  </dict>\n")
        << QStringList{"N|A||5|x"};
    QTest::newRow("a name that is no string")
        << QByteArray("<key>1</key><dict><key>Name</key><integer>7</integer><key>Artist</key>"
                      "<string>A</string><key>Total Time</key><integer>5</integer>"
                      "<key>Location</key><string>x</string></dict>")
        << QStringList{};
    QTest::newRow("keys never borrowed from the next track")
        << trackXml(1, "One", "A", "B", "1", {}) + trackXml(2, "Two", "A", "B", "2", Loc)
        << QStringList{"Two|A|B|2|" + l};
    QTest::newRow("stray track marker at the end")
        << trackXml(1, "One", "A", "B", "1", Loc) + "<key>Track ID</key>"
        << QStringList{"One|A|B|1|" + l};
    QTest::newRow("non-ascii") << trackXml(1, "Café Señorita", "Größte", "日本", "1", Loc)
                               << QStringList{"Café Señorita|Größte|日本|1|" + l};
}

void TestITunesLibrary::reader() {
    QFETCH(QByteArray, tracks);
    ITunesLibrary library;
    const QString path = writeFile(m_dir, "reader.xml", libraryXml(tracks));
    QFETCH(QStringList, songs);
    QCOMPARE(library.loadFile(path), songs.size());
    QCOMPARE(describeAll(library.songs()), songs);
    QCOMPARE(library.count(), songs.size());
    QVERIFY(!library.lastLoadFailed());
}

// The reader looks for tags eight bytes at a time, and hands long stretches to memchr: a tag
// (or an entity) at any distance from where it starts looking, at either side of those
// boundaries and at the very end of the file, is found all the same.
void TestITunesLibrary::tagsAtEveryOffset() {
    for (int length = 1; length <= 140; ++length) {
        const QByteArray name = QByteArray(length, 'n');
        const QByteArray padded = QByteArray(length % 17, ' ') + name.left(length - 1) + "&amp;";
        const QByteArray xml = libraryXml(trackXml(1, name, "A", "", "1", "file:///a.mp3") +
                                          trackXml(2, padded, "B", "", "1", "file:///b.mp3"));
        ITunesLibrary library;
        QCOMPARE(library.loadBytes(xml.toStdString()), 2);
        QCOMPARE(library.songs()[0]->name(), QString::fromLatin1(name));
        QCOMPARE(library.songs()[1]->name(), QString::fromLatin1(name.left(length - 1) + "&"));
        // Cut anywhere in the last track: the first is read whole, the file said to end early.
        const qsizetype second = xml.indexOf("<key>2</key>");
        const qsizetype inside = xml.indexOf("</dict>", second) - second;
        const std::string cut = xml.left(second + (length * 7) % inside).toStdString();
        QCOMPARE(library.loadBytes(cut), 1);
        QVERIFY(library.lastLoadEndedEarly());
    }
}

void TestITunesLibrary::badFiles_data() {
    QTest::addColumn<QByteArray>("bytes"); // null: do not create the file
    QTest::addColumn<int>("songs");
    QTest::addColumn<bool>("failed");
    QTest::addColumn<bool>("endedEarly");
    const QByteArray good =
        libraryXml(trackXml(1, "A", "B", "C", "1", Loc) + trackXml(2, "D", "E", "F", "2", Loc));
    QTest::newRow("missing") << QByteArray() << 0 << true << false;
    QTest::newRow("empty") << QByteArray("") << 0 << false << false;
    QTest::newRow("invalid UTF-8 in the playlists") << good + "\xff" << 0 << true << false;
    QTest::newRow("overlong UTF-8") << good + "\xc0\xaf" << 0 << true << false;
    QTest::newRow("UTF-16 surrogate") << good + "\xed\xa0\x80" << 0 << true << false;
    QTest::newRow("binary") << QByteArray("\x00\x01\x02\xfe\xff\x80", 6) << 0 << true << false;
    QTest::newRow("cut in the second track")
        << good.left(good.indexOf("<key>Name</key><string>D")) << 1 << false << true;
    QTest::newRow("cut in the middle of a location")
        << good.left(good.lastIndexOf("localhost/m/")) << 1 << false << true;
    QTest::newRow("cut after the tracks")
        << good.left(good.indexOf("<key>Playlists")) << 2 << false << false;
    QTest::newRow("cut in a tag") << good.left(good.lastIndexOf("</dict>\n\t</dict>") + 3) << 1
                                  << false << true;
    QTest::newRow("no property list")
        << QByteArray("  <key>Track ID</key><key>Name</key><string>N</string><key>Artist</key>"
                      "<string>A</string><key>Total Time</key><integer>5</integer>"
                      "<key>Location</key><string>x</string></dict>")
        << 0 << false << false;
    QTest::newRow("NUL bytes are text") << QByteArray("\0\0", 2) + good << 2 << false << false;
    QTest::newRow("an unclosed comment")
        << good.left(good.indexOf("\t\t<key>2</key>")) + "<!--" << 1 << false << true;
}

void TestITunesLibrary::badFiles() {
    QFETCH(QByteArray, bytes);
    const QString path =
        bytes.isNull() ? m_dir.filePath("missing.xml") : writeFile(m_dir, "bad.xml", bytes);
    ITunesLibrary library;
    QTEST(library.loadFile(path), "songs");
    QTEST(library.lastLoadFailed(), "failed");
    QTEST(library.lastLoadEndedEarly(), "endedEarly");
}

void TestITunesLibrary::loadReplacesSongs() {
    ITunesLibrary library;
    QCOMPARE(library.count(), 0);
    const QString good =
        writeFile(m_dir, "good.xml", libraryXml(trackXml(1, "A", "B", "C", "1", Loc)));
    QCOMPARE(library.loadFile(good), 1);
    QCOMPARE(library.loadFile(good), 1); // once, not twice
    library.search({});
    QCOMPARE(library.tableCount(), 1);
    // Neither a folder nor a FIFO blocks or counts as a library; a failed load keeps the
    // songs there were.
    QCOMPARE(library.loadFile(m_dir.path()), 0);
    QVERIFY(library.lastLoadFailed());
    QCOMPARE(library.lastLoadError(), QString("not a regular file"));
    const QString fifo = m_dir.filePath("fifo.xml");
    QCOMPARE(mkfifo(QFile::encodeName(fifo).constData(), 0600), 0);
    QCOMPARE(library.loadFile(fifo), 0);
    QCOMPARE(library.loadFile(m_dir.filePath("missing.xml")), 0);
    QCOMPARE(library.lastLoadError(), QString("No such file or directory"));
    QCOMPARE(library.count(), 1);
    library.search({});
    QCOMPARE(library.tableCount(), 1);
    const QString empty = writeFile(m_dir, "empty.xml", "");
    QCOMPARE(library.loadFile(empty), 0); // read, and holds no songs
    QVERIFY(!library.lastLoadFailed());
    QCOMPARE(library.count(), 0);
}

// A mapped file that is cut underneath reads on without a crash: what is gone reads as
// zeros, and the mapping says the file changed. An untouched file did not.
void TestITunesLibrary::fileCutWhileMapped() {
    const QByteArray bytes(64 * 4096, 'x');
    const QString path = writeFile(m_dir, "cut.bin", bytes);
    {
        const MappedFile untouched(path);
        QVERIFY(untouched.readable());
        QCOMPARE(untouched.bytes().size(), std::size_t(bytes.size()));
        QVERIFY(!untouched.changed());
    }
    const MappedFile file(path);
    QCOMPARE(::truncate(QFile::encodeName(path).constData(), 10 * 4096), 0);
    std::size_t xs = 0, zeros = 0;
    for (char c : file.bytes())
        (c == 'x' ? xs : zeros) += c == 'x' || c == 0;
    QCOMPARE(xs, std::size_t(10 * 4096));
    QCOMPARE(zeros, std::size_t(54 * 4096));
    QVERIFY(file.changed());

    writeFile(m_dir, "cut.bin", bytes); // rewritten in place, same size
    const MappedFile rewritten(path);
    QFile same(path);
    QVERIFY(same.open(QIODevice::ReadWrite));
    QTest::qWait(20); // a later modification time
    same.write("y");
    same.close();
    QVERIFY(rewritten.changed());
}

// The library file rewritten in place over and over while the jukebox reads it: every load
// gives the old songs, the new songs, a reported failure, or the file as it stood cut short
// between the writer's truncation and its write; never a crash, never a mix of both.
void TestITunesLibrary::fileRewrittenDuringLoads() {
    QByteArray first, second;
    for (int i = 0; i < 3000; ++i)
        first += trackXml(i, "Old " + QByteArray::number(i), "A", "B", "1", Loc);
    for (int i = 0; i < 1000; ++i)
        second += trackXml(i, "New " + QByteArray::number(i), "A", "B", "1", Loc);
    first = libraryXml(first);
    second = libraryXml(second);
    const QString path = writeFile(m_dir, "rewritten.xml", first);
    std::atomic<bool> done{false};
    std::thread writer([&] {
        for (int i = 0; !done; ++i) {
            const QByteArray& bytes = i % 2 ? first : second;
            QFile file(path);
            if (file.open(QIODevice::WriteOnly | QIODevice::Truncate)) // as cp does
                file.write(bytes);
        }
    });
    ITunesLibrary library;
    int failed = 0;
    for (int i = 0; i < 40; ++i) {
        const int count = library.loadFile(path);
        failed += library.lastLoadFailed();
        QVERIFY2(count == 3000 || count == 1000 || library.lastLoadFailed() ||
                     library.lastLoadEndedEarly() || count == 0,
                 qPrintable(QString::number(count)));
        if (!library.lastLoadFailed() && count > 0) {
            const QString prefix = library.songs().front()->name().left(3);
            for (const SongPtr& song : library.songs())
                QVERIFY(song->name().startsWith(prefix)); // never a mix of both
        }
    }
    done = true;
    writer.join();
    qInfo("%d of 40 loads saw the file change", failed);
}

void TestITunesLibrary::volumePrefix_data() {
    QTest::addColumn<QString>("file");
    QTest::addColumn<QString>("prefix");
    QTest::newRow("volume") << "/Volumes/My Disk/iTunes/lib.xml"
                            << "file://localhost/Volumes/My%20Disk/";
    QTest::newRow("non-ascii volume") << "/Volumes/Müsik/lib.xml"
                                      << "file://localhost/Volumes/M%C3%BCsik/";
    QTest::newRow("startup disk") << "/Users/a/Music/lib.xml"
                                  << "";
    QTest::newRow("three components") << "/Volumes/lib.xml"
                                      << "";
    QTest::newRow("relative") << "Volumes/Disk/lib.xml"
                              << "";
}

void TestITunesLibrary::volumePrefix() {
    QFETCH(QString, file);
    QTEST(LibraryLoader::volumePrefix(file), "prefix");
}

namespace {
QByteArray sortFixture() {
    return libraryXml(trackXml(1, "Yellow", "coldplay", "Parachutes", "1", Loc) +
                      trackXml(2, "Clocks", "Coldplay", "A Rush", "2", Loc) +
                      trackXml(3, "Blue", "ABBA", "Gold", "3", Loc) +
                      trackXml(4, "Blue", "Zappa", "Hot Rats", "4", Loc) +
                      trackXml(5, "Love Me Do", "Beatles", "Please", "5", Loc));
}
} // namespace

void TestITunesLibrary::searchAndFind() {
    ITunesLibrary library;
    library.loadFile(writeFile(m_dir, "sort.xml", sortFixture()));
    library.search({});
    QCOMPARE(names(library.tableContents()),
             (QStringList{"Blue", "Love Me Do", "Clocks", "Yellow", "Blue"}));
    library.search({"COLD"});
    QCOMPARE(names(library.tableContents()), (QStringList{"Clocks", "Yellow"}));
    library.search({"blue", "zap"});
    QCOMPARE(names(library.tableContents()), QStringList{"Blue"});
    library.search({"blue", "nothing"});
    QCOMPARE(library.tableCount(), 0);
    library.search({""});
    QCOMPARE(library.tableCount(), 0);
    QCOMPARE(names(library.findSongs({"blue", "cold"}, true)),
             (QStringList{"Yellow", "Clocks", "Blue", "Blue"}));
    QCOMPARE(names(library.findSongs({"blue", "abba"}, false)), QStringList{"Blue"});
    QVERIFY(library.findSongs({}, true).empty());
    QVERIFY(library.findSongs({}, false).empty());
    // A term is never found across two fields: "yellowcoldplay" runs name into artist.
    for (const QStringList& terms :
         {QStringList{"yellowcoldplay"}, QStringList{"wcold"}, QStringList{"playparachutes"},
          QStringList{QString("yellow") + QChar(0) + "cold"}}) {
        library.search(terms);
        QCOMPARE(library.tableCount(), 0);
        QVERIFY(library.findSongs(terms, false).empty());
    }
    library.search({"low", "coldp", "chutes"});
    QCOMPARE(names(library.tableContents()), QStringList{"Yellow"});
}

void TestITunesLibrary::headerClicksSortAndMoveIndicator() {
    ITunesLibrary library;
    library.loadFile(writeFile(m_dir, "sort.xml", sortFixture()));
    library.search({});
    QCOMPARE(library.lastClickedTableColumn(), -1);

    // The artist column (the start key) first: reversed, with the ascending indicator.
    library.sortByColumn(1);
    QCOMPARE(library.sortKey(), QString("artist"));
    QVERIFY(library.reversedSort());
    QCOMPARE(names(library.tableContents()),
             (QStringList{"Blue", "Clocks", "Yellow", "Love Me Do", "Blue"}));
    QCOMPARE(library.lastClickedTableColumn(), 1);
    QCOMPARE(library.indicatorOrder(), Qt::AscendingOrder);

    // Then the name column: keeps the reversed direction, the indicator moves.
    library.sortByColumn(0);
    QCOMPARE(library.sortKey(), QString("name"));
    QVERIFY(library.reversedSort());
    QVERIFY(library.reversedSort());
    QCOMPARE(names(library.tableContents()),
             (QStringList{"Yellow", "Love Me Do", "Clocks", "Blue", "Blue"}));
    QCOMPARE(library.tableContents()[3]->artist(), QString("ABBA")); // ties stay ascending
    QCOMPARE(library.lastClickedTableColumn(), 0);

    // Again: normal order, shown by the descending indicator.
    library.sortByColumn(0);
    QVERIFY(!library.reversedSort());
    QCOMPARE(library.indicatorOrder(), Qt::DescendingOrder);
    QCOMPARE(names(library.tableContents()),
             (QStringList{"Blue", "Blue", "Clocks", "Love Me Do", "Yellow"}));
    // A search keeps the chosen order.
    library.search({"l"});
    QCOMPARE(names(library.tableContents()),
             (QStringList{"Blue", "Blue", "Clocks", "Love Me Do", "Yellow"}));
    library.sortByColumn(2);
    QCOMPARE(names(library.tableContents()),
             (QStringList{"Clocks", "Blue", "Blue", "Yellow", "Love Me Do"}));

    QVERIFY_THROWS_EXCEPTION(CheckFailure, library.setSortOrder("year"));
    QCOMPARE(library.sortKey(), QString("album"));
}

// A row's song is the one the table shows there, in the current order and search.
void TestITunesLibrary::songAtRow() {
    ITunesLibrary library;
    library.loadFile(writeFile(m_dir, "sort.xml", sortFixture()));
    library.search({});
    QCOMPARE(library.songAt(2)->name(), library.index(2, 0).data().toString());
    library.setSortOrder("name");
    library.search({"zappa"});
    QCOMPARE(library.songAt(0)->name(), library.index(0, 0).data().toString());
    for (const int row : {-1, library.tableCount()})
        QVERIFY(!library.songAt(row));
}

void TestITunesLibrary::cellsAndModel() {
    ITunesLibrary library;
    QAbstractItemModelTester tester(&library,
                                    QAbstractItemModelTester::FailureReportingMode::QtTest);
    library.loadFile(writeFile(m_dir, "sort.xml", sortFixture()));
    library.search({});
    library.setSortOrder("album");
    QCOMPARE(library.rowCount(), 5);
    QCOMPARE(library.columnCount(), 4);
    QCOMPARE(library.data(library.index(0, 0)).toString(), QString("Clocks"));
    QCOMPARE(library.data(library.index(0, 1)).toString(), QString("Coldplay"));
    QCOMPARE(library.data(library.index(0, 2)).toString(), QString("A Rush"));
    QCOMPARE(library.headerData(3, Qt::Horizontal).toString(), QString("Time"));
    QCOMPARE(library.data(library.index(0, 3)).toString(), QString("0:00"));
    QVERIFY(!library.sortByColumn(3)); // lengths sort nothing
    QCOMPARE(library.data(library.index(0, 0)).toString(), QString("Clocks"));
    QCOMPARE(library.headerData(1, Qt::Horizontal, Qt::UserRole).toString(), QString("artist"));
    QVERIFY(!(library.flags(library.index(0, 0)) & Qt::ItemIsEditable));
    QSignalSpy resets(&library, &QAbstractItemModel::modelReset);
    library.search({"blue"});
    QCOMPARE(resets.count(), 1);
}

// A large library is searched on a worker thread: the call returns before the songs are found,
// only the last search's songs are shown, a load drops what a search found among the songs
// before, and a search running while the order changes shows its songs in the new order.
void TestITunesLibrary::largeLibrarySearchesInBackground() {
    QByteArray tracks;
    constexpr int Songs = 30000;
    for (int i = 0; i < Songs; ++i)
        tracks += songXml(i + 1, "Song " + QByteArray::number(i), i % 3 ? "Band" : "Choir", 1000);
    ITunesLibrary library;
    QCOMPARE(library.loadBytes(libraryXml(tracks).toStdString()), Songs);
    const int indexesBefore = ITunesLibrary::indexesMade();
    library.search({});
    QSignalSpy searched(&library, &ITunesLibrary::searched);
    library.searchInBackground({"choir"});
    QCOMPARE(library.tableCount(), Songs);     // not yet
    library.searchInBackground({"song 2999"}); // a guest types on
    QVERIFY(searched.wait(5000));
    QCOMPARE(library.tableCount(), 11); // "Song 2999" and "Song 29990" to "Song 29999"
    QVERIFY(backgroundSettles());
    QCOMPARE(searched.count(), 1); // the first search's songs never showed

    library.searchInBackground({"choir"});
    library.sortByColumn(0); // by name, backwards, while it runs
    library.sortByColumn(0);
    QTRY_COMPARE(searched.count(), 2);
    QCOMPARE(ITunesLibrary::indexesMade() - indexesBefore, 1); // one for every sort and search
    QCOMPARE(library.tableCount(), Songs / 3);
    QCOMPARE(library.sortKey(), QString("name"));
    QVERIFY(library.reversedSort());
    const std::vector<SongPtr>& shown = library.tableContents();
    for (std::size_t row = 1; row < shown.size(); ++row)
        QVERIFY(collated(*shown[row - 1], *shown[row], library) <= 0);

    // A guest's burst: every header clicked back and forth and a word typed, faster than the
    // worker: one index for the library, and only the last result is shown, in its order.
    const int indexes = ITunesLibrary::indexesMade();
    const int shownBefore = int(searched.count());
    for (int round = 0; round < 4; ++round) {
        for (const int column : {0, 0, 1, 1, 2, 2, 0})
            library.sortByColumn(column);
        for (const char* typed : {"s", "so", "son", "song", "song 1"})
            library.searchInBackground({typed});
    }
    QTRY_COMPARE(searched.count(), shownBefore + 1);
    QCOMPARE(ITunesLibrary::indexesMade(), indexes); // this library's, made before, kept
    QCOMPARE(library.tableCount(), 11111);           // "Song 1", "Song 1x" … "Song 1xxxx"
    QCOMPARE(library.sortKey(), QString("name"));
    for (std::size_t row = 1; row < library.tableContents().size(); ++row)
        QVERIFY(collated(*library.tableContents()[row - 1], *library.tableContents()[row],
                         library) <= 0);

    library.searchInBackground({"band"});
    QCOMPARE(library.loadBytes(libraryXml(songXml(1, "Alone", "Band", 1000)).toStdString()), 1);
    QVERIFY(backgroundSettles());
    QCOMPARE(searched.count(), 3); // the old songs' search shows nothing
    library.searchInBackground({"band"});
    QCOMPARE(searched.count(), 4); // a small library is searched at once
    QCOMPARE(library.tableCount(), 1);
}

// The table's order, made from collation ranks once per load, is the collation's order for each
// column both ways, with names that differ only in letter case, accents, prefixes and ties on
// the first key.
void TestITunesLibrary::everyOrderFollowsTheSongsComparisons() {
    const QList<QByteArray> words = {
        "abba", "ABBA", "Abbas", "\xc3\x89t\xc3\xa9", "\xc3\xa9t\xc3\xa9", "ete", "Zappa", "z", ""};
    QByteArray tracks;
    int id = 0;
    for (const QByteArray& name : words)
        for (const QByteArray& artist : words)
            for (const QByteArray& album : {words[0], words[3], words[6]})
                tracks += trackXml(++id, name.isEmpty() ? "x" : name,
                                   artist.isEmpty() ? "y" : artist, album, "1", Loc);
    ITunesLibrary library;
    QCOMPARE(library.loadBytes(libraryXml(tracks).toStdString()), id);
    library.search({});
    for (const int column : {0, 0, 1, 1, 2, 2}) {
        library.sortByColumn(column);
        const std::vector<SongPtr>& shown = library.tableContents();
        QCOMPARE(int(shown.size()), id);
        for (std::size_t row = 1; row < shown.size(); ++row)
            QVERIFY2(collated(*shown[row - 1], *shown[row], library) <= 0,
                     qPrintable(QString("column %1, row %2").arg(column).arg(row)));
    }
}

void TestITunesLibrary::sortsAsPeopleRead_data() {
    QTest::addColumn<QString>("locale");
    QTest::addColumn<QStringList>("names"); // in the order the name column shows them
    QTest::newRow("accents sort with their letters")
        << "pt_BR" << QStringList{"À sua maneira", "Ébano", "Que país é esse?"};
    QTest::newRow("case ignored") << "pt_BR" << QStringList{"César Menotti", "CPM 22"};
    QTest::newRow("numbers by value")
        << "en_US" << QStringList{"Track 2", "Track 10", "track 11", "Track 100"};
    QTest::newRow("no locale: English rules") << "C" << QStringList{"Äpfel", "apple", "Banana"};
    QTest::newRow("Swedish: Ä after Z") << "sv_SE" << QStringList{"Banan", "Zebra", "Äpple"};
}

// Columns sort by the user's locale, case ignored, numbers by value, whatever the table's
// size (a small one at once, a large one on a worker).
void TestITunesLibrary::sortsAsPeopleRead() {
    QFETCH(QString, locale);
    QFETCH(QStringList, names);
    const QLocale before;
    QLocale::setDefault(QLocale(locale));
    for (const int copies : {1, int(ITunesLibrary::AtOnce / names.size()) + 1}) {
        QByteArray tracks;
        int id = 0;
        for (int copy = 0; copy < copies; ++copy)
            for (auto name = names.rbegin(); name != names.rend(); ++name)
                tracks += trackXml(++id, name->toUtf8(), "A", "B", "1", Loc);
        ITunesLibrary library;
        QCOMPARE(library.loadBytes(libraryXml(tracks).toStdString()), id);
        QSignalSpy searched(&library, &ITunesLibrary::searched);
        library.setSortOrder("name"); // ascending
        library.searchInBackground({});
        QVERIFY(searched.count() > 0 || searched.wait(30000));
        QStringList shown;
        for (const SongPtr& song : library.tableContents())
            if (!shown.contains(song->name()))
                shown << song->name();
        QCOMPARE(shown, names);
    }
    QLocale::setDefault(before);
}

JW_TEST_MAIN(TestITunesLibrary)
#include "tst_ITunesLibrary.moc"
