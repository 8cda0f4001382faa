/*
 * Runs the command-line program jukewarden-scan as a separate process and checks what a user or
 * script would see: exit code, standard output and standard error. The tests build library XML,
 * write it to a temporary folder, pass its path through scan() and compare the returned Run with
 * exact bytes. The library that modes() reads has to be written by initTestCase() first; the other
 * tests write their own files. Names that are not UTF-8 take another way, through a shell, because
 * QProcess cannot pass them on unchanged.
 */
#include "TestSupport.h"

#include <QProcess>

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

namespace {
struct Run {
    // The tests pin these codes: 0 for success, 1 for a library that cannot be read or output that
    // cannot be written, 2 for wrong arguments, 4 for a check that leaves songs not found.
    int exitCode;
    // Raw bytes, not QString, so that escapes, NUL and names in Latin-1 are compared without any
    // decoding. With an outputFile, out stays empty, because the output went to that file.
    QByteArray out, err;
};

// outputFile: where standard output goes instead of the test (a full disk: /dev/full).
Run scan(const QStringList& arguments, const QString& outputFile = {}) {
    QProcess process;
    if (!outputFile.isEmpty())
        process.setStandardOutputFile(outputFile);
    process.start(qEnvironmentVariable("JW_BIN_DIR") + "/jukewarden-scan", arguments);
    // False after 30 seconds and also when the program could not be started, for example with a
    // wrong JW_BIN_DIR. qFatal then ends the whole test program, so no test goes on with a
    // meaningless Run.
    if (!process.waitForFinished(30000))
        qFatal("jukewarden-scan did not finish");
    return {process.exitCode(), process.readAllStandardOutput(), process.readAllStandardError()};
}

// Several songs share this location on purpose: tracks 1 and 2 are both listed and counted, so
// songs are not merged by location.
const QByteArray Loc = "file://localhost/m/a.mp3";
} // namespace

// Qt Test calls initTestCase() before the tests and pairs a slot with the one of the same name
// ending in _data, running it once per row.
class TestJukewardenScan : public QObject {
    Q_OBJECT
private slots:
    void initTestCase();
    void modes_data();
    void modes();
    void unreadableFiles();
    void outputThatCannotBeWritten();
    void nulAndFilesCutShort();
    void usage_data();
    void usage();
    void helpAndVersion();
    void checkAndResolve();
    void namesThatAreNoUtf8();

private:
    // Shared by several tests, so each gives its files names of their own; a reused name would
    // replace another test's library. The folder is removed with the test object.
    QTemporaryDir m_dir;
    QString m_file;
};

void TestJukewardenScan::initTestCase() {
    // Each track covers one case: characters that need escaping, plain text, an XML character
    // reference, and a song without a time. The fourth is expected in no output, which is why the
    // count is 3 and not 4.
    m_file =
        writeFile(m_dir, "lib.xml",
                  libraryXml(trackXml(1, "Tab\there", "Back\\slash", "Lines\r\nx", "1500", Loc) +
                             trackXml(2, "Blue", "ABBA", "Gold", "2000", Loc) +
                             trackXml(3, "Jazz &#38; Blues", "Zed", "", "3000",
                                      "file://localhost/a%20b.m4a") +
                             trackXml(4, "Broken", "NoTime", "", {}, Loc)));
}

void TestJukewardenScan::modes_data() {
    QTest::addColumn<QStringList>("arguments");
    QTest::addColumn<QByteArray>("output");
    // Tab, backslash, carriage return and line feed come out as two visible characters each. That
    // keeps a song on one line and its fields separable by tabs: the title's real tab prints as a
    // backslash and a t.
    const QByteArray one = "Tab\\there\tBack\\\\slash\tLines\\r\\nx\t1500\t" + Loc + "\n";
    const QByteArray two = "Blue\tABBA\tGold\t2000\t" + Loc + "\n";
    // The character reference is decoded to a plain ampersand, while the %20 in the location is
    // printed as it stands in the library.
    const QByteArray three = "Jazz & Blues\tZed\t\t3000\tfile://localhost/a%20b.m4a\n";
    QTest::newRow("list in file order") << QStringList{} << one + two + three;
    QTest::newRow("count") << QStringList{"--count"} << QByteArray("3\n");
    // The order here is by artist, ABBA, Back\slash, Zed, and not the file order that the plain
    // list keeps. Upper and lower case do not matter: the small a finds ABBA.
    QTest::newRow("search, table order") << QStringList{"--search", "a"} << two + one + three;
    // Inside quotes the spaces and the ampersand belong to one phrase, found in the middle of
    // "Jazz & Blues".
    QTest::newRow("search phrase") << QStringList{"--search", "\"z & b\""} << three;
    // Terms may match in different fields: blue is in the title and zed is the artist. Track 2 has
    // blue but no zed, so it stays out.
    QTest::newRow("search every term") << QStringList{"--search", "blue zed"} << three;
    QTest::newRow("favorites all") << QStringList{"--favorites", "blue abba"} << two;
    // With --or one matching term is enough: abba brings in track 2 and zed track 3. Without it,
    // as in the row for all, a song needs every term.
    QTest::newRow("favorites any") << QStringList{"--favorites", "zed abba", "--or"} << two + three;
    QTest::newRow("favorites none") << QStringList{"--favorites", ""} << QByteArray();
}

