#include "TestSupport.h"
#include "ui/CommandLine.h"
#include "util/InstanceLock.h"
#include "util/Paths.h"

#include <QElapsedTimer>
#include <QProcess>

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

namespace {
// The real program, offscreen, silent, off the session bus, with its settings and state in
// folder.
void startJukebox(QProcess& process, const QTemporaryDir& folder, const QStringList& arguments,
                  const QProcessEnvironment& extra = {}) {
    QProcessEnvironment environment = QProcessEnvironment::systemEnvironment();
    environment.insert("QT_QPA_PLATFORM", "offscreen");
    environment.insert("XDG_CONFIG_HOME", folder.filePath("config"));
    environment.insert("XDG_STATE_HOME", folder.filePath("state"));
    environment.insert("JUKEWARDEN_AUDIO_SINK", "fakesink");
    environment.insert(extra);
    environment.remove("DBUS_SESSION_BUS_ADDRESS");
    process.setProcessEnvironment(environment);
    process.start(qEnvironmentVariable("JW_BIN_DIR") + "/jukewarden", arguments);
}
// Whether the jukebox started by startJukebox in folder holds its one-jukebox lock, read from
// the kernel's table of locks (taking nothing): it is well into its start by then.
bool holdsItsLock(const QProcess& jukebox, const QTemporaryDir& folder) {
    const QByteArray lockFile = QFile::encodeName(
        InstanceLock::fileFor(folder.filePath("config/Jukewarden/Jukewarden.conf")));
    struct stat info {};
    QFile locks("/proc/locks");
    if (::stat(lockFile.constData(), &info) != 0 || !locks.open(QIODevice::ReadOnly))
        return false;
    const QByteArray pid = " " + QByteArray::number(jukebox.processId()) + " ";
    const QByteArray inode = ":" + QByteArray::number(qulonglong(info.st_ino)) + " ";
    for (const QByteArray& line : locks.readAll().split('\n'))
        if (line.contains("FLOCK") && line.contains(pid) && line.contains(inode))
            return true;
    return false;
}
// Whether the process has ended as far as it can: its main thread is gone (a thread waiting in
// the kernel on a dead share may hold the rest until the share answers).
bool mainThreadEnded(const QProcess& process) {
    QFile file(QString("/proc/%1/stat").arg(process.processId()));
    if (process.state() == QProcess::NotRunning || !file.open(QIODevice::ReadOnly))
        return true;
    const QByteArray line = file.readAll();
    return line.mid(line.lastIndexOf(')') + 2, 1) == "Z";
}
} // namespace

class TestCommandLine : public QObject {
    Q_OBJECT
private slots:
    void parse_data();
    void parse();
    void libraryFile();
    void libraryNamedInLatin1();
    void answersWithoutADisplay_data();
    void answersWithoutADisplay();
    void libraryWithoutTracksIsSaidOnce();
    void endsAtOnceWhileTheMusicFolderHangs();
    void secondJukeboxRefusedWithoutABus();
    void fifoInPlaceOfTheSettingsHoldsNothing();
    void endsWhileTheRoomStopsReading();

private:
    QTemporaryDir m_dir;
};

void TestCommandLine::parse_data() {
    QTest::addColumn<QStringList>("arguments");
    QTest::addColumn<int>("action");
    QTest::addColumn<QString>("text"); // how the text starts
    using A = CommandLine::Action;
    QTest::newRow("nothing") << QStringList{} << int(A::Run) << "";
    QTest::newRow("help") << QStringList{"--help"} << int(A::ShowHelp) << "Usage: jukewarden ";
    QTest::newRow("-h, after a library")
        << QStringList{"--library", "x", "-h"} << int(A::ShowHelp) << "Usage: jukewarden ";
    QTest::newRow("version") << QStringList{"--version"} << int(A::ShowVersion)
                             << "jukewarden " JUKEWARDEN_VERSION "\n";
    QTest::newRow("-v") << QStringList{"-v"} << int(A::ShowVersion) << "jukewarden ";
    QTest::newRow("Qt's own options pass")
        << QStringList{"-platform", "offscreen", "-style", "fusion", "-reverse"} << int(A::Run)
        << "";
    QTest::newRow("lock") << QStringList{"--lock"} << int(A::Run) << "";
    QTest::newRow("lock with a value") << QStringList{"--lock=now"} << int(A::Fail)
                                       << "jukewarden: unexpected value after '--lock'";
    QTest::newRow("unknown long option")
        << QStringList{"--frobnicate"} << int(A::Fail)
        << "jukewarden: unknown option '--frobnicate'\nTry 'jukewarden --help'";
    QTest::newRow("unknown option with a value")
        << QStringList{"--colour=red"} << int(A::Fail) << "jukewarden: unknown option '--colour'\n";
    QTest::newRow("unknown short option")
        << QStringList{"-x"} << int(A::Fail) << "jukewarden: unknown option '-x'\n";
    QTest::newRow("library without a file") << QStringList{"--library"} << int(A::Fail)
                                            << "jukewarden: missing value after '--library'\n";
    QTest::newRow("a bare argument")
        << QStringList{"lib.xml"} << int(A::Fail) << "jukewarden: unexpected argument 'lib.xml'";
    QTest::newRow("no such library")
        << QStringList{"--library", "/nonexistent/lib.xml"} << int(A::Fail)
        << "jukewarden: /nonexistent/lib.xml: no such library file\n";
    QTest::newRow("empty library")
        << QStringList{"--library", ""} << int(A::Fail) << "jukewarden: --library needs a FILE\n";
    QTest::newRow("a folder as library")
        << QStringList{"--library", "/tmp"} << int(A::Fail)
        << "jukewarden: /tmp: not a library file that can be read\n";
}

