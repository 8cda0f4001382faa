// Library locations from a Mac or a Windows PC, found in a music folder copied to this machine.
#include "TestSupport.h"
#include "library/LocationResolver.h"
#include "util/Paths.h"

#include <fcntl.h>
#include <sys/stat.h>

#include <unistd.h>

// The tests share one small music folder, laid out once and only read afterwards, so their order
// does not matter. Tests that need links or odd file names build a folder of their own, which
// keeps their files out of the shared index.
class TestLocationResolver : public QObject {
    Q_OBJECT
private slots:
    void initTestCase();
    void resolve_data();
    void resolve();
    void pathOf_data();
    void pathOf();
    void defaultMusicFolder_data();
    void defaultMusicFolder();
    void linksStayInsideAndLoopsEnd();
    void folderThatIsNoMusicFolder();
    void namesRoundTrip_data();
    void namesRoundTrip();
    void namesThatAreNoUtf8();

private:
    QTemporaryDir m_dir;
    QString m_music; // the copied music folder
    // A file beside the music folder, not in it: the resolver must not reach it by climbing, yet
    // must find it when a location names it outright.
    QString m_outside;
};

namespace {
// Ends in a slash, so rows append a percent-encoded path below it. The resolver is never told of
// this prefix, so such locations can match by their tail alone.
const QString Mac = "file:///Users/owner/Music/Music/Media.localized/Music/";
// Given to the resolver as the library's own music folder, so what follows this prefix can be
// looked up directly below the copied folder.
const QString OldMac = "file://localhost/Users/owner/Music/iTunes/iTunes%20Media/";
} // namespace

// Qt Test runs this once, before the first row of any test. The files are empty because only their
// names and places matter.
void TestLocationResolver::initTestCase() {
    m_music = m_dir.filePath("Party Music");
    // Several files exist to collide: two end in Live/Song.mp3, two are named 01 Intro.mp3, and
    // the Twins pair differs in case alone, which takes a file system that tells case apart.
    for (const QString& file :
         {QString("Artist/Album/01 Song.m4a"), QString("Artist/Album/02 Caf\u00e9.m4a"),
          QString("Other Artist/Other Album/Track.MP3"), QString("A/Album1/01 Intro.mp3"),
          QString("B/Album2/01 Intro.mp3"), QString("C/Live/Song.mp3"), QString("D/Live/Song.mp3"),
          QString("x/01 Intro.m4a"), QString("Loose.mp3"), QString("Twins/Set/Song.mp3"),
          QString("Twins/Set/song.mp3")})
        writeFile(m_dir, "Party Music/" + file, "");
    m_outside = writeFile(m_dir, "secret.mp3", "");
}

