#include "TestSupport.h"
#include "library/ITunesLibrary.h"
#include "library/JWAssert.h"

#include <QAbstractItemModelTester>
#include <QHeaderView>
#include <QSignalSpy>
#include <QTableView>

#include <sys/stat.h>

namespace {
class RecordingDelegate : public LibraryDelegate {
public:
    QList<bool> calls;
    void didChangeSelection(bool selected) override { calls.append(selected); }
};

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
} // namespace

class TestITunesLibrary : public QObject {
    Q_OBJECT
private slots:
    void reader_data();
    void reader();
    void badFiles_data();
    void badFiles();
    void loadReplacesSongs();
    void volumePrefix_data();
    void volumePrefix();
    void searchAndFind();
    void headerClicksSortAndMoveIndicator();
    void selection();
    void cellsAndModel();

private:
    QTemporaryDir m_dir;
    RecordingDelegate m_delegate;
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
    QTest::newRow("signed time") << trackXml(1, "Love", "Me", "Hits", "-5", Loc)
                                 << QStringList{"Love|Me|Hits|-5|" + l};
    QTest::newRow("huge time") << trackXml(1, "Love", "Me", "Hits", "99999999999", Loc)
                               << QStringList{"Love|Me|Hits|2147483647|" + l};
    QTest::newRow("escapes") << trackXml(1, "R &#38; B &amp; &#60;", "A&#38;B", "", "1",
                                         "file://localhost/R%20&#38;%20B.mp3")
                             << QStringList{
                                    "R & B &amp; &#60;|A&B||1|file://localhost/R%20&%20B.mp3"};
    QTest::newRow("white space at start dropped, at end kept")
        << trackXml(1, "\n   Love  ", "Me", "Hits", "1", Loc)
        << QStringList{"Love  |Me|Hits|1|" + l};
    QTest::newRow("markers in other case")
        << QByteArray("<key>Track ID</key><integer>1</integer><KEY>name</KEY><STRING>Love</string>"
                      "<key>artist</key><string>Me</STRING><key>TOTAL TIME</key><integer>5"
                      "</integer><key>location</key><string>x</string></dict>")
        << QStringList{"Love|Me||5|x"};
    QTest::newRow("blank inside a marker")
        << QByteArray("<key>Track ID</key><integer>1</integer><key>Name</key> <string>Love"
                      "</string><key>Artist</key><string>Me</string><key>Total Time</key>"
                      "<integer>5</integer><key>Location</key><string>x</string></dict>")
        << QStringList{};
    QTest::newRow("location before name")
        << QByteArray("<key>Track ID</key><key>Location</key><string>x</string><key>Name</key>"
                      "<string>N</string><key>Artist</key><string>A</string><key>Total Time</key>"
                      "<integer>5</integer></dict>")
        << QStringList{};
    QTest::newRow("album after time")
        << QByteArray("<key>Track ID</key><key>Name</key><string>N</string><key>Artist</key>"
                      "<string>A</string><key>Total Time</key><integer>5</integer><key>Album"
                      "</key><string>B</string><key>Location</key><string>x</string></dict>")
        << QStringList{};
    QTest::newRow("nested dict ends the track")
        << QByteArray("<key>Track ID</key><key>Name</key><string>N</string><key>Artist</key>"
                      "<string>A</string><key>Total Time</key><integer>5</integer><key>Extra"
                      "</key><dict><key>k</key></dict><key>Location</key><string>x</string></dict>")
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
    ITunesLibrary library(&m_delegate);
    const QString path = writeFile(m_dir, "reader.xml", libraryXml(tracks));
    QFETCH(QStringList, songs);
    QCOMPARE(library.loadWithFilename(path), songs.size());
    QCOMPARE(describeAll(library.songs()), songs);
    QCOMPARE(library.count(), songs.size());
    QVERIFY(!library.lastLoadFailed());
}

