/*
 * Drives a real AppController through its own widgets, with the desktop and the media player
 * replaced by fakes, and checks what is played, queued, shown and stored. A test writes any
 * settings it needs, calls start(), then queues songs with add() and toggles play. Time moves by
 * hand: the test advances the fake song and calls the controller's timeout() instead of waiting.
 * The controller reads the same QSettings, so init() wipes them before each test.
 */
#include "TestSupport.h"
#include "app/AppController.h"
#include "queue/Playlist.h"

#include <QLabel>
#include <QLineEdit>
#include <QMessageBox>
#include <QPushButton>
#include <QSettings>
#include <QSlider>
#include <QTableView>

namespace {
// The name also makes the file name, so "q1.mp3" in m_opener.missing makes song q1 unopenable.
QByteArray track(int id, const QByteArray& name, const QByteArray& artist, int ms) {
    return trackXml(id, name, artist, "Album", QByteArray::number(ms),
                    "file://localhost/music/" + name + ".mp3");
}

QByteArray fixture() {
    // Some lengths sit on the edges of the rules: after 590 s, 10,999 ms still fits a ten-minute
    // queue and 11,000 ms does not. The songs by Fav are the favourites, since init() sets
    // favoriteMusic to "fav".
    return libraryXml(
        track(1, "q1", "Guest", 180000) + track(2, "q2", "Guest", 180000) +
        track(3, "q3", "Guest", 180000) + track(4, "q4", "Guest", 180000) +
        track(5, "q5", "Guest", 180000) + track(6, "long", "Guest", 590000) +
        track(7, "edge", "Guest", 10999) + track(8, "over", "Guest", 11000) +
        track(9, "sixtyone", "Guest", 61000) + track(10, "f1", "Fav", 120000) +
        track(11, "f2", "Fav", 120000) + track(12, "f3", "Fav", 120000) +
        trackXml(13, "odd", "Guest", "", "1000", "file://localhost/music/odd%zz.mp3"));
}
} // namespace

class TestAppControllerPlayback : public QObject {
    Q_OBJECT
private slots:
    void init();
    // Qt Test calls this even after a failed test, so the controller is gone before init() resets
    // the settings and fakes it uses.
    void cleanup() { m_controller.reset(); }
    void startsIdleWhenPlayEmptyIsOff();
    void startsAFavouriteWhenPlayEmptyIsOn();
    void firstSongStartsAtOnceOthersWait();
    void playButtonOffOnlyQueues();
    void musicGoesOnUnderAnAlert();
    void queueFavouritePattern();
    void countingGoesOnWhileBetweenIsOff();
    void dueFavouriteThatCannotOpen();
    void missingFilesAreDropped();
    void unopenableFavouritesStayFavourites();
    void queueLimit();
    void pauseAndResume();
    void skipWhilePaused();
    void seekingToTheEnd();
    void timeLabels_data();
    void timeLabels();
    void queueLabel();
    void volume();

private:
    void start();
    void add(const QString& name);
    void clickPlay() { m_ui.play->click(); }
    // 1,000,000 ms is more than the longest fixture song (590 s), so the song is at its end, and
    // timeout() lets the controller notice and move on. A failed check here leaves only this
    // helper, not the calling test.
    void finishSong() {
        QVERIFY(m_opener.current());
        m_opener.current()->advanceMs(1000000);
        m_controller->timeout();
    }
    QString nowPlaying() const { return m_ui.nowPlaying->text(); }
    // QSettings objects for the same file in one process see each other's changes at once, so this
    // also works after start(), in the middle of a party.
    static void set(const QString& key, const QVariant& value) {
        QSettings("Jukewarden", "Jukewarden").setValue(key, value);
    }

    QTemporaryDir m_dir;
    FakeDesktop m_desktop;
    FakeMediaOpener m_opener;
    // Declared after the fakes so that it is destroyed before them: it was given pointers to both.
    std::unique_ptr<AppController> m_controller;
    // The controller's window owns these widgets; they are valid from start() until cleanup().
    struct {
        QTableView* songs;
        QPushButton* play;
        QLabel *nowPlaying, *queue, *elapsed, *remaining;
        QSlider *progress, *volume;
    } m_ui{};
};