void TestCommandLine::parse() {
    QFETCH(QStringList, arguments);
    QFETCH(int, action);
    QFETCH(QString, text);
    const CommandLine line = CommandLine::parse(QStringList{"/usr/bin/jukewarden"} + arguments);
    QCOMPARE(int(line.action), action);
    QVERIFY2(text.isEmpty() ? line.text.isEmpty() : line.text.startsWith(text),
             qPrintable(line.text));
    QCOMPARE(line.exitCode(), action == int(CommandLine::Action::Fail) ? 2 : 0);
    QVERIFY(line.libraryFile.isEmpty() || action == int(CommandLine::Action::Run));
    QCOMPARE(line.lock, arguments.contains("--lock"));
}

// A library given relative to the working folder is kept as an absolute path, whichever
// spelling of the option.
void TestCommandLine::libraryFile() {
    const QString file = writeFile(m_dir, "party lib.xml", libraryXml({}));
    const QString saved = QDir::currentPath();
    QDir::setCurrent(m_dir.path());
    const CommandLine relative = CommandLine::parse({"jukewarden", "--library", "party lib.xml"});
    const CommandLine equals = CommandLine::parse({"jukewarden", "--library=party lib.xml"});
    const CommandLine shortName = CommandLine::parse({"jukewarden", "-l", file});
    QDir::setCurrent(saved);
    for (const CommandLine& line : {relative, equals, shortName}) {
        QCOMPARE(int(line.action), int(CommandLine::Action::Run));
        QCOMPARE(line.libraryFile, file);
    }
}

// A library file whose name is no UTF-8 is taken by its bytes, as main() hands them over; a
// missing one is named as it is.
void TestCommandLine::libraryNamedInLatin1() {
    const QByteArray file = QFile::encodeName(m_dir.path()) + "/biblioth\xe8que.xml";
    const int fd = ::open(file.constData(), O_CREAT | O_WRONLY, 0644);
    QVERIFY(fd >= 0);
    ::close(fd);
    const CommandLine line =
        CommandLine::parse({"jukewarden", "--library", Paths::decodeName(file)});
    ::unlink(file.constData());
    QCOMPARE(int(line.action), int(CommandLine::Action::Run));
    QCOMPARE(Paths::encodeName(line.libraryFile), file);
    const CommandLine missing =
        CommandLine::parse({"jukewarden", "--library", Paths::decodeName(file)});
    QCOMPARE(int(missing.action), int(CommandLine::Action::Fail));
    QVERIFY(Paths::encodeName(missing.text)
                .startsWith("jukewarden: " + file + ": no such library file\n"));
}

// The installed program answers --help, --version and a wrong option on a machine with no
// display (no DISPLAY, no offscreen platform): nothing of the window system is started.
void TestCommandLine::answersWithoutADisplay_data() {
    QTest::addColumn<QStringList>("arguments");
    QTest::addColumn<int>("exitCode");
    QTest::addColumn<QByteArray>("out");
    QTest::addColumn<QByteArray>("err");
    QTest::newRow("version") << QStringList{"--version"} << 0
                             << QByteArray("jukewarden " JUKEWARDEN_VERSION "\n") << QByteArray();
    QTest::newRow("help") << QStringList{"--help"} << 0
                          << QByteArray("Usage: jukewarden [options]\n") << QByteArray();
    QTest::newRow("unknown option")
        << QStringList{"--frobnicate"} << 2 << QByteArray()
        << QByteArray("jukewarden: unknown option '--frobnicate'\n"
                      "Try 'jukewarden --help' for more information.\n");
}

