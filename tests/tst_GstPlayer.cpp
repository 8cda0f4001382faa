// The GStreamer player on real files: songs follow each other without a gap, and whatever
// cannot be played fails at once, off the caller's thread, and the next song plays.
#include "TestSupport.h"
#include "player/GstPlayer.h"

#include <QSignalSpy>

#include <sys/stat.h>

namespace {
QString fixture(const QString& name) {
    return qEnvironmentVariable("JW_TEST_DATA") + "/" + name;
}

// "started 1", "ended 1", "failed 2", as they come.
struct Events {
    // One list for all three signals keeps their order relative to each other, which separate
    // spies would not show.
    QStringList seen;
    explicit Events(Player& player) {
        QObject::connect(&player, &Player::started,
                         [this](quint64 id) { seen << QString("started %1").arg(id); });
        QObject::connect(&player, &Player::ended,
                         [this](quint64 id) { seen << QString("ended %1").arg(id); });
        QObject::connect(&player, &Player::failed, [this](quint64 id, const QString&) {
            seen << QString("failed %1").arg(id);
        });
    }
};
} // namespace

class TestGstPlayer : public QObject {
    Q_OBJECT
private slots:
    void nextSongFollowsWithoutAGap();
    void whatCannotPlayFailsAndTheNextPlays_data();
    void whatCannotPlayFailsAndTheNextPlays();
    void pauseResumeAndStop();
};

void TestGstPlayer::nextSongFollowsWithoutAGap() {
    GstPlayer player("fakesink sync=true");
    Events events(player);
    player.play(fixture("tone-xing.mp3"), 1);
    // The state changes before play() returns, while the started event arrives later through the
    // event loop.
    QCOMPARE(player.state(), Player::State::Playing);
    QVERIFY(events.seen.isEmpty()); // never from inside the call
    // Set while the first song, about a second long, still plays, so that the player has it ready
    // at the end.
    player.setNext(fixture("tone.m4a"), 2);

    // The whole list is compared, so a missing, repeated or misplaced event fails the test.
    QTRY_COMPARE_WITH_TIMEOUT(events.seen,
                              (QStringList{"started 1", "ended 1", "started 2", "ended 2"}), 10000);
    QCOMPARE(player.state(), Player::State::Idle);
}

void TestGstPlayer::whatCannotPlayFailsAndTheNextPlays_data() {
    QTest::addColumn<QString>("file");
    QTest::newRow("missing") << "/nonexistent/song.mp3";
    // TEXT and FIFO are markers, not paths: the test replaces them with files in its own temporary
    // folder.
    QTest::newRow("not audio") << QString("TEXT");
    QTest::newRow("corrupt") << fixture("corrupt.mp3");
    // Opening a FIFO to read normally blocks until someone opens it to write, and nobody does
    // here.
    QTest::newRow("FIFO") << QString("FIFO");
    // Reading this device never reaches an end, so the player cannot wait for one.
    QTest::newRow("device") << "/dev/zero";
    QTest::newRow("folder") << qEnvironmentVariable("JW_TEST_DATA");
}

void TestGstPlayer::whatCannotPlayFailsAndTheNextPlays() {
    QFETCH(QString, file);
    QTemporaryDir dir;
    if (file == "TEXT")
        file = writeFile(dir, "words.mp3", QByteArray("not a song at all\n").repeated(200));
    if (file == "FIFO") {
        file = dir.filePath("fifo.mp3");
        QCOMPARE(mkfifo(QFile::encodeName(file).constData(), 0600), 0);
    }
    GstPlayer player("fakesink sync=true");
    Events events(player);
    player.play(file, 1);
    // Exactly one event: the song neither starts nor ends, and its failure is told once.
    QTRY_COMPARE_WITH_TIMEOUT(events.seen, QStringList{"failed 1"}, 5000);
    QCOMPARE(player.state(), Player::State::Idle);
    // The same player is used again, so a failure must leave nothing behind that blocks the next
    // song.
    player.play(fixture("tone.m4a"), 2);
    QTRY_COMPARE_WITH_TIMEOUT(events.seen, (QStringList{"failed 1", "started 2"}), 5000);
}

void TestGstPlayer::pauseResumeAndStop() {
    GstPlayer player("fakesink sync=true");
    Events events(player);
    QSignalSpy states(&player, &Player::stateChanged);
    QSignalSpy durations(&player, &Player::durationChanged);
    player.play(fixture("tone.m4a"), 5);
    QTRY_COMPARE(events.seen, QStringList{"started 5"});
    // The length may be known only after the song has started, so the test waits for its signal
    // before reading it.
    QTRY_VERIFY(!durations.isEmpty());
    // The song is about 1200 ms long; the range allows for the encoder's padding.
    QVERIFY(player.duration() > 1000 && player.duration() < 1400);
    player.pause();
    QCOMPARE(player.state(), Player::State::Paused);
    // Lets the position settle after the pause before it is taken as the reference.
    QTest::qWait(200);
    const qint64 held = player.position();
    QTest::qWait(200);
    QVERIFY(qAbs(player.position() - held) < 50);
    player.resume();
    QTRY_VERIFY(player.position() > held + 100);
    player.stop();
    QCOMPARE(player.state(), Player::State::Idle);
    // Longer than the whole song, so an end that was still on its way would have been recorded by
    // now.
    QTest::qWait(1500);
    QCOMPARE(events.seen, QStringList{"started 5"}); // a stopped song neither ends nor fails
}

JW_TEST_MAIN(TestGstPlayer)
#include "tst_GstPlayer.moc"
