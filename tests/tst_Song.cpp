/*
 * Checks Song's ordering, term matching and path prefix replacement, and how SongLocation turns a
 * file URL into a local path. The rows are compared with exact results, so the tie-breaking order
 * and the empty string for a refused location are fixed here. Comparing and matching ignore case,
 * while replacing a prefix does not.
 */
#include "TestSupport.h"
#include "library/Song.h"
#include "library/SongLocation.h"
#include "util/Check.h"

class TestSong : public QObject {
    Q_OBJECT
private slots:
    void comparisons_data();
    void comparisons();
    void match_data();
    void match();
    void replacePrefix_data();
    void replacePrefix();
    void localFile_data();
    void localFile();
};

namespace {
// Needs two bars in the text, since three parts are read by index. Path and duration are the same
// for all songs made here, so they cannot decide a comparison.
Song song(const QString& fields) {
    const QStringList f = fields.split('|');
    return Song(f[0], f[1], f[2], "file://localhost/x.mp3", 1000);
}
} // namespace

void TestSong::comparisons_data() {
    QTest::addColumn<QString>("a"); // name|artist|album
    QTest::addColumn<QString>("b");
    // Expected results by name, artist and album, ascending, then the same descending.
    QTest::addColumn<QList<int>>("expected");
    QTest::newRow("equal ignoring case") << "Song|Band|LP"
                                         << "song|BAND|lp" << QList{0, 0, 0, 0, 0, 0};
    // All three fields differ, so no tie-breaker is used and descending is the plain negation of
    // ascending.
    QTest::newRow("names differ") << "A|Z|Z"
                                  << "B|A|A" << QList{-1, 1, 1, 1, -1, -1};
    // The names tie, so Me before You decides. That tie-breaker stays ascending in a descending
    // sort: only the sorted column itself is reversed, hence the single 1, for artist.
    QTest::newRow("same name by artist") << "A|Me|X"
                                         << "a|You|X" << QList{-1, -1, -1, -1, 1, -1};
    // Name and artist both tie, so by name or artist the album decides, B after a, in either
    // direction. Only the descending sort by album turns it to -1.
    QTest::newRow("same name, artist: album") << "N|Ar|B"
                                              << "N|Ar|a" << QList{1, 1, 1, 1, 1, -1};
    QTest::newRow("artist then album then name") << "b|Ar|Al"
                                                 << "a|Ar|Al" << QList{1, 1, 1, -1, 1, 1};
    // Compared by character code, "ABD" would come before "abc"; with case ignored, c before d
    // decides.
    QTest::newRow("case is no tie-breaker") << "abc|x|y"
                                            << "ABD|x|y" << QList{-1, -1, -1, 1, -1, -1};
}

void TestSong::comparisons() {
    QFETCH(QString, a);
    QFETCH(QString, b);
    QFETCH(QList<int>, expected);
    const Song x = song(a), y = song(b);
    QList<int> got;
    // The order of these loops gives the layout of the expected list: three columns ascending,
    // then the same three descending.
    for (const Qt::SortOrder order : {Qt::AscendingOrder, Qt::DescendingOrder})
        for (const Song::SortColumn column :
             {Song::SortColumn::Name, Song::SortColumn::Artist, Song::SortColumn::Album})
            got << x.compare(&y, column, order);
    QCOMPARE(got, expected);
    QVERIFY_THROWS_EXCEPTION(CheckFailure, x.compare(nullptr, Song::SortColumn::Name));
}

void TestSong::match_data() {
    QTest::addColumn<QStringList>("terms");
    QTest::addColumn<bool>("all");
    QTest::addColumn<bool>("any");
    // No terms match nothing, even when all are asked for, where a plain loop over an empty list
    // would end in true.
    QTest::newRow("no terms") << QStringList{} << false << false;
    QTest::newRow("case ignored") << QStringList{"LOVE", "me"} << true << true;
    // "vem" would be found if "Love" and "Me" were simply joined before the search.
    QTest::newRow("never across fields") << QStringList{"vem"} << false << false;
    QTest::newRow("one missing") << QStringList{"love", "jazz"} << false << true;
    QTest::newRow("none found") << QStringList{"jazz", "blues"} << false << false;
    // An empty term is never found, although an empty string is contained in any text. It
    // therefore spoils "all" but leaves "any" to the other term.
    QTest::newRow("empty term") << QStringList{"love", ""} << false << true;
    QTest::newRow("only empty term") << QStringList{""} << false << false;
    QTest::newRow("non-ascii case") << QStringList{"ÉTÉ"} << true << true;
}