void TestLocationResolver::resolve_data() {
    QTest::addColumn<QString>("location");
    QTest::addColumn<int>("how");
    QTest::addColumn<QString>("file"); // under the music folder; empty: none
    using How = LocationResolver::How;
    // Nothing on this machine matches the front of the path, so folders are dropped from the left
    // until Artist/Album/01 Song.m4a is left, which exists.
    QTest::newRow("Music app on a Mac")
        << Mac + "Artist/Album/01%20Song.m4a" << int(How::Tail) << "Artist/Album/01 Song.m4a";
    // Same file as above, but the known prefix is swapped for the copied folder, so the answer is
    // MusicFolder and not Tail.
    QTest::newRow("older iTunes, the library's music folder moved")
        << OldMac + "Artist/Album/01%20Song.m4a" << int(How::MusicFolder)
        << "Artist/Album/01 Song.m4a";
    // The location spells the accented letter as e plus U+0301 (bytes CC 81), the disk as the
    // single U+00E9. They match only after both are normalised.
    QTest::newRow("decomposed name (NFD) for a composed one on disk")
        << Mac + "Artist/Album/02%20Cafe%CC%81.m4a" << int(How::Tail)
        << "Artist/Album/02 Caf\u00e9.m4a";
    QTest::newRow("case differs from the disk")
        << Mac + "other%20artist/OTHER%20ALBUM/track.mp3" << int(How::Tail)
        << "Other Artist/Other Album/Track.MP3";
    QTest::newRow("Windows drive letter")
        << "file://localhost/C:/Users/owner/Music/iTunes/iTunes%20Media/Music/Artist/Album/"
           "01%20Song.m4a"
        << int(How::Tail) << "Artist/Album/01 Song.m4a";
    // Backslashes must count as separators; otherwise the whole path would be one long file name
    // with no folders to compare.
    QTest::newRow("Windows backslashes")
        << "file://localhost/C:\\Users\\owner\\Music\\Artist\\Album\\01%20Song.m4a"
        << int(How::Tail) << "Artist/Album/01 Song.m4a";
    QTest::newRow("Windows share") << "file://localhost//server/share/Music/Artist/Album/"
                                      "01%20Song.m4a"
                                   << int(How::Tail) << "Artist/Album/01 Song.m4a";
    QTest::newRow("Windows share as a host") << "file://server/share/Artist/Album/01%20Song.m4a"
                                             << int(How::Tail) << "Artist/Album/01 Song.m4a";
    // A/Album1 holds a 01 Intro.mp3 too, but shares only the file name; three matching parts beat
    // one.
    QTest::newRow("the longer matching tail wins")
        << Mac + "B/Album2/01%20Intro.mp3" << int(How::Tail) << "B/Album2/01 Intro.mp3";
    // There is no folder E, so Live/Song.mp3 is the longest tail, and it fits both C and D. The
    // file stays empty rather than naming either.
    QTest::newRow("two tails tie: nothing is guessed")
        << Mac + "E/Live/Song.mp3" << int(How::Ambiguous) << "";
    // x/01 Intro.m4a has this file name but another folder. One matching part is never enough; the
    // row "name and folder" shows that two are.
    QTest::newRow("a bare file name is not enough")
        << Mac + "The%20xx/Coexist/01%20Intro.m4a" << int(How::NotFound) << "";
    QTest::newRow("another artist's song of the same name")
        << Mac + "Muse/Drones/01%20Intro.m4a" << int(How::NotFound) << "";
    // The minimum of two parts comes before the question of ties: two files bear this name, yet
    // the answer is NotFound, not Ambiguous.
    QTest::newRow("bare names tie: still not found")
        << Mac + "F/Album3/01%20Intro.mp3" << int(How::NotFound) << "";
    QTest::newRow("name and folder")
        << Mac + "Someone/x/01%20Intro.m4a" << int(How::Tail) << "x/01 Intro.m4a";
    // Loose.mp3 has no folder of its own below the music folder, so the name Party Music has to
    // serve as the second matching part. In the next row the parent is Music, and the match fails.
    QTest::newRow("the music folder's own name counts as the folder")
        << "file:///Users/owner/Party%20Music/Loose.mp3" << int(How::Tail) << "Loose.mp3";
    QTest::newRow("at the music folder's top, under another name")
        << Mac + "Loose.mp3" << int(How::NotFound) << "";
    // Compared without case, both twins match, so an exact match has to decide between them.
    QTest::newRow("case twins: the exact one")
        << Mac + "Twins/Set/song.mp3" << int(How::Tail) << "Twins/Set/song.mp3";
    QTest::newRow("case twins: the other exact one")
        << Mac + "Twins/Set/Song.mp3" << int(How::Tail) << "Twins/Set/Song.mp3";
    QTest::newRow("case twins, neither exact: nothing is guessed")
        << Mac + "Twins/Set/SONG.mp3" << int(How::Ambiguous) << "";
    QTest::newRow("missing") << Mac + "Artist/Album/03%20Gone.m4a" << int(How::NotFound) << "";
    QTest::newRow("no file URL") << "http://example.org/Artist/Album/01%20Song.m4a"
                                 << int(How::NotFound) << "";
    // A decoded NUL would end the name early for the system's calls and leave 01 Song.m4a, which
    // does exist. The location must be refused, not shortened.
    QTest::newRow("escaped NUL") << Mac + "Artist/Album/01%20Song.m4a%00.txt" << int(How::NotFound)
                                 << "";
    // The path must be split at its slashes before escapes are decoded; the other way round, this
    // would turn into the existing Artist/Album/01 Song.m4a.
    QTest::newRow("escaped slash in a name")
        << Mac + "Artist%2FAlbum/01%20Song.m4a" << int(How::NotFound) << "";
    QTest::newRow("broken escape")
        << Mac + "Artist/Album/01%zzSong.m4a" << int(How::NotFound) << "";
    // Simply joined to the music folder, this would lead to m_outside, which exists, so NotFound
    // here means that the step upwards was refused.
    QTest::newRow("climbing out of the music folder")
        << OldMac + "../secret.mp3" << int(How::NotFound) << "";
    // 20000 nested folders make a path far beyond what the system accepts; the search must still
    // end with a plain answer.
    QTest::newRow("an enormous path")
        << Mac + QString("a/").repeated(20000) + "Nothing.m4a" << int(How::NotFound) << "";
}

