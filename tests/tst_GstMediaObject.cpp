/*
 * Opens audio files through GstMediaOpener and drives the MediaObject it returns, checking rate,
 * position and length after each control. The opener turns a URL into a local path or refuses it,
 * and a null pointer stands for a refused file. Once a song is open, a rate of zero is how the
 * tests see that it no longer plays, so they poll it instead of waiting for a signal. The sink is
 * chosen through the environment before the first test, and playback runs in real time. Prepared
 * songs come from the folder in JW_TEST_DATA, while the films are made on the spot with
 * gst-launch-1.0.
 */
#include "TestSupport.h"
#include "app/GstMediaObject.h"
#include "app/GstMediaOpener.h"

#include <QElapsedTimer>
#include <QProcess>
#include <QThread>

namespace {
QUrl fixture(const QString& name) {
    return QUrl::fromLocalFile(qEnvironmentVariable("JW_TEST_DATA") + "/" + name);
}

// Multiplies before dividing because the division drops fractions: 22050 at a scale of 44100 gives
// 500, where dividing first would give 0. The scale must not be zero.
qint64 ms(const MediaTime& t) {
    return t.timeValue * 1000 / t.timeScale;
}
} // namespace

class TestGstMediaObject : public QObject {
    Q_OBJECT
private slots:
    // Has to be set before anything is opened. The fakesink discards the sound, and sync=true
    // makes it keep to the clock; without that a song would rush through and the timed checks on
    // position would mean nothing.
    void initTestCase() { qputenv("JUKEWARDEN_AUDIO_SINK", "fakesink sync=true"); }
    void localFile_data();
    void localFile();
    void opens_data();
    void opens();
    void refusesWhatIsNotAudio_data();
    void refusesWhatIsNotAudio();
    void playsToTheEnd();
    void seekKeepsPlayingAndGotoEndStops();
    void pauseHoldsThePosition();
    void videoFilesLoadNoVideoOutput();

private:
    std::unique_ptr<MediaObject> open(const QString& name) {
        // The opener is destroyed on return, so the media object must go on working without it.
        GstMediaOpener opener(5);
        return opener.open(fixture(name));
    }
};

// An empty expected path means that the URL is refused as a local file.
void TestGstMediaObject::localFile_data() {
    QTest::addColumn<QString>("url");
    QTest::addColumn<QString>("file");
    // The host localhost counts as this machine, and %C3%A9 is the two UTF-8 bytes of one letter,
    // é.
    QTest::newRow("iTunes style") << "file://localhost/Users/a/My%20Song%C3%A9.mp3"
                                  << "/Users/a/My Songé.mp3";
    QTest::newRow("no host") << "file:///tmp/a.mp3"
                             << "/tmp/a.mp3";
    // Decoded, this would become /tmp/a/b.mp3, a different file in a folder that the URL never
    // named.
    QTest::newRow("escaped slash is no folder") << "file:///tmp/a%2Fb.mp3"
                                                << "";
    QTest::newRow("escaped slash as a whole name") << "file:///tmp/%2F/b.mp3"
                                                   << "";
    // A decoded NUL would end the path for C file functions, which would then open /tmp/good.mp3.
    QTest::newRow("escaped NUL cuts nothing short") << "file:///tmp/good.mp3%00.txt"
                                                    << "";
    QTest::newRow("escaped NUL alone") << "file:///tmp/%00"
                                       << "";
    // Decoding happens once: %25 becomes a plain percent sign, which is not read as the start of
    // another escape.
    QTest::newRow("escaped percent") << "file:///tmp/100%25.mp3"
                                     << "/tmp/100%.mp3";
    QTest::newRow("double slash kept") << "file:///tmp//a.mp3"
                                       << "/tmp//a.mp3";
    QTest::newRow("other host") << "file://server/tmp/a.mp3"
                                << "";
    QTest::newRow("web") << "http://example.org/a.mp3"
                         << "";
    QTest::newRow("relative") << "file:a.mp3"
                              << "";
}

void TestGstMediaObject::localFile() {
    QFETCH(QString, url);
    QTEST(GstMediaOpener::localFile(QUrl(url)), "file");
}

void TestGstMediaObject::opens_data() {
    QTest::addColumn<QString>("name");
    QTest::addColumn<int>("lengthMs");
    QTest::newRow("MP3 with a Xing header") << "tone-xing.mp3" << 1000;
    QTest::newRow("MP3 without a header") << "tone-noheader.mp3" << 1500;
    QTest::newRow("M4A") << "tone.m4a" << 1200;
}

void TestGstMediaObject::opens() {
    QFETCH(QString, name);
    QFETCH(int, lengthMs);
    std::unique_ptr<MediaObject> media = open(name);
    QVERIFY(media);
    QCOMPARE(media->currentTime().timeValue, 0);
    // Checked first because ms() divides by the scale.
    QVERIFY(media->duration().timeScale != 0);
    // Encoders pad a little; the length must be right when the song starts.
    QVERIFY2(qAbs(ms(media->duration()) - lengthMs) <= 120,
             qPrintable(QString::number(ms(media->duration()))));
    QCOMPARE(media->rate(), 0.0f);
}

