#include "TestSupport.h"
#include "library/JWAssert.h"
#include "library/Song.h"

class TestSong : public QObject {
    Q_OBJECT
private slots:
    void comparisons_data();
    void comparisons();
    void match_data();
    void match();
    void replacePrefix_data();
    void replacePrefix();
};

namespace {
Song song(const QString& fields) {
    const QStringList f = fields.split('|');
    return Song(f[0], f[1], f[2], "file://localhost/x.mp3", 1000);
}
} // namespace

void TestSong::comparisons_data() {
    QTest::addColumn<QString>("a"); // name|artist|album
    QTest::addColumn<QString>("b");
    // Expected results of compareName, compareArtist, compareAlbum and their reverse forms.
    QTest::addColumn<QList<int>>("expected");
    QTest::newRow("equal ignoring case") << "Song|Band|LP"
                                         << "song|BAND|lp" << QList{0, 0, 0, 0, 0, 0};
    QTest::newRow("names differ") << "A|Z|Z"
                                  << "B|A|A" << QList{-1, 1, 1, 1, -1, -1};
    QTest::newRow("same name by artist") << "A|Me|X"
                                         << "a|You|X" << QList{-1, -1, -1, -1, 1, -1};
    QTest::newRow("same name, artist: album") << "N|Ar|B"
                                              << "N|Ar|a" << QList{1, 1, 1, 1, 1, -1};
    QTest::newRow("artist then album then name") << "b|Ar|Al"
                                                 << "a|Ar|Al" << QList{1, 1, 1, -1, 1, 1};
    QTest::newRow("case is no tie-breaker") << "abc|x|y"
                                            << "ABD|x|y" << QList{-1, -1, -1, 1, -1, -1};
}

void TestSong::comparisons() {
    QFETCH(QString, a);
    QFETCH(QString, b);
    QFETCH(QList<int>, expected);
    const Song x = song(a), y = song(b);
    const QList<int> got{x.compareName(&y),          x.compareArtist(&y),
                         x.compareAlbum(&y),         x.reverseCompareName(&y),
                         x.reverseCompareArtist(&y), x.reverseCompareAlbum(&y)};
    QCOMPARE(got, expected);
    QVERIFY_THROWS_EXCEPTION(JWAssertion, x.compareName(nullptr));
}

void TestSong::match_data() {
    QTest::addColumn<QStringList>("terms");
    QTest::addColumn<bool>("all");
    QTest::addColumn<bool>("any");
    QTest::newRow("no terms") << QStringList{} << false << false;
    QTest::newRow("case ignored") << QStringList{"LOVE", "me"} << true << true;
    QTest::newRow("across fields") << QStringList{"vem"} << true << true;
    QTest::newRow("one missing") << QStringList{"love", "jazz"} << false << true;
    QTest::newRow("none found") << QStringList{"jazz", "blues"} << false << false;
    QTest::newRow("empty term") << QStringList{"love", ""} << false << true;
    QTest::newRow("only empty term") << QStringList{""} << false << false;
    QTest::newRow("non-ascii case") << QStringList{"ÉTÉ"} << true << true;
}

void TestSong::match() {
    QFETCH(QStringList, terms);
    const Song s("Love", "Me", "Été", "file://localhost/a.mp3", 1);
    const QStringList folded = Song::foldTerms(terms);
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

JW_TEST_MAIN(TestSong)
#include "tst_Song.moc"