void TestCommandLine::answersWithoutADisplay() {
    QFETCH(QStringList, arguments);
    QFETCH(int, exitCode);
    QFETCH(QByteArray, out);
    QFETCH(QByteArray, err);
    QProcess process;
    QProcessEnvironment environment = QProcessEnvironment::systemEnvironment();
    for (const char* name : {"DISPLAY", "WAYLAND_DISPLAY", "QT_QPA_PLATFORM"})
        environment.remove(QString::fromLatin1(name));
    process.setProcessEnvironment(environment);
    process.start(qEnvironmentVariable("JW_BIN_DIR") + "/jukewarden", arguments);
    QVERIFY(process.waitForFinished(30000));
    QCOMPARE(process.exitStatus(), QProcess::NormalExit);
    QCOMPARE(process.exitCode(), exitCode);
    QVERIFY2(process.readAllStandardOutput().startsWith(out), qPrintable(out));
    QCOMPARE(process.readAllStandardError(), err);
}

// A file of zeros given as the library: the jukebox starts, says there are no tracks, once.
void TestCommandLine::libraryWithoutTracksIsSaidOnce() {
    const QString zeros = writeFile(m_dir, "zeros.xml", QByteArray(1 << 20, '\0'));
    QProcess process;
    startJukebox(process, m_dir, {"--library", zeros});
    QVERIFY(process.waitForStarted());
    QByteArray err;
    QTRY_VERIFY_WITH_TIMEOUT((err += process.readAllStandardError()).contains("no tracks found"),
                             20000);
    QTest::qWait(500);
    err += process.readAllStandardError();
    process.terminate();
    QVERIFY(process.waitForFinished(10000));
    err += process.readAllStandardError();
    QCOMPARE(err.count("The library file holds no songs: no tracks found"), 1);
}

// The music folder is a share whose server is gone, and the search for a Mac library's songs
// waits in the kernel there: SIGTERM still ends the jukebox within two seconds. The program
// has ended when its main thread has; the kernel lets the process go only once the share
// answers or goes, whatever the signal, even SIGKILL.
void TestCommandLine::endsAtOnceWhileTheMusicFolderHangs() {
    HangingFolder share({"Artist"});
    if (!share.ready())
        QSKIP("needs FUSE and python3-fusepy");
    QTemporaryDir dir;
    const QString library = writeFile(
        dir, "Library.xml",
        libraryXml(trackXml(1, "Song", "Artist", "Album", "1000",
                            "file:///Users/owner/Music/Music/Media.localized/Music/Artist/Album/"
                            "Song.m4a")));
    writeFile(dir, "config/Jukewarden/Jukewarden.conf",
              "[General]\nmusicFolder=" + QFile::encodeName(share.path("")) + "\n");
    QProcess process;
    process.setProcessChannelMode(QProcess::ForwardedChannels);
    // A sanitizer build's leak check at exit stops every thread first, which a thread waiting
    // on a dead share never does: it would hold the end for good.
    QProcessEnvironment noLeakCheck;
    noLeakCheck.insert("ASAN_OPTIONS", qEnvironmentVariable("ASAN_OPTIONS") + ":detect_leaks=0");
    startJukebox(process, dir, {"--library", library}, noLeakCheck);
    QVERIFY(process.waitForStarted());
    // Until the search is stuck on the share: a thread waits in the kernel.
    const QString tasks = QString("/proc/%1/task").arg(process.processId());
    const auto stuck = [&] {
        for (const QString& task : QDir(tasks).entryList(QDir::Dirs | QDir::NoDotAndDotDot)) {
            QFile waiting(tasks + "/" + task + "/wchan");
            if (waiting.open(QIODevice::ReadOnly) && waiting.readAll() == "request_wait_answer")
                return true;
        }
        return false;
    };
    // A sanitizer build under load takes its time to get there.
    QTRY_VERIFY_WITH_TIMEOUT(stuck(), 30000);
    QCOMPARE(process.state(), QProcess::Running);
    QElapsedTimer timer;
    timer.start();
    process.terminate();
    QTRY_VERIFY_WITH_TIMEOUT(mainThreadEnded(process), 2000);
    qInfo("ended %lld ms after SIGTERM", timer.elapsed());
    share.end();
    QVERIFY(process.waitForFinished(10000));
    QVERIFY2(process.exitStatus() == QProcess::NormalExit,
             qPrintable(QString("ended by signal %1").arg(process.exitCode())));
}