void TestITunesLibrary::badFiles_data() {
    QTest::addColumn<QByteArray>("bytes"); // null: do not create the file
    QTest::addColumn<int>("songs");
    QTest::addColumn<bool>("failed");
    const QByteArray good =
        libraryXml(trackXml(1, "A", "B", "C", "1", Loc) + trackXml(2, "D", "E", "F", "2", Loc));
    QTest::newRow("missing") << QByteArray() << 0 << true;
    QTest::newRow("empty") << QByteArray("") << 0 << false;
    QTest::newRow("invalid UTF-8 in the playlists") << good + "\xff" << 0 << true;
    QTest::newRow("overlong UTF-8") << good + "\xc0\xaf" << 0 << true;
    QTest::newRow("UTF-16 surrogate") << good + "\xed\xa0\x80" << 0 << true;
    QTest::newRow("binary") << QByteArray("\x00\x01\x02\xfe\xff\x80", 6) << 0 << true;
    QTest::newRow("truncated in the second track")
        << good.left(good.indexOf("<key>Name</key><string>D")) << 1 << false;
    QTest::newRow("starts with a track marker")
        << QByteArray("  <key>Track ID</key><key>Name</key><string>N</string><key>Artist</key>"
                      "<string>A</string><key>Total Time</key><integer>5</integer>"
                      "<key>Location</key><string>x</string></dict>")
        << 0 << false;
    QTest::newRow("NUL bytes are text") << QByteArray("\0\0", 2) + good << 2 << false;
}

void TestITunesLibrary::badFiles() {
    QFETCH(QByteArray, bytes);
    const QString path =
        bytes.isNull() ? m_dir.filePath("missing.xml") : writeFile(m_dir, "bad.xml", bytes);
    ITunesLibrary library(&m_delegate);
    QTEST(library.loadWithFilename(path), "songs");
    QTEST(library.lastLoadFailed(), "failed");
}

void TestITunesLibrary::loadReplacesSongs() {
    ITunesLibrary library(&m_delegate);
    QVERIFY_THROWS_EXCEPTION(JWAssertion, library.count());
    const QString good =
        writeFile(m_dir, "good.xml", libraryXml(trackXml(1, "A", "B", "C", "1", Loc)));
    QCOMPARE(library.loadWithFilename(good), 1);
    QCOMPARE(library.loadWithFilename(good), 1); // once, not twice
    library.search({});
    QCOMPARE(library.tableCount(), 1);
    // Neither a folder nor a FIFO blocks or counts as a library.
    QCOMPARE(library.loadWithFilename(m_dir.path()), 0);
    const QString fifo = m_dir.filePath("fifo.xml");
    QCOMPARE(mkfifo(QFile::encodeName(fifo).constData(), 0600), 0);
    QCOMPARE(library.loadWithFilename(fifo), 0);
    QCOMPARE(library.count(), 0);
    QCOMPARE(library.tableCount(), 1); // until the next search
    library.search({});
    QCOMPARE(library.tableCount(), 0);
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
    QTEST(ITunesLibrary::volumePrefix(file), "prefix");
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
    ITunesLibrary library(&m_delegate);
    library.loadWithFilename(writeFile(m_dir, "sort.xml", sortFixture()));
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
}

