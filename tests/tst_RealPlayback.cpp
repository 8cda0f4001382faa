// The real program's play loop on GStreamer: two queued songs play one after the other.
#include "TestSupport.h"
#include "app/AppController.h"
#include "app/GstMediaOpener.h"
#include "queue/Playlist.h"

#include <QElapsedTimer>
#include <QFileInfo>
#include <QLabel>
#include <QLineEdit>
#include <QSettings>
#include <QTableView>

class TestRealPlayback : public QObject {
    Q_OBJECT
private slots:
    void twoQueuedSongsPlayInTurn();
    void recordingWithFavouritesAtStart();
};

void TestRealPlayback::twoQueuedSongsPlayInTurn() {
    qputenv("JUKEWARDEN_AUDIO_SINK", "fakesink sync=true");
    const QString data = qEnvironmentVariable("JW_TEST_DATA");
    auto location = [&](const char* name) {
        return "file://localhost" + QUrl::toPercentEncoding(data + "/" + name, "/");
    };
    QTemporaryDir dir;
    QSettings("Jukewarden", "Jukewarden")
        .setValue(
            "path",
            writeFile(
                dir, "library.xml",
                libraryXml(trackXml(1, "First", "Tone", "Demo", "1000", location("tone-xing.mp3")) +
                           trackXml(2, "Second", "Tone", "Demo", "1200", location("tone.m4a")))));
    FakeDesktop desktop;
    GstMediaOpener opener;
    AppServices services{&desktop, &opener, "http://127.0.0.1:1/Jukewarden"};
    AppController controller(services);
    controller.start();
    controller.show();
    QVERIFY(QTest::qWaitForWindowExposed(&controller));
    auto* table = controller.findChild<QTableView*>("songTableView");
    auto* nowPlaying = controller.findChild<QLabel*>("nowPlayingTextField");

    QElapsedTimer timer;
    timer.start();
    for (int row : {0, 1}) {
        const QModelIndex index = table->model()->index(row, 0);
        table->selectRow(row);
        emit table->doubleClicked(index);
    }
    QCOMPARE(nowPlaying->text(), QString("Tone - First"));
    QCOMPARE(controller.playlist()->count(), 1);
    QTRY_COMPARE_WITH_TIMEOUT(nowPlaying->text(), QString("Tone - Second"), 5000);
    QCOMPARE(controller.playlist()->count(), 0);
    QTRY_COMPARE_WITH_TIMEOUT(nowPlaying->text(), QString(), 5000);
    QVERIFY(!controller.currentSong());
    QVERIFY(timer.elapsed() >= 2000); // both songs played in real time
}

// The README's recording example with favourites playing from the start: a sink may report a
// position after preroll, and nothing about that may stop the jukebox.
void TestRealPlayback::recordingWithFavouritesAtStart() {
    QTemporaryDir dir;
    const QString wav = dir.filePath("party.wav");
    qputenv("JUKEWARDEN_AUDIO_SINK", ("wavenc ! filesink location=" + wav).toLocal8Bit());
    const QString data = qEnvironmentVariable("JW_TEST_DATA");
    const QString location = "file://localhost" + QUrl::toPercentEncoding(data + "/tone.m4a", "/");
    QSettings settings("Jukewarden", "Jukewarden");
    settings.setValue("path", writeFile(dir, "library.xml",
                                        libraryXml(trackXml(1, "Jazz", "Tone", "Demo", "1200",
                                                            location.toUtf8()))));
    settings.setValue("playEmpty", 1);
    settings.setValue("favoriteMusic", "jazz");
    settings.sync();
    FakeDesktop desktop;
    {
        GstMediaOpener opener;
        AppController controller(AppServices{&desktop, &opener, "http://127.0.0.1:1/Jukewarden"});
        controller.start();
        QVERIFY(controller.currentSong()); // a favourite plays from the start
        QTRY_VERIFY_WITH_TIMEOUT(QFileInfo(wav).size() > 44 + 48000, 10000);
    }
    for (const FakeDesktop::Alert& alert : desktop.alerts)
        QVERIFY2(alert.title != "Exception", qPrintable(alert.message));
    qunsetenv("JUKEWARDEN_AUDIO_SINK");
}

JW_TEST_MAIN(TestRealPlayback)
#include "tst_RealPlayback.moc"
