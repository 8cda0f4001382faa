// More than one room: the player feeds a real snapserver through its FIFO, as the README shows,
// and a real snapclient on the loopback plays what arrives into a file. The tones of the songs
// arrive, across a song change, a pause and a skip. And a FIFO that nobody reads does not stop
// the music.
#include "TestSupport.h"
#include "player/MixPlayer.h"

#include <QElapsedTimer>
#include <QProcess>
#include <QSignalSpy>
#include <QSocketNotifier>
#include <QStandardPaths>
#include <QTcpServer>
#include <QtEndian>

#include <cmath>

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

namespace {
constexpr int Rate = 48000;

QString tone(const QTemporaryDir& dir, int hz, double seconds) {
    const QString file = dir.filePath(QString("%1.wav").arg(hz));
    const QStringList args = {"-q",
                              "audiotestsrc",
                              QString("freq=%1").arg(hz),
                              "volume=0.5",
                              QString("num-buffers=%1").arg(int(seconds * 100)),
                              "samplesperbuffer=441",
                              "!",
                              "audio/x-raw,rate=44100,channels=2",
                              "!",
                              "wavenc",
                              "!",
                              "filesink",
                              "location=" + file};
    return QProcess::execute("gst-launch-1.0", args) == 0 ? file : QString();
}

quint16 freePort() {
    QTcpServer server;
    server.listen(QHostAddress::LocalHost, 0);
    return server.serverPort();
}

// How strongly hz sounds in the tenth of a second from frame at, of raw 16-bit stereo.
double strength(const QByteArray& raw, qint64 at, int hz) {
    const qint64 count = Rate / 10;
    if ((at + count) * 4 > raw.size())
        return 0;
    const double k = 2 * std::cos(2 * M_PI * hz / Rate);
    double s1 = 0, s2 = 0;
    for (qint64 i = 0; i < count; ++i) {
        const double x = qFromLittleEndian<qint16>(raw.constData() + (at + i) * 4) / 32768.0;
        const double s = x + k * s1 - s2;
        s2 = s1;
        s1 = s;
    }
    return 2 * std::sqrt(std::max(0.0, s1 * s1 + s2 * s2 - k * s1 * s2)) / double(count);
}
} // namespace

class TestSnapcast : public QObject {
    Q_OBJECT
private slots:
    void partyReachesAnotherRoom();
    void fifoNobodyReadsPlaysHere();
    void readerThatStopsReadingLosesNoSong();
};

void TestSnapcast::partyReachesAnotherRoom() {
    if (QStandardPaths::findExecutable("snapserver").isEmpty() ||
        QStandardPaths::findExecutable("snapclient").isEmpty())
        QSKIP("needs snapserver and snapclient");
    QTemporaryDir dir;
    const QString fifo = dir.filePath("snapfifo"), heard = dir.filePath("heard.raw");
    const QString a = tone(dir, 440, 2.0), b = tone(dir, 660, 2.0), c = tone(dir, 990, 2.0);
    QVERIFY(!a.isEmpty() && !b.isEmpty() && !c.isEmpty());
    const quint16 streamPort = freePort(), controlPort = freePort();
    QProcess server, client;
    server.setProcessChannelMode(QProcess::ForwardedErrorChannel);
    server.start("snapserver",
                 {"-c", writeFile(dir, "snapserver.conf", ""), "--stream.source",
                  "pipe://" + fifo + "?name=party&mode=create&sampleformat=48000:16:2",
                  "--stream.port", QString::number(streamPort), "--stream.bind_to_address",
                  "127.0.0.1", "--tcp.port", QString::number(controlPort), "--tcp.bind_to_address",
                  "127.0.0.1", "--http.enabled", "false", "--server.datadir", dir.path(),
                  "--logging.sink", "null"});
    QVERIFY(server.waitForStarted());
    struct stat info {};
    QTRY_VERIFY_WITH_TIMEOUT(
        ::stat(QFile::encodeName(fifo).constData(), &info) == 0 && S_ISFIFO(info.st_mode), 5000);
    client.start("snapclient",
                 {"-h", "127.0.0.1", "-p", QString::number(streamPort), "--hostID",
                  "jukewarden-test", "--player", "file:filename=" + heard, "--logsink", "null"});
    QVERIFY(client.waitForStarted());
    // Connected: it writes what it plays, silence until the party begins.
    QTRY_VERIFY_WITH_TIMEOUT(QFileInfo(heard).size() > 0, 10000);
    {
        MixPlayer player("audioconvert ! audioresample ! "
                         "audio/x-raw,rate=48000,channels=2,format=S16LE ! filesink location=" +
                         QFile::encodeName(fifo));
        QStringList seen;
        connect(&player, &Player::started, this, [&](quint64 id) { seen << QString::number(id); });
        player.play(a, 1);
        QTRY_COMPARE(seen, QStringList{"1"});
        player.setNext(b, 2);
        // the song change, once the output found its reader
        QTRY_COMPARE_WITH_TIMEOUT(seen, (QStringList{"1", "2"}), 10000);
        QTest::qWait(500);
        player.pause();
        QTest::qWait(1000);
        player.resume();
        QTest::qWait(500);
        player.play(c, 3); // a skip
        QTRY_COMPARE(seen, (QStringList{"1", "2", "3"}));
        QTest::qWait(3000); // the client's buffer is a second behind
    }
    client.terminate();
    client.waitForFinished();
    server.terminate();
    server.waitForFinished();
    QFile file(heard);
    QVERIFY(file.open(QIODevice::ReadOnly));
    const QByteArray raw = file.readAll();
    QVERIFY2(raw.size() > Rate * 4 * 3, qPrintable(QString::number(raw.size())));
    // Each song is heard in order, and the first of them across the song change.
    QList<int> order;
    QMap<int, int> tenths;
    for (qint64 at = 0; (at + Rate / 10) * 4 <= raw.size(); at += Rate / 10) {
        for (int hz : {440, 660, 990}) {
            if (strength(raw, at, hz) > 0.05) {
                ++tenths[hz];
                if (order.isEmpty() || order.last() != hz)
                    order << hz;
            }
        }
    }
    QVERIFY2(tenths.value(440) >= 15 && tenths.value(660) >= 10 && tenths.value(990) >= 10,
             qPrintable(QString("%1 %2 %3")
                            .arg(tenths.value(440))
                            .arg(tenths.value(660))
                            .arg(tenths.value(990))));
    QCOMPARE(order.first(), 440);
    QCOMPARE(order.last(), 990);
}