void TestJukewardenScan::modes() {
    QFETCH(QStringList, arguments);
    const Run run = scan(arguments << m_file);
    QCOMPARE(run.exitCode, 0);
    QTEST(run.out, "output");
}

void TestJukewardenScan::unreadableFiles() {
    // The byte 0xff can never occur in UTF-8, so this file exists but is refused, just like the
    // missing one beside it.
    const QString bad = writeFile(m_dir, "bad.xml", "<key>Track ID</key>\xff");
    for (const QString& file : {bad, m_dir.filePath("missing.xml")}) {
        const Run run = scan({"--count", file});
        QCOMPARE(run.exitCode, 1);
        QVERIFY(run.out.isEmpty());
        QCOMPARE(run.err.count('\n'), 1);
    }
    const Run empty = scan({"--count", writeFile(m_dir, "empty.xml", "")});
    QCOMPARE(empty.exitCode, 0);
    QCOMPARE(empty.out, QByteArray("0\n"));
}

// NUL is escaped like the other control characters; a file cut short gives the songs read
// whole, with one line on standard error.
void TestJukewardenScan::nulAndFilesCutShort() {
    // The length 3 is needed: without it QByteArray would stop at the NUL and the title would be
    // just A.
    const QByteArray tracks = trackXml(1, QByteArray("A\0B", 3), "X", "", "1", "file:///a.mp3") +
                              trackXml(2, "C", "X", "", "2", "file:///music/c.mp3");
    const Run whole = scan({writeFile(m_dir, "nul.xml", libraryXml(tracks))});
    QCOMPARE(whole.exitCode, 0);
    QCOMPARE(whole.out,
             QByteArray("A\\0B\tX\t\t1\tfile:///a.mp3\nC\tX\t\t2\tfile:///music/c.mp3\n"));
    QVERIFY(whole.err.isEmpty());
    const QByteArray full = libraryXml(tracks);
    const Run cut = scan({writeFile(m_dir, "cut.xml", full.left(full.indexOf("/music/")))});
    QCOMPARE(cut.exitCode, 0);
    QCOMPARE(cut.out, QByteArray("A\\0B\tX\t\t1\tfile:///a.mp3\n"));
    QVERIFY2(cut.err.contains("ends early") && cut.err.count('\n') == 1, cut.err.constData());
}

void TestJukewardenScan::usage_data() {
    QTest::addColumn<QStringList>("arguments");
    QTest::addColumn<QByteArray>("reason");
    const QByteArray oneMode =
        "only one of --count, --search, --favorites, --check and --resolve can be given";
    QTest::newRow("nothing") << QStringList{} << QByteArray("no library FILE given");
    QTest::newRow("two files") << QStringList{"a", "b"} << QByteArray("one library FILE only");
    // No FILE is given either, but the option's missing value is the reason reported. The last row
    // expects the same for --music-folder.
    QTest::newRow("search without text")
        << QStringList{"--search"} << QByteArray("--search needs a TEXT");
    QTest::newRow("two modes") << QStringList{"--count", "--search", "x", "f"} << oneMode;
    QTest::newRow("or without favorites")
        << QStringList{"--or", "f"} << QByteArray("--or goes with --favorites only");
    QTest::newRow("unknown option")
        << QStringList{"--frobnicate", "f"} << QByteArray("unknown option '--frobnicate'");
    QTest::newRow("music folder without check")
        << QStringList{"--music-folder", "/tmp", "f"}
        << QByteArray("--music-folder goes with --check or --resolve only");
    QTest::newRow("check and count") << QStringList{"--check", "--count", "f"} << oneMode;
    QTest::newRow("music folder without a folder")
        << QStringList{"--check", "--music-folder"} << QByteArray("--music-folder needs a DIR");
}