void TestAppControllerPlayback::init() {
    QSettings("Jukewarden", "Jukewarden").clear();
    set("path", writeFile(m_dir, "library.xml", fixture()));
    set("favoriteMusic", "fav");
    set("beg", 0);
    // The fakes live as long as the test object, so without this reset beeps and opened files
    // would add up from test to test.
    m_desktop = FakeDesktop();
    m_opener.missing.clear();
    m_opener.openedFiles.clear();
    m_opener.durationsMs.clear();
}

void TestAppControllerPlayback::start() {
    AppServices services;
    services.desktop = &m_desktop;
    services.mediaOpener = &m_opener;
    services.productPage = "http://127.0.0.1:1/Jukewarden"; // refused at once
    m_controller = std::make_unique<AppController>(services);
    // A favourite may start playing in here already, so playEmpty and the missing files have to be
    // set before.
    m_controller->start();
    m_controller->show();
    // add() clicks at positions taken from the table's layout, so the window has to be up first.
    QVERIFY(QTest::qWaitForWindowExposed(m_controller.get()));
    m_ui.songs = m_controller->findChild<QTableView*>("songTableView");
    m_ui.play = m_controller->findChild<QPushButton*>("playButton");
    m_ui.nowPlaying = m_controller->findChild<QLabel*>("nowPlayingTextField");
    m_ui.queue = m_controller->findChild<QLabel*>("playlistTextField");
    m_ui.elapsed = m_controller->findChild<QLabel*>("elapsedTextField");
    m_ui.remaining = m_controller->findChild<QLabel*>("remainingTextField");
    m_ui.progress = m_controller->findChild<QSlider*>("progressSlider");
    m_ui.volume = m_controller->findChild<QSlider*>("volumeSlider");
}

// Selects the song by clicking it and queues it by double-clicking it, as a guest does.
void TestAppControllerPlayback::add(const QString& name) {
    auto* search = m_controller->findChild<QLineEdit*>("searchField");
    search->setText(QString("\"%1\"").arg(name));
    const QModelIndex index = m_ui.songs->model()->index(0, 0);
    // The search has to bring the wanted song to the first row; otherwise the clicks below would
    // queue another one.
    QCOMPARE(index.data().toString(), name);
    const QPoint at = m_ui.songs->visualRect(index).center();
    QTest::mouseClick(m_ui.songs->viewport(), Qt::LeftButton, {}, at);
    QTest::mouseDClick(m_ui.songs->viewport(), Qt::LeftButton, {}, at);
    search->clear();
}

void TestAppControllerPlayback::startsIdleWhenPlayEmptyIsOff() {
    start();
    QVERIFY(!m_controller->currentSong());
    QCOMPARE(nowPlaying(), QString());
    // Checked means that songs may play, not that one is playing.
    QVERIFY(m_ui.play->isChecked());
    QVERIFY(m_ui.progress->isHidden() && m_ui.elapsed->isHidden() && m_ui.remaining->isHidden());
    QCOMPARE(m_ui.queue->text(), QString("0 songs, 0 minutes"));
    QCOMPARE(m_controller->favorites()->count(), 3);
    // Play with an empty queue and play-when-empty off changes nothing but the button.
    clickPlay();
    clickPlay();
    QVERIFY(!m_controller->currentSong());
    QVERIFY(m_opener.openedFiles.isEmpty());
}

void TestAppControllerPlayback::startsAFavouriteWhenPlayEmptyIsOn() {
    set("playEmpty", 1);
    start();
    QVERIFY(m_controller->currentSong());
    QVERIFY(nowPlaying().startsWith("Fav - f"));
    QVERIFY(m_opener.current()->playing);
    QVERIFY(!m_ui.progress->isHidden());
    // A favourite stays in its list when played, and one that fills an empty queue does not add to
    // playCount.
    QCOMPARE(m_controller->favorites()->count(), 3);
    QCOMPARE(m_controller->playCount(), 0);
}