// Without a session bus there is nobody to ask whether a jukebox runs: the second start with the
// same settings still refuses, says why, and leaves the first alone; other settings start apart.
void TestCommandLine::secondJukeboxRefusedWithoutABus() {
    QTemporaryDir dir;
    const QString library = writeFile(dir, "Library.xml", libraryXml({}));
    QProcess first;
    startJukebox(first, dir, {"--library", library});
    QVERIFY(first.waitForStarted());
    // Until the first holds its lock.
    QTRY_VERIFY_WITH_TIMEOUT(holdsItsLock(first, dir) || first.state() != QProcess::Running, 30000);
    QProcess second;
    startJukebox(second, dir, {"--library", library});
    QVERIFY(second.waitForFinished(30000));
    QCOMPARE(second.exitCode(), 1);
    QCOMPARE(first.state(), QProcess::Running);
    QCOMPARE(second.exitStatus(), QProcess::NormalExit);
    QVERIFY(second.readAllStandardError().contains("already running; nothing was started"));
    first.terminate();
    QVERIFY(first.waitForFinished(10000));
}

// A FIFO where the settings file should be is never opened: the jukebox starts on its defaults
// and ends on SIGTERM (opened, it would wait for a writer for good, signals unanswered).
void TestCommandLine::fifoInPlaceOfTheSettingsHoldsNothing() {
    QTemporaryDir dir;
    QVERIFY(QDir().mkpath(dir.filePath("config/Jukewarden")));
    QCOMPARE(::mkfifo(QFile::encodeName(dir.filePath("config/Jukewarden/Jukewarden.conf")), 0600),
             0);
    const QString library = writeFile(dir, "Library.xml", libraryXml({}));
    QProcess jukebox;
    startJukebox(jukebox, dir, {"--library", library});
    QVERIFY(jukebox.waitForStarted());
    QTRY_VERIFY_WITH_TIMEOUT(holdsItsLock(jukebox, dir), 30000);
    jukebox.terminate();
    QVERIFY(jukebox.waitForFinished(10000));
    QCOMPARE(jukebox.exitStatus(), QProcess::NormalExit);
}

// The party plays into another room's FIFO, whose reader reads a little and then holds the pipe
// without reading (a snapserver that hangs): SIGTERM still ends the jukebox, at once, not once
// the reader reads again.
void TestCommandLine::endsWhileTheRoomStopsReading() {
    QTemporaryDir dir;
    const QString fifo = dir.filePath("snapfifo");
    QCOMPARE(::mkfifo(QFile::encodeName(fifo).constData(), 0600), 0);
    StallingReader reader(fifo, 100 * 1024);
    QVERIFY(reader.isOpen());
    const QString tone = qEnvironmentVariable("JW_TEST_DATA") + "/tone.m4a";
    const QString library = writeFile(dir, "Library.xml",
                                      libraryXml(trackXml(1, "Beep", "Tone", "Demo", "1000",
                                                          QUrl::fromLocalFile(tone).toEncoded())));
    writeFile(dir, "config/Jukewarden/Jukewarden.conf",
              "[General]\nplayEmpty=1\nfavoriteMusic=tone\n");
    QProcessEnvironment room;
    room.insert("JUKEWARDEN_AUDIO_SINK",
                "audioconvert ! audio/x-raw,rate=48000,channels=2,format=S16LE ! filesink "
                "location=" +
                    fifo);
    // An output that did not close in time is left to the kernel, not to a leak check.
    room.insert("ASAN_OPTIONS", qEnvironmentVariable("ASAN_OPTIONS") + ":detect_leaks=0");
    QProcess jukebox;
    jukebox.setProcessChannelMode(QProcess::ForwardedChannels);
    startJukebox(jukebox, dir, {"--library", library}, room);
    QVERIFY(jukebox.waitForStarted());
    // Until the pipe is full: the jukebox has sound it cannot write.
    QTRY_VERIFY2_WITH_TIMEOUT(reader.bytesRead() >= 100 * 1024 && reader.pipeFull(),
                              qPrintable(QString("read %1").arg(reader.bytesRead())), 30000);
    QElapsedTimer timer;
    timer.start();
    jukebox.terminate();
    // Two seconds is the promise; the margin is for a sanitizer build on a busy machine.
    QTRY_VERIFY_WITH_TIMEOUT(mainThreadEnded(jukebox), 6000);
    qInfo("ended %lld ms after SIGTERM", timer.elapsed());
    QVERIFY(jukebox.state() == QProcess::NotRunning || jukebox.waitForFinished(10000));
    QCOMPARE(jukebox.exitStatus(), QProcess::NormalExit);
}

JW_TEST_MAIN(TestCommandLine)
#include "tst_CommandLine.moc"