void TestSong::match() {
    QFETCH(QStringList, terms);
    const Song s("Love", "Me", "Été", "file://localhost/a.mp3", 1);
    // The terms are folded once, before matching, and match takes the folded form. Its second
    // argument chooses: false wants every term, true is content with one.
    const QByteArrayList folded = Song::foldTerms(terms);
    QTEST(s.match(folded, false), "all");
    QTEST(s.match(folded, true), "any");
}

void TestSong::replacePrefix_data() {
    QTest::addColumn<QString>("path");
    QTest::addColumn<QString>("result");
    const QString root = "file://localhost/Volumes/My%20Disk/";
    QTest::newRow("re-rooted") << "file://localhost/Users/a/b.mp3" << root + "Users/a/b.mp3";
    QTest::newRow("other scheme") << "http://example.org/b.mp3"
                                  << "http://example.org/b.mp3";
    // Shorter than the prefix, though it begins the same way: it must be left whole.
    QTest::newRow("shorter") << "file://local"
                             << "file://local";
    QTest::newRow("case counts") << "FILE://localhost/a.mp3"
                                 << "FILE://localhost/a.mp3";
}

void TestSong::replacePrefix() {
    QFETCH(QString, path);
    Song s("n", "a", "", path, 1);
    s.replacePrefix("file://localhost/", "file://localhost/Volumes/My%20Disk/");
    QTEST(s.path(), "result");
}

void TestSong::localFile_data() {
    QTest::addColumn<QString>("location");
    QTest::addColumn<QString>("file");
    // The escapes are decoded as UTF-8: %C3%A9 is two bytes but one letter, é.
    QTest::newRow("iTunes style") << "file://localhost/Users/a/My%20Song%C3%A9.mp3"
                                  << "/Users/a/My Songé.mp3";
    QTest::newRow("no host") << "file:///tmp/a.mp3"
                             << "/tmp/a.mp3";
    // Decoded, %2F would become a separator and name b.mp3 in a folder a, a different file. The
    // location is refused with an empty result.
    QTest::newRow("escaped slash is no folder") << "file:///tmp/a%2Fb.mp3"
                                                << "";
    QTest::newRow("escaped slash as a whole name") << "file:///tmp/%2F/b.mp3"
                                                   << "";
    // Decoded, the NUL would end the path for any call that takes a C string, and good.mp3 would
    // be opened instead.
    QTest::newRow("escaped NUL cuts nothing short") << "file:///tmp/good.mp3%00.txt"
                                                    << "";
    QTest::newRow("escaped NUL alone") << "file:///tmp/%00"
                                       << "";
    // Decoding happens once: %25 becomes a percent sign, which does not start another escape.
    QTest::newRow("escaped percent") << "file:///tmp/100%25.mp3"
                                     << "/tmp/100%.mp3";
    QTest::newRow("double slash kept") << "file:///tmp//a.mp3"
                                       << "/tmp//a.mp3";
    // Only an empty host or localhost means this machine in these rows; a file on another host has
    // no local path.
    QTest::newRow("other host") << "file://server/tmp/a.mp3"
                                << "";
    QTest::newRow("web") << "http://example.org/a.mp3"
                         << "";
    QTest::newRow("relative") << "file:a.mp3"
                              << "";
    // zz are not hex digits, so the whole location is refused instead of keeping the text as it
    // stands.
    QTest::newRow("broken escape") << "file://localhost/music/odd%zz.mp3"
                                   << "";
    QTest::newRow("empty") << ""
                           << "";
}

void TestSong::localFile() {
    QFETCH(QString, location);
    QTEST(SongLocation::localFile(location), "file");
}

JW_TEST_MAIN(TestSong)
#include "tst_Song.moc"