void TestAppControllerPlayback::firstSongStartsAtOnceOthersWait() {
    start();
    add("q1");
    QCOMPARE(nowPlaying(), QString("Guest - q1"));
    // A song leaves the queue as it starts, so the count and the label cover only the waiting
    // ones.
    QCOMPARE(m_controller->playlist()->count(), 0);
    QVERIFY(m_opener.current()->playing);
    QCOMPARE(m_opener.current()->volume, float(m_ui.volume->value()) / m_ui.volume->maximum());
    // The slider counts in the player's own units, so its values compare directly with the song's
    // position.
    QCOMPARE(m_ui.progress->maximum(), 180 * FakeMediaObject::Scale);
    QVERIFY(!m_controller->library()->selectedSong()); // the selection was cleared
    add("q2");
    QCOMPARE(nowPlaying(), QString("Guest - q1"));
    QCOMPARE(m_ui.queue->text(), QString("1 song, 3 minutes"));
    m_controller->timeout(); // still playing: nothing changes
    QCOMPARE(nowPlaying(), QString("Guest - q1"));
    finishSong();
    QCOMPARE(nowPlaying(), QString("Guest - q2"));
    QCOMPARE(m_ui.queue->text(), QString("0 songs, 0 minutes"));
    finishSong();
    QCOMPARE(nowPlaying(), QString());
    QVERIFY(!m_controller->currentSong());
    QVERIFY(m_ui.progress->isHidden());
}

// An alert left up (the update offer, say) does not stop the music: the next song follows.
void TestAppControllerPlayback::musicGoesOnUnderAnAlert() {
    start();
    add("q1");
    add("q2");
    QMessageBox alert(QMessageBox::NoIcon, "A Free update, 9, is available for download.", "",
                      QMessageBox::Ok, m_controller.get());
    alert.setWindowModality(Qt::ApplicationModal);
    // show() returns at once where exec() would block, so the test can go on under the open box.
    alert.show();
    QVERIFY(QApplication::activeModalWidget());
    finishSong();
    QCOMPARE(nowPlaying(), QString("Guest - q2"));
    alert.close();
}

void TestAppControllerPlayback::playButtonOffOnlyQueues() {
    start();
    clickPlay();
    QVERIFY(!m_ui.play->isChecked());
    add("q1");
    QVERIFY(!m_controller->currentSong());
    QCOMPARE(m_controller->playlist()->count(), 1);
    clickPlay();
    QCOMPARE(nowPlaying(), QString("Guest - q1"));
}

void TestAppControllerPlayback::queueFavouritePattern() {
    set("playBetween", 1);
    set("betweenCount", 2);
    start();
    clickPlay(); // pause, so the queue fills first
    for (const char* name : {"q1", "q2", "q3", "q4", "q5"})
        add(name);
    clickPlay();
    QStringList played{nowPlaying()};
    // The first name was taken above; seven more follow. The count rises as a queued song starts:
    // q1 makes 1, q2 makes 2, so a favourite is due and the count returns to 0. The same happens
    // after q3 and q4. After q5 the count is only 1 and the queue is empty, so nothing plays.
    for (int i = 0; i < 7; ++i) {
        finishSong();
        played << nowPlaying();
    }
    for (QString& p : played)
        p = p.startsWith("Fav") ? "F" : p.isEmpty() ? "-" : "Q";
    QCOMPARE(played.join(""), QString("QQFQQFQ-"));
}

void TestAppControllerPlayback::countingGoesOnWhileBetweenIsOff() {
    start();
    clickPlay();
    // The second q1 is a duplicate that waits its turn like any other song.
    for (const char* name : {"q1", "q2", "q3", "q4", "q5", "q1"})
        add(name);
    clickPlay();
    for (int i = 0; i < 4; ++i)
        finishSong();
    QCOMPARE(m_controller->playCount(), 5);
    set("playBetween", 1);
    set("betweenCount", 3);
    // The count of 5 is already past the new limit of 3, so a favourite comes at once, ahead of
    // the waiting q1. Testing for equality would miss it.
    finishSong();
    QVERIFY(nowPlaying().startsWith("Fav"));
    QCOMPARE(m_controller->playCount(), 0);
    set("betweenCount", -4); // reads as 0: no between-songs favourite at all
    finishSong();
    QCOMPARE(nowPlaying(), QString("Guest - q1"));
}

void TestAppControllerPlayback::dueFavouriteThatCannotOpen() {
    set("playBetween", 1);
    set("betweenCount", 1);
    m_opener.missing = {"f1.mp3", "f2.mp3", "f3.mp3"};
    start();
    add("q1");
    add("q2");
    // q1 brought the count to 1, so a favourite is due. None opens, and q2 has to follow within
    // the same timeout() rather than leave a silence.
    finishSong();
    QCOMPARE(nowPlaying(), QString("Guest - q2"));
    QCOMPARE(m_controller->playCount(), 1); // reset to 0, then q2 counted
}