// The FIFO is there but snapserver is not: the jukebox says so and plays on its own output.
void TestSnapcast::fifoNobodyReadsPlaysHere() {
    QTemporaryDir dir;
    const QString fifo = dir.filePath("snapfifo");
    QCOMPARE(::mkfifo(QFile::encodeName(fifo).constData(), 0600), 0);
    MixPlayer player("audioconvert ! audio/x-raw,rate=48000,channels=2,format=S16LE ! filesink "
                     "location=" +
                     QFile::encodeName(fifo));
    QSignalSpy started(&player, &Player::started);
    QSignalSpy ended(&player, &Player::ended);
    player.play(qEnvironmentVariable("JW_TEST_DATA") + "/tone.m4a", 1);
    QSignalSpy failed(&player, &Player::failed);
    QVERIFY2(started.wait(8000), // after the reader was waited for
             qPrintable(failed.isEmpty() ? QString() : failed.at(0).at(1).toString()));
    QVERIFY(ended.wait(8000));
}

// The room's reader stays but stops reading (a snapserver that hangs): the mix stands still, the
// player's watchdog opens the output again and, when that stands still too, plays here; the song
// goes on from where it was and ends, and nothing waits on the reader.
void TestSnapcast::readerThatStopsReadingLosesNoSong() {
    QTemporaryDir dir;
    const QString song = tone(dir, 440, 8.0);
    QVERIFY(!song.isEmpty());
    const QString fifo = dir.filePath("snapfifo");
    QCOMPARE(::mkfifo(QFile::encodeName(fifo).constData(), 0600), 0);
    // Reads 100 KB, then holds the pipe open without reading.
    StallingReader reader(fifo, 100 * 1024);
    QVERIFY(reader.isOpen());
    {
        MixPlayer player("audioconvert ! audio/x-raw,rate=48000,channels=2,format=S16LE ! "
                         "filesink location=" +
                         QFile::encodeName(fifo));
        QSignalSpy started(&player, &Player::started);
        QSignalSpy ended(&player, &Player::ended);
        QSignalSpy failed(&player, &Player::failed);
        player.play(song, 1);
        QVERIFY(started.wait(10000));
        QTRY_VERIFY_WITH_TIMEOUT(reader.bytesRead() >= 100 * 1024, 10000);
        // The song is 8 s long: it ends, played here, within a wide margin of that.
        QVERIFY2(
            ended.wait(40000) || ended.count() > 0,
            qPrintable(failed.isEmpty() ? QString("never ended") : failed.at(0).at(1).toString()));
        QCOMPARE(failed.count(), 0);
        QCOMPARE(ended.at(0).at(0).toULongLong(), 1ull);
    }
    reader.close(); // what still waits on the pipe is let go
}

JW_TEST_MAIN(TestSnapcast)
#include "tst_Snapcast.moc"