// A resolver is built afresh for each row, so no answer can depend on an earlier one. The enum
// travels as an int because the data column is one.
void TestLocationResolver::resolve() {
    QFETCH(QString, location);
    QFETCH(int, how);
    QFETCH(QString, file);
    LocationResolver resolver(m_music, OldMac);
    const LocationResolver::Result result = resolver.resolve(location);
    QCOMPARE(int(result.how), how);
    QCOMPARE(result.file, file.isEmpty() ? QString() : m_music + "/" + file);
    // Of the table, only Loose.mp3 and the enormous path get here: locations under Mac without an
    // escape that are not found.
    if (how == int(LocationResolver::How::NotFound) && location.startsWith(Mac) &&
        !location.contains('%'))
        QVERIFY(!result.lookedFor.isEmpty()); // the owner is told what was looked for
}

// Pure text work: pathOf is static and these rows name files that need not exist. Anything that is
// not a file URL gives an empty path.
void TestLocationResolver::pathOf_data() {
    QTest::addColumn<QString>("location");
    QTest::addColumn<QString>("path");
    QTest::newRow("as written here") << "file:///tmp/a%20b.mp3"
                                     << "/tmp/a b.mp3";
    QTest::newRow("localhost") << "file://localhost/Users/a/x.m4a"
                               << "/Users/a/x.m4a";
    // The slash before the drive letter belongs to the URL and goes; in the share rows both
    // leading slashes stay, since they mark a server.
    QTest::newRow("drive") << "file://localhost/C:/Music/x.mp3"
                           << "C:/Music/x.mp3";
    QTest::newRow("share") << "file://localhost//srv/music/x.mp3"
                           << "//srv/music/x.mp3";
    // A host other than localhost is the server of a share, so it moves into the path and gives
    // the same result as the row above.
    QTest::newRow("share as host") << "file://srv/music/x.mp3"
                                   << "//srv/music/x.mp3";
    QTest::newRow("web") << "https://example.org/x.mp3"
                         << "";
    QTest::newRow("empty") << ""
                           << "";
}

void TestLocationResolver::pathOf() {
    QFETCH(QString, location);
    QTEST(LocationResolver::pathOf(location), "path");
}