void TestAppControllerPlayback::missingFilesAreDropped() {
    m_opener.missing = {"q1.mp3", "q3.mp3"};
    start();
    clickPlay();
    add("q1");
    add("q2");
    clickPlay();
    QCOMPARE(nowPlaying(), QString("Guest - q2"));
    QCOMPARE(m_controller->playlist()->count(), 0);
    QCOMPARE(m_ui.queue->text(), QString("0 songs, 0 minutes"));
    // Ends q2 and leaves the player idle, so the songs added next are tried at once.
    finishSong();
    add("q3"); // only a missing file: dropped, nothing plays
    QVERIFY(!m_controller->currentSong());
    // openedFiles also records attempts that fail, so an unchanged size shows that no opening was
    // tried.
    const qsizetype attempts = m_opener.openedFiles.size();
    add("odd"); // a location that is no valid URL is never handed to the player
    QVERIFY(!m_controller->currentSong());
    QCOMPARE(m_opener.openedFiles.size(), attempts);
    QCOMPARE(m_controller->playlist()->count(), 0);
    QCOMPARE(nowPlaying(), QString());
    QCOMPARE(m_ui.queue->text(), QString("0 songs, 0 minutes"));
}

void TestAppControllerPlayback::unopenableFavouritesStayFavourites() {
    set("playEmpty", 1);
    m_opener.missing = {"f1.mp3", "f2.mp3", "f3.mp3"};
    start();
    QVERIFY(!m_controller->currentSong());
    QCOMPARE(nowPlaying(), QString());
    QCOMPARE(m_controller->favorites()->count(), 3);
    // Three attempts for three favourites: the controller gives up after one round instead of
    // trying for ever.
    QCOMPARE(m_opener.openedFiles.size(), 3);
}

void TestAppControllerPlayback::queueLimit() {
    set("maxQueue", 10);
    start();
    // With play on, the first song would leave the queue at once and not count towards the limit.
    clickPlay();
    add("long"); // 590 s
    add("over"); // 11,000 ms: 590 + 11 > 600
    QCOMPARE(m_desktop.beeps, 1);
    QCOMPARE(m_controller->playlist()->count(), 1);
    // A refused song stays selected, while queueing a song clears the selection.
    QCOMPARE(m_controller->library()->selectedSong()->name(), QString("over"));
    add("edge"); // 10,999 ms: 590 + 10 = 600, allowed
    QCOMPARE(m_desktop.beeps, 1);
    QCOMPARE(m_ui.queue->text(), QString("2 songs, 10 minutes"));
    set("maxQueue", 0);
    // 0 means no limit: this brings the queue to 590 + 10 + 590 = 1190 s.
    add("long");
    QCOMPARE(m_controller->playlist()->count(), 3);
}

void TestAppControllerPlayback::pauseAndResume() {
    start();
    add("q1");
    add("q2");
    FakeMediaObject* song = m_opener.current();
    song->advanceMs(30000);
    clickPlay(); // pause
    QVERIFY(!song->playing);
    // A paused song is stopped, as a finished one is, so these ticks must not take it for
    // finished.
    for (int i = 0; i < 5; ++i)
        m_controller->timeout();
    QCOMPARE(m_opener.current(), song); // no song was skipped
    QCOMPARE(nowPlaying(), QString("Guest - q1"));
    clickPlay(); // resume from the saved position
    QVERIFY(song->playing);
    // 30 s at 600 units a second is 18000. The seek comes before the second play, so the song goes
    // on where it stopped.
    QCOMPARE(song->calls, (QStringList{"play", "stop", "seek 18000", "play"}));
}

void TestAppControllerPlayback::skipWhilePaused() {
    start();
    add("q1");
    add("q2");
    clickPlay();
    m_ui.play->parentWidget()->findChild<QPushButton*>("forwardButton")->click();
    QCOMPARE(nowPlaying(), QString("Guest - q2"));
    // Skipping loads the next song but leaves play off; it starts with the next click.
    QVERIFY(!m_opener.current()->playing);
    QCOMPARE(m_opener.current()->position, 0);
    m_controller->timeout();
    QCOMPARE(nowPlaying(), QString("Guest - q2"));
    clickPlay();
    QVERIFY(m_opener.current()->playing);
}

