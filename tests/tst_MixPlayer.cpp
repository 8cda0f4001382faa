// The party's player on real files: songs follow each other without a gap, and whatever cannot
// be played fails at once, off the caller's thread, and the next song plays.
#include "TestSupport.h"
#include "player/MixPlayer.h"
#include "util/LibraryNoise.h"
#include "util/Paths.h"

#include <QElapsedTimer>
#include <QImage>
#include <QProcess>
#include <QSignalSpy>
#include <QTemporaryFile>

#include <cstdio>
#include <functional>

#include <sys/stat.h>
#include <unistd.h>

namespace {
QString fixture(const QString& name) {
    return qEnvironmentVariable("JW_TEST_DATA") + "/" + name;
}

// "started 1", "ended 1", "failed 2", as they come; and how long the last song that ended
// played, in real time.
struct Events {
    QStringList seen;
    QElapsedTimer playing;
    qint64 playedMs = 0;
    explicit Events(Player& player) {
        QObject::connect(&player, &Player::started, [this](quint64 id) {
            seen << QString("started %1").arg(id);
            playing.start();
        });
        QObject::connect(&player, &Player::ended, [this](quint64 id) {
            seen << QString("ended %1").arg(id);
            playedMs = playing.elapsed();
        });
        QObject::connect(&player, &Player::failed, [this](quint64 id, const QString&) {
            seen << QString("failed %1").arg(id);
        });
    }
};

// Whether this process holds the file open (any of its descriptors).
bool processHasOpen(const QString& file) {
    const QString wanted = QFileInfo(file).canonicalFilePath();
    const QDir fds(QStringLiteral("/proc/self/fd"));
    for (const QString& fd : fds.entryList(QDir::AllEntries | QDir::System | QDir::NoDotAndDotDot))
        if (QFileInfo(fds.filePath(fd)).symLinkTarget() == wanted)
            return true;
    return false;
}
} // namespace

class TestMixPlayer : public QObject {
    Q_OBJECT
private slots:
    void libraryNoiseStaysOffStandardError();
    void nextSongFollowsWithoutAGap();
    void whatCannotPlayFailsAndTheNextPlays_data();
    void whatCannotPlayFailsAndTheNextPlays();
    void pauseResumeAndStop();
    void lengthsAndSeeking_data();
    void lengthsAndSeeking();
    void brokenNextSongLeavesTheCurrentWhole();
    void nextSongDeletedWhileItWaits();
    void filmsPlayTheirSoundOnly();
    void namesThatAreNoUtf8Play();
    void nextSongOnAPathThatHangs();
};

void TestMixPlayer::nextSongFollowsWithoutAGap() {
    MixPlayer player("fakesink sync=true");
    Events events(player);
    player.play(fixture("tone-xing.mp3"), 1);
    QCOMPARE(player.state(), Player::State::Playing);
    QVERIFY(events.seen.isEmpty()); // never from inside the call
    player.setNext(fixture("tone.m4a"), 2);

    QTRY_COMPARE_WITH_TIMEOUT(events.seen,
                              (QStringList{"started 1", "ended 1", "started 2", "ended 2"}), 30000);
    QCOMPARE(player.state(), Player::State::Idle);
}

void TestMixPlayer::whatCannotPlayFailsAndTheNextPlays_data() {
    QTest::addColumn<QString>("file");
    QTest::newRow("missing") << "/nonexistent/song.mp3";
    QTest::newRow("not audio") << QString("TEXT");
    QTest::newRow("corrupt") << fixture("corrupt.mp3");
    QTest::newRow("FIFO") << QString("FIFO");
    QTest::newRow("device") << "/dev/zero";
    QTest::newRow("folder") << qEnvironmentVariable("JW_TEST_DATA");
}