void TestGstMediaObject::refusesWhatIsNotAudio_data() {
    QTest::addColumn<QUrl>("url");
    QTest::newRow("missing") << fixture("missing.mp3");
    QTest::newRow("zero length") << fixture("empty.mp3");
    QTest::newRow("text") << fixture("corrupt.mp3");
    QTest::newRow("truncated M4A") << fixture("truncated.m4a");
    // An empty name leaves just the data folder's own path and a slash.
    QTest::newRow("a folder") << fixture("");
    QTest::newRow("web address") << QUrl("http://127.0.0.1:9/a.mp3");
}

void TestGstMediaObject::refusesWhatIsNotAudio() {
    QFETCH(QUrl, url);
    GstMediaOpener opener(5);
    QElapsedTimer timer;
    timer.start();
    QVERIFY(!opener.open(url));
    // The refusal must also come in time: the timer covers the whole open() call.
    QVERIFY(timer.elapsed() < 6000);
}

void TestGstMediaObject::playsToTheEnd() {
    for (const char* name : {"tone-xing.mp3", "tone-noheader.mp3", "tone.m4a"}) {
        std::unique_ptr<MediaObject> media = open(name);
        QVERIFY(media);
        media->setVolume(0.3f);
        media->play();
        QVERIFY(media->rate() != 0.0f);
        // The longest of these songs lasts about 1.5 s, so five seconds leave ample room at real
        // speed.
        QTRY_COMPARE_WITH_TIMEOUT(media->rate(), 0.0f, 5000);
        // Exactly equal, without a tolerance: at the end the position is the duration itself.
        QCOMPARE(media->currentTime().timeValue, media->duration().timeValue);
        media->play(); // at the end nothing more plays
        QCOMPARE(media->rate(), 0.0f);
    }
}

void TestGstMediaObject::seekKeepsPlayingAndGotoEndStops() {
    std::unique_ptr<MediaObject> media = open("tone-noheader.mp3");
    media->play();
    MediaTime half = media->duration();
    // Only the value is halved and the scale stays, so 1500 ms becomes 750 ms.
    half.timeValue /= 2;
    media->setCurrentTime(half);
    QVERIFY(media->rate() != 0.0f);
    // Asks for more than the target itself, about 800 ms here, so a position that merely stands at
    // the target does not pass.
    QTRY_VERIFY(ms(media->currentTime()) > ms(half) + 50);
    media->gotoEnd();
    QCOMPARE(media->rate(), 0.0f);
    QCOMPARE(media->currentTime().timeValue, media->duration().timeValue);
    // Gives a late change from the playback time to show: the rate must still be zero afterwards.
    QThread::msleep(200);
    QCOMPARE(media->rate(), 0.0f);
}

void TestGstMediaObject::pauseHoldsThePosition() {
    std::unique_ptr<MediaObject> media = open("tone.m4a");
    media->play();
    QTRY_VERIFY(ms(media->currentTime()) > 200);
    media->stop();
    QCOMPARE(media->rate(), 0.0f);
    const qint64 held = ms(media->currentTime());
    QThread::msleep(400);
    // A song still running would have moved on by about 400 ms in this time.
    QVERIFY(qAbs(ms(media->currentTime()) - held) < 50);
    // stop() keeps the position, so playing the whole song again needs an explicit return to zero.
    media->setCurrentTime({0, 1000, 0});
    media->play();
    QTRY_COMPARE_WITH_TIMEOUT(media->rate(), 0.0f, 5000); // plays the whole song again
}

JW_TEST_MAIN(TestGstMediaObject)
#include "tst_GstMediaObject.moc"

// A film in the library: only its sound plays, and nothing of the system's video output is
// loaded (an installed video sink used to crash the program). A film without sound is refused.
void TestGstMediaObject::videoFilesLoadNoVideoOutput() {
    QTemporaryDir dir;
    const QString silent = dir.filePath("silent.ogv"), film = dir.filePath("film.ogv");
    // execute() blocks until the tool exits and gives a nonzero result if it fails or cannot be
    // started. num-buffers ends the stream; without it the source would run on and the call would
    // not return.
    QCOMPARE(QProcess::execute("gst-launch-1.0",
                               {"-q", "videotestsrc", "num-buffers=20", "!", "theoraenc", "!",
                                "oggmux", "!", "filesink", "location=" + silent}),
             0);
    // The muxer is named m so that the second branch, the sound, can join it through "m." and both
    // streams land in one file.
    QCOMPARE(
        QProcess::execute("gst-launch-1.0",
                          {"-q", "videotestsrc", "num-buffers=20", "!", "theoraenc", "!", "oggmux",
                           "name=m", "!", "filesink", "location=" + film, "audiotestsrc",
                           "num-buffers=20", "!", "audioconvert", "!", "vorbisenc", "!", "m."}),
        0);
    GstMediaOpener opener(5);
    QVERIFY(!opener.open(QUrl::fromLocalFile(silent)));
    std::unique_ptr<MediaObject> media = opener.open(QUrl::fromLocalFile(film));
    QVERIFY(media);
    media->play();
    // A position past zero shows that the film's sound is really running.
    QTRY_VERIFY_WITH_TIMEOUT(ms(media->currentTime()) > 0, 5000);
}