// For a library on a mounted disk the answer is the top of that disk, not the folder of the
// library: /media/owner/PARTY/iTunes gives /media/owner/PARTY. Elsewhere it is the library's
// folder, unless that is too broad to search.
void TestLocationResolver::defaultMusicFolder_data() {
    QTest::addColumn<QString>("library");
    QTest::addColumn<QString>("folder");
    QTest::newRow("home") << "/home/owner/Music/Library.xml"
                          << "/home/owner/Music";
    QTest::newRow("udisks") << "/media/owner/PARTY/iTunes/iTunes Library.xml"
                            << "/media/owner/PARTY";
    QTest::newRow("udisks, newer") << "/run/media/owner/PARTY/Library.xml"
                                   << "/run/media/owner/PARTY";
    // Below /mnt the disk is one level down, while below /media and /run/media it is two, after
    // the user's name.
    QTest::newRow("mnt") << "/mnt/party/Music/Library.xml"
                         << "/mnt/party";
    QTest::newRow("media itself") << "/media/Library.xml" << QDir::homePath() + "/Music";
    // Folders that hold everything: the owner's music folder, or nothing.
    const QString home = QDir::homePath();
    // The folder is made so that these rows can expect it. Qt Test runs this function to its end
    // before testing any row, so the "media itself" row has it as well.
    QDir(home).mkpath("Music");
    QTest::newRow("home itself") << home + "/Library.xml" << home + "/Music";
    QTest::newRow("tmp") << "/tmp/Library.xml" << home + "/Music";
    QTest::newRow("root") << "/Library.xml" << home + "/Music";
    // The parent of the home folder, such as /home for /home/owner.
    QTest::newRow("all homes") << QFileInfo(home).absolutePath() + "/Library.xml"
                               << home + "/Music";
    QTest::newRow("downloads") << home + "/Downloads/Library.xml" << home + "/Music";
    QTest::newRow("tmp subfolder") << "/tmp/party/Library.xml"
                                   << "/tmp/party";
}

void TestLocationResolver::defaultMusicFolder() {
    QFETCH(QString, library);
    QTEST(LocationResolver::defaultMusicFolder(library), "folder");
}

// A link inside the music folder is followed; one out of it is not; a loop ends.
void TestLocationResolver::linksStayInsideAndLoopsEnd() {
    // A folder of its own, so that the count of indexed files below is exact.
    QTemporaryDir dir;
    const QString music = dir.filePath("music");
    writeFile(dir, "music/Band/Record/Tune.mp3", "");
    writeFile(dir, "elsewhere/Band/Record/Other.mp3", "");
    QCOMPARE(::symlink(music.toUtf8().constData(), (music + "/loop").toUtf8().constData()), 0);
    QCOMPARE(::symlink(dir.filePath("elsewhere").toUtf8().constData(),
                       (music + "/out").toUtf8().constData()),
             0);
    QCOMPARE(
        ::symlink((music + "/Band").toUtf8().constData(), (music + "/Alias").toUtf8().constData()),
        0);
    LocationResolver resolver(music);
    QCOMPARE(resolver.indexedFiles(), 1); // the loop and the alias lead to the same folder
    // Had the link out been followed, out/Band/Record/Other.mp3 would match with three parts.
    QCOMPARE(int(resolver.resolve(Mac + "Band/Record/Other.mp3").how),
             int(LocationResolver::How::NotFound));
    // Alias and loop reach the same file, but the answer names it by its real folder.
    QCOMPARE(resolver.resolve(Mac + "Band/Record/Tune.mp3").file, music + "/Band/Record/Tune.mp3");
}

// The root, an empty name and a missing folder index nothing: the root in particular must not be
// walked, as that would search the whole machine.
void TestLocationResolver::folderThatIsNoMusicFolder() {
    for (const QString& folder : {QString("/"), QString(), m_dir.filePath("no such folder")}) {
        LocationResolver resolver(folder);
        QCOMPARE(resolver.indexedFiles(), 0);
        QCOMPARE(int(resolver.resolve(Mac + "Artist/Album/01%20Song.m4a").how),
                 int(LocationResolver::How::NotFound));
    }
    // A location as written is found whatever the music folder.
    LocationResolver none(QString{});
    // FullyEncoded gives the percent-encoded form that libraries use, so the location goes through
    // the same decoding as a real one.
    const LocationResolver::Result here =
        none.resolve(QUrl::fromLocalFile(m_outside).toString(QUrl::FullyEncoded));
    QCOMPARE(int(here.how), int(LocationResolver::How::AsWritten));
    QCOMPARE(here.file, m_outside);
}