void TestMixPlayer::whatCannotPlayFailsAndTheNextPlays() {
    QFETCH(QString, file);
    QTemporaryDir dir;
    if (file == "TEXT")
        file = writeFile(dir, "words.mp3", QByteArray("not a song at all\n").repeated(200));
    if (file == "FIFO") {
        file = dir.filePath("fifo.mp3");
        QCOMPARE(mkfifo(QFile::encodeName(file).constData(), 0600), 0);
    }
    MixPlayer player("fakesink sync=true");
    Events events(player);
    player.play(file, 1);
    QTRY_COMPARE_WITH_TIMEOUT(events.seen, QStringList{"failed 1"}, 30000);
    QCOMPARE(player.state(), Player::State::Idle);
    player.play(fixture("tone.m4a"), 2);
    QTRY_COMPARE_WITH_TIMEOUT(events.seen, (QStringList{"failed 1", "started 2"}), 30000);
}

void TestMixPlayer::pauseResumeAndStop() {
    MixPlayer player("fakesink sync=true");
    Events events(player);
    QSignalSpy states(&player, &Player::stateChanged);
    QSignalSpy durations(&player, &Player::durationChanged);
    player.play(fixture("tone.m4a"), 5);
    QTRY_COMPARE(events.seen, QStringList{"started 5"});
    QTRY_VERIFY(!durations.isEmpty());
    QVERIFY(player.duration() > 1000 && player.duration() < 1400);
    player.pause();
    QCOMPARE(player.state(), Player::State::Paused);
    QTest::qWait(200);
    const qint64 held = player.position();
    QTest::qWait(200);
    QVERIFY(qAbs(player.position() - held) < 50);
    player.resume();
    QTRY_VERIFY(player.position() > held + 100);
    player.stop();
    QCOMPARE(player.state(), Player::State::Idle);
    QTest::qWait(1500);
    QCOMPARE(events.seen, QStringList{"started 5"}); // a stopped song neither ends nor fails
}

void TestMixPlayer::lengthsAndSeeking_data() {
    QTest::addColumn<QString>("name");
    QTest::addColumn<int>("lengthMs");
    QTest::newRow("MP3 with a Xing header") << "tone-xing.mp3" << 1000;
    QTest::newRow("MP3 without a header") << "tone-noheader.mp3" << 1500;
    QTest::newRow("M4A") << "tone.m4a" << 1200;
}

// The length is right once the song starts (encoders pad a little); a seek moves on from there.
void TestMixPlayer::lengthsAndSeeking() {
    QFETCH(QString, name);
    QFETCH(int, lengthMs);
    MixPlayer player("fakesink sync=true");
    Events events(player);
    player.play(fixture(name), 1);
    QTRY_COMPARE(events.seen, QStringList{"started 1"});
    QTRY_VERIFY(player.duration() >= 0);
    QVERIFY2(qAbs(player.duration() - lengthMs) <= 120,
             qPrintable(QString::number(player.duration())));
    player.seek(player.duration() / 2);
    QTRY_VERIFY(player.position() >= player.duration() / 2);
    QTRY_COMPARE_WITH_TIMEOUT(events.seen, (QStringList{"started 1", "ended 1"}), 30000);
}

// A next song that cannot play fails while the current one plays on to its end.
void TestMixPlayer::brokenNextSongLeavesTheCurrentWhole() {
    MixPlayer player("fakesink sync=true");
    Events events(player);
    player.play(fixture("tone-xing.mp3"), 1);
    player.setNext(fixture("corrupt.mp3"), 2);
    QTRY_VERIFY_WITH_TIMEOUT(events.seen.contains("ended 1"), 30000);
    QTest::qWait(200);
    QCOMPARE(events.seen.size(), 3);
    QVERIFY(events.seen.contains("failed 2")); // reported while the first one played
    events.seen.removeAll("failed 2");
    QCOMPARE(events.seen, (QStringList{"started 1", "ended 1"}));
    QVERIFY2(events.playedMs >= 900, qPrintable(QString::number(events.playedMs)));
}