// The usage, then one line on what was wrong; nothing on standard output.
void TestJukewardenScan::usage() {
    QFETCH(QStringList, arguments);
    QFETCH(QByteArray, reason);
    const Run run = scan(arguments);
    // The names a, b and f are not written by any test; code 2 rather than 1 shows that the
    // arguments are judged before a library is opened.
    QCOMPARE(run.exitCode, 2);
    QVERIFY(run.err.startsWith("usage: "));
    QVERIFY2(run.err.endsWith("\njukewarden-scan: " + reason + "\n"), run.err.constData());
    QCOMPARE(run.out, QByteArray());
}

// Help and version on standard output, exit code 0, whatever else the line holds.
void TestJukewardenScan::helpAndVersion() {
    for (const char* help : {"--help", "-h"}) {
        // Without the help option this line would be a usage error, as --count has no FILE.
        const Run run = scan({"--count", help});
        QCOMPARE(run.exitCode, 0);
        QVERIFY(run.out.startsWith("usage: jukewarden-scan "));
        QVERIFY(run.out.contains("--music-folder DIR"));
        QCOMPARE(run.err, QByteArray());
    }
    const Run version = scan({"--version"});
    QCOMPARE(version.exitCode, 0);
    QCOMPARE(version.out, "jukewarden-scan " JUKEWARDEN_VERSION "\n");
}

// A Mac library against a copied music folder: the songs not found and a summary, or every
// song with its local file.
void TestJukewardenScan::checkAndResolve() {
    QTemporaryDir dir;
    // The recorded paths belong to another machine, so the song can only be found by the end of
    // its path: X/Y/Here.m4a under the music folder.
    const QString library = writeFile(
        dir, "Library.xml",
        libraryXml(trackXml(1, "Here", "X", "Y", "1000",
                            "file:///Users/owner/Music/Music/Media.localized/Music/X/Y/Here.m4a") +
                   trackXml(2, "Gone", "X", "Y", "2000",
                            "file:///Users/owner/Music/Music/Media.localized/Music/X/Y/Gone.m4a")));
    const QString here = writeFile(dir, "Copied/X/Y/Here.m4a", "");
    const Run check = scan({"--check", "--music-folder", dir.filePath("Copied"), library});
    QCOMPARE(check.exitCode, 4);
    QCOMPARE(check.out, QByteArray("Gone\tX\tY\t2000\tfile:///Users/owner/Music/Music/"
                                   "Media.localized/Music/X/Y/Gone.m4a\n"
                                   "resolved 1 of 2, not found 1\n"));
    const Run resolve = scan({"--resolve", library}); // the library file's folder, by default
    QCOMPARE(resolve.exitCode, 0);
    // Two songs give three pieces, the last one empty, after the final line feed.
    const QList<QByteArray> lines = resolve.out.split('\n');
    QCOMPARE(lines.size(), 3);
    QVERIFY(lines[0].startsWith("Here\t"));
    QVERIFY(lines[0].endsWith("\t" + here.toUtf8()));
    QVERIFY(lines[1].startsWith("Gone\t"));
    // A song that is not found keeps its line, with nothing after the last tab, and --resolve
    // still exits with 0, where --check gives 4.
    QVERIFY(lines[1].endsWith("Gone.m4a\t"));
    // A file of the same name in another artist's folder is not that song.
    writeFile(dir, "Copied/Other/Z/Gone.m4a", "");
    const Run other = scan({"--check", "--music-folder", dir.filePath("Copied"), library});
    QCOMPARE(other.exitCode, 4);
    QVERIFY(other.out.endsWith("resolved 1 of 2, not found 1\n"));
    writeFile(dir, "Copied/X/Y/Gone.m4a", "");
    const Run all = scan({"--check", "--music-folder", dir.filePath("Copied"), library});
    QCOMPARE(all.exitCode, 0);
    QCOMPARE(all.out, QByteArray("resolved 2 of 2, not found 0\n"));
}