void TestITunesLibrary::headerClicksSortAndMoveIndicator() {
    ITunesLibrary library(&m_delegate);
    library.loadWithFilename(writeFile(m_dir, "sort.xml", sortFixture()));
    QTableView table;
    table.setModel(&library);
    QHeaderView* header = table.horizontalHeader();
    header->setSortIndicatorShown(false);
    library.search({});
    QCOMPARE(library.lastClickedTableColumn(), -1);

    // The artist column (the start key) first: reversed, with the ascending indicator.
    library.tableViewDidClickTableColumn(&table, 1);
    QCOMPARE(library.sortKey(), QString("artist"));
    QVERIFY(library.reversedSort());
    QCOMPARE(names(library.tableContents()),
             (QStringList{"Blue", "Clocks", "Yellow", "Love Me Do", "Blue"}));
    QCOMPARE(header->sortIndicatorSection(), 1);
    QCOMPARE(header->sortIndicatorOrder(), Qt::AscendingOrder);

    // Then the name column: keeps the reversed direction, the indicator moves.
    library.tableViewDidClickTableColumn(&table, 0);
    QCOMPARE(library.sortKey(), QString("name"));
    QVERIFY(library.reversedSort());
    QCOMPARE(names(library.tableContents()),
             (QStringList{"Yellow", "Love Me Do", "Clocks", "Blue", "Blue"}));
    QCOMPARE(library.tableContents()[3]->artist(), QString("ABBA")); // ties stay ascending
    QCOMPARE(header->sortIndicatorSection(), 0);
    QCOMPARE(library.lastClickedTableColumn(), 0);

    // Again: normal order, shown by the descending indicator.
    library.tableViewDidClickTableColumn(&table, 0);
    QVERIFY(!library.reversedSort());
    QCOMPARE(header->sortIndicatorOrder(), Qt::DescendingOrder);
    QCOMPARE(names(library.tableContents()),
             (QStringList{"Blue", "Blue", "Clocks", "Love Me Do", "Yellow"}));
    // A search keeps the chosen order.
    library.search({"l"});
    QCOMPARE(names(library.tableContents()),
             (QStringList{"Blue", "Blue", "Clocks", "Love Me Do", "Yellow"}));
    library.tableViewDidClickTableColumn(&table, 2);
    QCOMPARE(names(library.tableContents()),
             (QStringList{"Clocks", "Blue", "Blue", "Yellow", "Love Me Do"}));

    QVERIFY_THROWS_EXCEPTION(JWAssertion, library.setSortOrder("year"));
    QCOMPARE(library.sortKey(), QString("album"));
}

void TestITunesLibrary::selection() {
    RecordingDelegate delegate;
    ITunesLibrary library(&delegate);
    library.loadWithFilename(writeFile(m_dir, "sort.xml", sortFixture()));
    QTableView table;
    table.setModel(&library);
    table.setSelectionBehavior(QAbstractItemView::SelectRows);
    table.setSelectionMode(QAbstractItemView::SingleSelection);
    library.search({});

    table.selectRow(2);
    library.tableViewSelectionDidChange(&table);
    QCOMPARE(delegate.calls, QList<bool>{true});
    QCOMPARE(library.selectedSong()->name(), QString("Clocks"));
    // Re-sorting and searching leave the selected song alone.
    library.setSortOrder("name");
    library.search({"zappa"});
    QCOMPARE(library.selectedSong()->name(), QString("Clocks"));

    table.clearSelection();
    library.tableViewSelectionDidChange(&table);
    QCOMPARE(delegate.calls, (QList<bool>{true, false}));
    QVERIFY(!library.selectedSong());
    QVERIFY_THROWS_EXCEPTION(JWAssertion, library.tableViewSelectionDidChange(nullptr));
}

void TestITunesLibrary::cellsAndModel() {
    ITunesLibrary library(&m_delegate);
    QAbstractItemModelTester tester(&library,
                                    QAbstractItemModelTester::FailureReportingMode::QtTest);
    library.loadWithFilename(writeFile(m_dir, "sort.xml", sortFixture()));
    library.search({});
    library.setSortOrder("album");
    QCOMPARE(library.rowCount(), 5);
    QCOMPARE(library.columnCount(), 3);
    QCOMPARE(library.data(library.index(0, 0)).toString(), QString("Clocks"));
    QCOMPARE(library.data(library.index(0, 1)).toString(), QString("Coldplay"));
    QCOMPARE(library.data(library.index(0, 2)).toString(), QString("A Rush"));
    QCOMPARE(library.headerData(1, Qt::Horizontal, Qt::UserRole).toString(), QString("artist"));
    QVERIFY(!(library.flags(library.index(0, 0)) & Qt::ItemIsEditable));
    QSignalSpy resets(&library, &QAbstractItemModel::modelReset);
    library.search({"blue"});
    QCOMPARE(resets.count(), 1);
}

JW_TEST_MAIN(TestITunesLibrary)
#include "tst_ITunesLibrary.moc"