// File names are bytes: every name reads as text and turns back into its own bytes; what is
// UTF-8 reads as itself.
void TestLocationResolver::namesRoundTrip_data() {
    QTest::addColumn<QByteArray>("bytes");
    QTest::addColumn<bool>("readsAsUtf8");
    QTest::newRow("ASCII") << QByteArray("01 Song.mp3") << true;
    QTest::newRow("UTF-8") << QByteArray("Caf\xc3\xa9 \xf0\x9f\x8e\xb5.mp3") << true;
    // U+10080 is written in UTF-16 with the low surrogate 0xDC80: no escaped byte.
    QTest::newRow("a pair whose second half looks like an escape")
        << QByteArray("\xf0\x90\x82\x80.mp3") << true;
    QTest::newRow("Latin-1") << QByteArray("caf\xe9.mp3") << false;
    QTest::newRow("Latin-1 beside UTF-8") << QByteArray("\xc3\xa9t\xe9.mp3") << false;
    QTest::newRow("a sequence cut short") << QByteArray("a\xe2\x82.mp3") << false;
    // These three bytes would decode to U+DCE9, a lone surrogate, which UTF-8 does not allow.
    QTest::newRow("an encoded surrogate") << QByteArray("\xed\xb3\xa9.mp3") << false;
    // C0 AF is a two-byte spelling of the slash, which UTF-8 forbids. The literal is split because
    // b is a hex digit and would be read as part of the escape.
    QTest::newRow("an overlong slash") << QByteArray("a\xc0\xaf"
                                                     "b")
                                       << false;
    QTest::newRow("ends in a lead byte") << QByteArray("x\xf0") << false;
}

void TestLocationResolver::namesRoundTrip() {
    QFETCH(QByteArray, bytes);
    QFETCH(bool, readsAsUtf8);
    const QString name = Paths::decodeName(bytes);
    QCOMPARE(Paths::encodeName(name), bytes);
    // QString::fromUtf8 puts U+FFFD in place of broken bytes, so for those rows the two must
    // differ: a replaced byte could not be turned back.
    QCOMPARE(name == QString::fromUtf8(bytes), readsAsUtf8);
    QVERIFY(!name.contains(QChar::ReplacementCharacter));
}

// A name written in Latin-1 on disk (an old copy, a FAT stick) is found, as written and by its
// tail, by its very bytes: the file named is the one that opens.
void TestLocationResolver::namesThatAreNoUtf8() {
    QTemporaryDir dir;
    // Kept as bytes, so that a Latin-1 name can be appended without going through QString.
    const QByteArray folder = QFile::encodeName(dir.path()) + "/Music/Chanson";
    QVERIFY(QDir().mkpath(dir.path() + "/Music/Chanson"));
    const QByteArray latin = folder + "/caf\xe9.mp3";
    // Made with the system call, because the lone byte E9 has to reach the disk unchanged.
    const int fd = ::open(latin.constData(), O_CREAT | O_WRONLY, 0644);
    QVERIFY(fd >= 0);
    ::close(fd);
    writeFile(dir, "Music/Chanson/caf\u00e9.mp3", ""); // its UTF-8 twin is another file
    const auto opens = [&](const QString& file) {
        struct stat info {};
        return ::stat(Paths::encodeName(file).constData(), &info) == 0;
    };

    LocationResolver resolver(dir.path() + "/Music");
    // The same file twice: first by its full path on this machine, then by a Mac path of which
    // only the tail fits.
    for (const QString& location : {QString("file://") + QUrl::toPercentEncoding(dir.path(), "/") +
                                        "/Music/Chanson/caf%E9.mp3",
                                    Mac + "Chanson/caf%E9.mp3"}) {
        const LocationResolver::Result result = resolver.resolve(location);
        QVERIFY2(!result.file.isEmpty(), qPrintable(location));
        // Compared as bytes, since it is the bytes that tell this file from its UTF-8 twin.
        QCOMPARE(Paths::encodeName(result.file), latin);
        QVERIFY(opens(result.file));
    }
    // C3 A9 asks for the twin, and must not fall back on the Latin-1 file.
    const LocationResolver::Result twin = resolver.resolve(Mac + "Chanson/caf%C3%A9.mp3");
    QCOMPARE(Paths::encodeName(twin.file), folder + "/caf\xc3\xa9.mp3");
    ::unlink(latin.constData()); // QTemporaryDir cannot name it
}

JW_TEST_MAIN(TestLocationResolver)
#include "tst_LocationResolver.moc"