void TestAppControllerPlayback::seekingToTheEnd() {
    start();
    add("q1");
    add("q2");
    add("q3");
    m_ui.progress->setValue(60 * FakeMediaObject::Scale);
    QCOMPARE(m_opener.current()->position, 60 * FakeMediaObject::Scale);
    QVERIFY(m_opener.current()->playing);
    QCOMPARE(m_ui.elapsed->text(), QString("1:00"));
    m_ui.progress->setValue(m_ui.progress->maximum()); // playing: next song within a tick
    QVERIFY(m_opener.current()->calls.contains("gotoEnd"));
    m_controller->timeout();
    QCOMPARE(nowPlaying(), QString("Guest - q2"));
    // The same move to the end as above, but with play off the ticks must not bring on q3.
    clickPlay(); // paused: the song waits at its end
    m_ui.progress->setValue(m_ui.progress->maximum());
    m_controller->timeout();
    m_controller->timeout();
    QCOMPARE(nowPlaying(), QString("Guest - q2"));
    QCOMPARE(m_ui.remaining->text(), QString("-0:00"));
}

void TestAppControllerPlayback::timeLabels_data() {
    QTest::addColumn<qint64>("position"); // 1/600 s
    QTest::addColumn<qint64>("length");
    QTest::addColumn<QString>("elapsed");
    QTest::addColumn<QString>("remaining");
    // Length and position are each cut to whole seconds before subtracting: 35994 / 600 = 59.99
    // gives 59, and 180 - 59 = 121 s is 2:01. Cutting the exact rest, 120.01 s, would show 2:00,
    // and the two labels would not add up to the length.
    QTest::newRow("59.99 s") << qint64(35994) << qint64(180 * 600) << "0:59"
                             << "-2:01";
    QTest::newRow("60 s") << qint64(36000) << qint64(180 * 600) << "1:00"
                          << "-2:00";
    QTest::newRow("100.5 of 200.9 s") << qint64(60300) << qint64(120540) << "1:40"
                                      << "-1:40";
    QTest::newRow("at the end") << qint64(120540) << qint64(120540) << "3:20"
                                << "-0:00";
    QTest::newRow("75 minutes") << qint64(0) << qint64((75 * 60 + 3) * 600) << "0:00"
                                << "-75:03";
}

void TestAppControllerPlayback::timeLabels() {
    QFETCH(qint64, position);
    QFETCH(qint64, length);
    // Turns player units into milliseconds: 120540 * 1000 / 600 = 200900. It has to be set before
    // add() opens the file.
    m_opener.durationsMs["q1.mp3"] = length * 1000 / FakeMediaObject::Scale;
    start();
    add("q1");
    QCOMPARE(m_opener.current()->length, length);
    m_opener.current()->position = position;
    m_controller->updateProgressSlider();
    QTEST(m_ui.elapsed->text(), "elapsed");
    QTEST(m_ui.remaining->text(), "remaining");
    QCOMPARE(m_ui.progress->value(), int(position));
}

void TestAppControllerPlayback::queueLabel() {
    start();
    clickPlay();
    QCOMPARE(m_ui.queue->text(), QString("0 songs, 0 minutes"));
    add("sixtyone");
    QCOMPARE(m_ui.queue->text(), QString("1 song, 1 minute"));
    // Minutes are rounded down, and each noun takes its plural from its own number.
    add("edge"); // 61 + 10 = 71 s
    QCOMPARE(m_ui.queue->text(), QString("2 songs, 1 minute"));
}

void TestAppControllerPlayback::volume() {
    set("volume", 0.25);
    start();
    QCOMPARE(m_ui.volume->value(), m_ui.volume->maximum() / 4);
    m_ui.volume->setValue(m_ui.volume->maximum() / 2); // nothing loaded: still stored
    // Polls with a fresh QSettings, as the value need not be stored by the time setValue()
    // returns.
    QTRY_COMPARE(QSettings("Jukewarden", "Jukewarden").value("volume").toDouble(), 0.5);
    add("q1");
    QCOMPARE(m_opener.current()->volume, 0.5f);
    m_ui.volume->setValue(m_ui.volume->maximum());
    QCOMPARE(m_opener.current()->volume, 1.0f);
}

JW_TEST_MAIN(TestAppControllerPlayback)
#include "tst_AppControllerPlayback.moc"