// The next song's file is deleted while it waits for its turn: it was opened when it was made
// ready, so it still plays whole (as an open file does on Linux), after the current one.
void TestMixPlayer::nextSongDeletedWhileItWaits() {
    QTemporaryDir dir;
    const QString current = dir.filePath("current.wav"), next = dir.filePath("next.m4a");
    QCOMPARE(
        QProcess::execute("gst-launch-1.0", {"-q", "audiotestsrc", "num-buffers=86", "!",
                                             "audio/x-raw,rate=44100,channels=2", "!", "wavenc",
                                             "!", "filesink", "location=" + current}),
        0); // two seconds
    QVERIFY(QFile::copy(fixture("tone.m4a"), next));
    MixPlayer player("fakesink sync=true");
    Events events(player);
    player.play(current, 1);
    player.setNext(next, 2);
    QTRY_VERIFY(events.seen.contains("started 1"));
    // Made ready: the process holds the file open.
    QTRY_VERIFY_WITH_TIMEOUT(processHasOpen(next), 30000);
    QVERIFY(QFile::remove(next));
    QTRY_COMPARE_WITH_TIMEOUT(events.seen,
                              (QStringList{"started 1", "ended 1", "started 2", "ended 2"}), 30000);
    QVERIFY2(events.playedMs >= 1000, qPrintable(QString::number(events.playedMs)));
}

// A film in the library: only its sound plays, and nothing of the system's video output is
// loaded. A film without sound is over at once.
void TestMixPlayer::filmsPlayTheirSoundOnly() {
    QTemporaryDir dir;
    const QString silent = dir.filePath("silent.ogv"), film = dir.filePath("film.ogv");
    QCOMPARE(QProcess::execute("gst-launch-1.0",
                               {"-q", "videotestsrc", "num-buffers=20", "!", "theoraenc", "!",
                                "oggmux", "!", "filesink", "location=" + silent}),
             0);
    QCOMPARE(
        QProcess::execute("gst-launch-1.0",
                          {"-q", "videotestsrc", "num-buffers=20", "!", "theoraenc", "!", "oggmux",
                           "name=m", "!", "filesink", "location=" + film, "audiotestsrc",
                           "num-buffers=20", "!", "audioconvert", "!", "vorbisenc", "!", "m."}),
        0);
    MixPlayer player("fakesink sync=true");
    Events events(player);
    player.play(silent, 1);
    QTRY_COMPARE_WITH_TIMEOUT(player.state(), Player::State::Idle, 30000);
    QVERIFY(events.seen.endsWith("ended 1") || events.seen.endsWith("failed 1"));
    events.seen.clear();
    player.play(film, 2);
    QTRY_COMPARE_WITH_TIMEOUT(events.seen, QStringList{"started 2"}, 30000);
    QTRY_VERIFY_WITH_TIMEOUT(player.position() > 0, 30000);
}

// A song found under a name written in Latin-1 plays from that very file, now and as the next.
void TestMixPlayer::namesThatAreNoUtf8Play() {
    QTemporaryDir dir;
    QFile tone(fixture("tone.m4a"));
    QVERIFY(tone.open(QIODevice::ReadOnly));
    const QByteArray bytes = tone.readAll();
    QStringList files;
    for (const char* name : {"/caf\xe9.m4a", "/th\xe9.m4a"}) {
        const QByteArray file = QFile::encodeName(dir.path()) + name;
        QFile out;
        QVERIFY(out.open(::fopen(file.constData(), "wb"), QIODevice::WriteOnly,
                         QFile::AutoCloseHandle));
        QCOMPARE(out.write(bytes), bytes.size());
        files << Paths::decodeName(file);
    }
    MixPlayer player("fakesink sync=true");
    Events events(player);
    player.play(files[0], 1);
    player.setNext(files[1], 2);
    QTRY_COMPARE_WITH_TIMEOUT(events.seen,
                              (QStringList{"started 1", "ended 1", "started 2", "ended 2"}), 30000);
    for (const QString& file : files)
        ::unlink(Paths::encodeName(file).constData()); // QTemporaryDir cannot name them
}