// A full disk behind standard output is a failure, whatever the mode.
void TestJukewardenScan::outputThatCannotBeWritten() {
    QByteArray tracks;
    for (int i = 0; i < 1000; ++i)
        tracks += songXml(i + 1, "Song " + QByteArray::number(i), "Band", 1000);
    const QString library = writeFile(m_dir, "thousand.xml", libraryXml(tracks));
    // One long output and two short ones: a few bytes can wait in a buffer until the end, so a
    // failure may show only when it is flushed. Even --help, otherwise 0, has to give 1 here.
    for (const QStringList& arguments :
         {QStringList{library}, QStringList{"--count", library}, QStringList{"--help"}}) {
        const Run full = scan(arguments, "/dev/full");
        QCOMPARE(full.exitCode, 1);
        QVERIFY2(full.err.startsWith("jukewarden-scan: the output could not be written: "),
                 full.err.constData());
    }
}

// A library file and songs named in Latin-1 (no UTF-8): the tool reads the file by its real
// name, finds the song by its bytes, and prints and says the names as they are on disk.
void TestJukewardenScan::namesThatAreNoUtf8() {
    QTemporaryDir dir;
    const QByteArray folder = QFile::encodeName(dir.path());
    // 0xe9 alone is é in Latin-1 but not valid UTF-8. The %E9 in the library's location stands for
    // the same single byte, while the title is proper UTF-8.
    const QByteArray song = folder + "/Chanson/caf\xe9.mp3";
    const QByteArray library = folder + "/Libraries/biblioth\xe8que.xml";
    QVERIFY(QDir().mkpath(dir.filePath("Chanson")) && QDir().mkpath(dir.filePath("Libraries")));
    const QByteArray xml = libraryXml(trackXml(1, "Caf\xc3\xa9", "X", "", "1000",
                                               "file:///Users/owner/Music/Chanson/caf%E9.mp3"));
    for (const auto& [name, bytes] : {std::pair{song, QByteArray()}, std::pair{library, xml}}) {
        // Created with the system call, since QFile takes a QString and would encode the name
        // anew, giving other bytes on disk.
        const int fd = ::open(name.constData(), O_CREAT | O_WRONLY, 0644);
        QVERIFY(fd >= 0);
        QCOMPARE(::write(fd, bytes.constData(), std::size_t(bytes.size())), bytes.size());
        ::close(fd);
    }
    // QProcess passes arguments as UTF-8: the shell hands over the names' bytes.
    const auto scanBytes = [&](const QString& mode, const QString& pattern) {
        QProcess process;
        // After -c and the script, sh numbers the arguments from $0: the program, the mode, the
        // folder. The pattern stays outside the quotes so that the shell expands it to the real
        // file name, and exec makes the exit code the program's own.
        process.start("/bin/sh",
                      {"-c", "exec \"$0\" \"$1\" --music-folder \"$2\" \"$2\"/" + pattern,
                       qEnvironmentVariable("JW_BIN_DIR") + "/jukewarden-scan", mode, dir.path()});
        return process.waitForFinished(30000)
                   ? Run{process.exitCode(), process.readAllStandardOutput(),
                         process.readAllStandardError()}
                   : Run{-1, {}, {}};
    };
    const Run resolve = scanBytes("--resolve", "Libraries/*.xml");
    QCOMPARE(resolve.exitCode, 0);
    QVERIFY2(resolve.out.endsWith("\t" + song + "\n"), resolve.out.constData());
    const Run check = scanBytes("--check", "Libraries/*.xml");
    QCOMPARE(check.out, QByteArray("resolved 1 of 1, not found 0\n"));
    // One that cannot be read is named as it is.
    ::chmod(library.constData(), 0);
    const Run locked = scanBytes("--check", "Libraries/*.xml");
    // Root can read a file in spite of mode 0, so the refusal is checked for other users only.
    if (::geteuid() != 0) {
        QCOMPARE(locked.exitCode, 1);
        QVERIFY2(locked.err.startsWith("jukewarden-scan: " + library + ": "),
                 locked.err.constData());
    }
    ::unlink(song.constData()); // QTemporaryDir cannot name them
    ::unlink(library.constData());
}

// The Q_OBJECT class is defined in this source file, so moc's output has to be included here,
// below the class, or the test would not link.
JW_TEST_MAIN(TestJukewardenScan)
#include "tst_JukewardenScan.moc"