// The next song lies on a share that stopped answering: its check never ends. The song before
// it plays to its end; the start bound of the song that hangs counts from when it was chosen,
// so when the jukebox starts it after a song longer than that bound, it fails at once and the
// song after it follows with no more than a moment's silence.
void TestMixPlayer::nextSongOnAPathThatHangs() {
    HangingFolder share({"gone.m4a"});
    if (!share.ready())
        QSKIP("needs FUSE and python3-fusepy");
    QTemporaryDir dir;
    const QString current = dir.filePath("current.wav");
    QCOMPARE(
        QProcess::execute("gst-launch-1.0", {"-q", "audiotestsrc", "num-buffers=172", "!",
                                             "audio/x-raw,rate=44100,channels=2", "!", "wavenc",
                                             "!", "filesink", "location=" + current}),
        0); // four seconds
    MixPlayer player("fakesink sync=true", std::chrono::seconds(2));
    Events events(player);
    QElapsedTimer silence;
    QString reason;
    // As the jukebox does: what follows a song that ended is started; after a failure, the
    // next in line.
    connect(&player, &Player::ended, this, [&](quint64 id) {
        if (id == 1) {
            silence.start();
            player.play(share.path("gone.m4a"), 3);
        }
    });
    connect(&player, &Player::failed, this, [&](quint64 id, const QString& why) {
        if (id == 3) {
            reason = why;
            player.play(fixture("tone.m4a"), 4);
        }
    });
    player.play(current, 1);
    player.setNext(share.path("gone.m4a"), 2);
    QTRY_VERIFY_WITH_TIMEOUT(events.seen.contains("started 4"), 60000);
    const qint64 silent = silence.elapsed();
    QVERIFY2(events.playedMs >= 3800, qPrintable(QString::number(events.playedMs)));
    QCOMPARE(reason, QString("the song did not start in time"));
    QVERIFY2(silent <= 1000, qPrintable(QString::number(silent)));
    player.stop();
}

namespace {
// What the process writes to its standard error while work runs, read back from a file.
QByteArray standardErrorOf(const std::function<void()>& work) {
    QTemporaryFile file;
    if (!file.open())
        return "cannot capture";
    std::fflush(stderr);
    const int saved = ::dup(2);
    ::dup2(file.handle(), 2);
    work();
    std::fflush(stderr);
    ::dup2(saved, 2);
    ::close(saved);
    file.seek(0);
    return file.readAll();
}
} // namespace

// What the libraries underneath say for their developers stays off standard error: Qt's image
// reader on a damaged JPEG, and ALSA looking for a card (where there is none; with a card it
// says nothing either way). The jukebox's own words still pass.
void TestMixPlayer::libraryNoiseStaysOffStandardError() {
    QTemporaryDir dir;
    const QByteArray damaged = QByteArray::fromHex("ffd8ffe000104a46494600010100000100010000ffdb"
                                                   "004300") +
                               QByteArray(30, '\x08');
    const QString cover = writeFile(dir, "cover.jpg", damaged);
    const auto provoke = [&] {
        QImage(cover).isNull();
        qWarning("libpng error: Write Error");
        // Played to the default output, which looks for a card through ALSA (without one it
        // fails or plays nowhere; with one it plays).
        MixPlayer player("");
        QSignalSpy failed(&player, &Player::failed);
        QSignalSpy started(&player, &Player::started);
        player.play(qEnvironmentVariable("JW_TEST_DATA") + "/tone.m4a", 1);
        QTRY_VERIFY_WITH_TIMEOUT(failed.count() + started.count() > 0, 20000);
        std::fprintf(stderr, "jukewarden: still heard\n");
    };
    // Qt's messages reach the handler there was before (the test's own, here: this one).
    static QStringList messages;
    const QtMessageHandler original = qInstallMessageHandler(
        [](QtMsgType, const QMessageLogContext& context, const QString& text) {
            messages << QString::fromLatin1(context.category ? context.category : "") + ": " + text;
        });
    quietLibraryNoise();
    const QByteArray said = standardErrorOf(provoke);
    qWarning("jukewarden: a warning of our own");
    qInstallMessageHandler(original);
    QVERIFY2(!said.contains("ALSA lib") && !said.contains("AL lib"), said.constData());
    QVERIFY(said.contains("jukewarden: still heard"));
    QCOMPARE(messages, QStringList{"default: jukewarden: a warning of our own"});
}

JW_TEST_MAIN(TestMixPlayer)
#include "tst_MixPlayer.moc"
