// The window as a view of the jukebox: what its controls ask and what its labels show. The
// play loop's rules are the jukebox's own (tst_Jukebox).
#include "TestSupport.h"
#include "library/ITunesLibrary.h"
#include "queue/Queue.h"

#include <QLabel>
#include <QLineEdit>
#include <QMessageBox>
#include <QPushButton>
#include <QSettings>
#include <QSlider>
#include <QTableView>

namespace {
// Builds the library that the tests draw on, with lengths in milliseconds. "edge" (10,999) and
// "over" (11,000) are one millisecond apart but count as 10 and 11 whole seconds, so after "long"
// (590 s) the first just fits a limit of 600 s and the second does not. The three "Fav" songs are
// the favourites, because init() sets the favourite text to "fav".
QByteArray fixture() {
    return libraryXml(
        songXml(1, "q1", "Guest", 180000) + songXml(2, "q2", "Guest", 180000) +
        songXml(3, "q3", "Guest", 180000) + songXml(4, "q4", "Guest", 180000) +
        songXml(5, "q5", "Guest", 180000) + songXml(6, "long", "Guest", 590000) +
        songXml(7, "edge", "Guest", 10999) + songXml(8, "over", "Guest", 11000) +
        songXml(9, "sixtyone", "Guest", 61000) + songXml(10, "f1", "Fav", 120000) +
        songXml(11, "f2", "Fav", 120000) + songXml(12, "f3", "Fav", 120000) +
        trackXml(13, "odd", "Guest", "", "1000", "file://localhost/music/odd%zz.mp3"));
}
} // namespace

// A test first writes any settings of its own, then calls start(), and from there works the real
// controls while a fake player stands in for the sound. The order matters: the window is built in
// start(), from the settings as they are then.
class TestMainWindowPlayback : public QObject {
    Q_OBJECT
private slots:
    void init();
    void cleanup() { m_fx.reset(); }
    void startsIdleWhenPlayEmptyIsOff();
    void startsAFavouriteWhenPlayEmptyIsOn();
    void firstSongStartsAtOnceOthersWait();
    void playButtonOffOnlyQueues();
    void musicGoesOnUnderAnAlert();
    void queueLimitBeeps();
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
    void clickPlay() {
        m_ui.play->click();
        FakePlayer::settle();
    }
    // Ends the current song as if it had played out. It needs a song in the player: with an idle
    // one the check fails and finish() is not called.
    void finishSong() {
        QVERIFY(m_fx.player.id);
        m_fx.player.finish();
        FakePlayer::settle();
    }
    QString nowPlaying() const { return m_ui.nowPlaying->text(); }
    static void set(const QString& key, const QVariant& value) { JukeboxFixture::set(key, value); }

    QTemporaryDir m_dir;
    JukeboxFixture m_fx;
    // Another name for the fixture's player, not a copy. m_fx must stay declared above it, since
    // members are initialised in order of declaration.
    FakePlayer& m_player = m_fx.player;
    MainWindow* m_controller = nullptr;
    // Filled by start() with widgets that belong to the window, so use them only after start() and
    // before cleanup() resets the fixture.
    struct {
        QTableView* songs;
        QPushButton* play;
        QLabel *nowPlaying, *queue, *elapsed, *remaining;
        QSlider *progress, *volume;
    } m_ui{};
};

void TestMainWindowPlayback::init() {
    // QSettings keeps its values on disk from one test to the next. Without this, a "maxQueue" or
    // "volume" written by one test would shape those that follow.
    QSettings(Settings::defaultFileName(), QSettings::IniFormat).clear();
    set("path", writeFile(m_dir, "library.xml", fixture()));
    set("favoriteMusic", "fav");
    set("beg", 0);
    m_fx.reset();
    // A new fake desktop puts the beep count back to zero, which queueLimitBeeps() relies on when
    // it compares exact numbers.
    m_fx.desktop = FakeDesktop();
}

// Looks the widgets up by object name. findChild() gives null for an unknown name, so a widget
// renamed in the window must be renamed here too.
void TestMainWindowPlayback::start() {
    m_controller = m_fx.makeWindow();
    FakePlayer::settle();
    m_ui.songs = m_controller->findChild<QTableView*>("songTableView");
    m_ui.play = m_controller->findChild<QPushButton*>("playButton");
    m_ui.nowPlaying = m_controller->findChild<QLabel*>("nowPlayingLabel");
    m_ui.queue = m_controller->findChild<QLabel*>("queueLengthLabel");
    m_ui.elapsed = m_controller->findChild<QLabel*>("elapsedLabel");
    m_ui.remaining = m_controller->findChild<QLabel*>("remainingLabel");
    m_ui.progress = m_controller->findChild<QSlider*>("progressSlider");
    m_ui.volume = m_controller->findChild<QSlider*>("volumeSlider");
}

// Selects the song by clicking it and queues it by double-clicking it, as a guest does.
void TestMainWindowPlayback::add(const QString& name) {
    auto* search = m_controller->findChild<QLineEdit*>("searchField");
    search->setText(QString("\"%1\"").arg(name));
    const QModelIndex index = m_ui.songs->model()->index(0, 0);
    // Makes sure that the search left the wanted song in the first row. Without this check the
    // clicks could queue another song, and the test would fail later in a less obvious place.
    QCOMPARE(index.data().toString(), name);
    // visualRect() answers in viewport coordinates, so the clicks go to viewport() and not to the
    // table view itself.
    const QPoint at = m_ui.songs->visualRect(index).center();
    QTest::mouseClick(m_ui.songs->viewport(), Qt::LeftButton, {}, at);
    QTest::mouseDClick(m_ui.songs->viewport(), Qt::LeftButton, {}, at);
    search->clear();
    FakePlayer::settle();
}

void TestMainWindowPlayback::startsIdleWhenPlayEmptyIsOff() {
    start();
    QVERIFY(!m_fx.jukebox->currentSong());
    QCOMPARE(nowPlaying(), QString());
    // Nothing plays: the button offers to play.
    QVERIFY(!m_ui.play->isChecked());
    QCOMPARE(m_ui.play->text(), QString("Play"));
    // isHidden() tells whether the widget itself was hidden. isVisible() would also be false
    // merely because a parent is not on screen.
    QVERIFY(m_ui.progress->isHidden() && m_ui.elapsed->isHidden() && m_ui.remaining->isHidden());
    QCOMPARE(m_ui.queue->text(), QString("0 songs, 0:00:00"));
    QCOMPARE(favouriteCount(m_fx.jukebox), 3);
    // Play with an empty queue and play-when-empty off changes nothing.
    clickPlay();
    // The click toggles the button by itself, so the window has to put it back when no song could
    // be started.
    QVERIFY(!m_ui.play->isChecked());
    QCOMPARE(m_ui.play->text(), QString("Play"));
    QVERIFY(!m_fx.jukebox->currentSong());
    QVERIFY(m_player.calls.isEmpty());
    // With the jukebox idle, a queued song starts without a click on Play, and the button turns to
    // "Pause" by itself.
    add("q1");
    QCOMPARE(m_ui.play->text(), QString("Pause"));
}

void TestMainWindowPlayback::startsAFavouriteWhenPlayEmptyIsOn() {
    set("playEmpty", 1);
    start();
    // The test does not fix which of f1, f2 and f3 is picked, so it compares just the part that
    // they share.
    QVERIFY(nowPlaying().startsWith("Fav - f"));
    QCOMPARE(m_player.state(), Player::State::Playing);
    QVERIFY(!m_ui.progress->isHidden());
}

void TestMainWindowPlayback::firstSongStartsAtOnceOthersWait() {
    start();
    add("q1");
    QCOMPARE(nowPlaying(), QString("Guest - q1"));
    // The song left the queue when it started: the queue counts what is still to come, not what is
    // playing.
    QCOMPARE(m_fx.jukebox->queue().count(), 0);
    QCOMPARE(m_player.file, QString("q1.mp3"));
    QCOMPARE(m_player.volume, double(m_ui.volume->value()) / m_ui.volume->maximum());
    // The slider runs in milliseconds, 180,000 for three minutes, so its values can be compared
    // with player positions directly.
    QCOMPARE(m_ui.progress->maximum(), 180000);
    QVERIFY(!m_ui.songs->selectionModel()->hasSelection()); // the selection was cleared
    add("q2");
    QCOMPARE(nowPlaying(), QString("Guest - q1"));
    QCOMPARE(m_ui.queue->text(), QString("1 song, 0:03:00"));
    // The queue's table: the song, its length, and when it starts (after q1's 3 minutes).
    const QAbstractItemModel* rows =
        m_controller->findChild<QTableView*>("queueTableView")->model();
    QCOMPARE(rows->headerData(2, Qt::Horizontal).toString(), QString("Starts"));
    QCOMPARE(rows->index(0, 0).data().toString(), QString("Guest - q2"));
    QCOMPARE(rows->index(0, 1).data().toString(), QString("3:00"));
    QCOMPARE(rows->index(0, 2).data().toString(), QString("in 3 min"));
    QCOMPARE(m_controller->findChild<QLabel*>("nextLabel")->text(), QString("Next: Guest - q2"));
    finishSong();
    QCOMPARE(nowPlaying(), QString("Guest - q2"));
    QCOMPARE(m_ui.queue->text(), QString("0 songs, 0:00:00"));
    // The queue is empty and play-when-empty is off, so the end of q2 leaves the window idle, with
    // no title and no progress.
    finishSong();
    QCOMPARE(nowPlaying(), QString());
    QVERIFY(m_ui.progress->isHidden());
}

// An alert left up (the update offer, say) does not stop the music: the next song follows.
void TestMainWindowPlayback::musicGoesOnUnderAnAlert() {
    start();
    add("q1");
    add("q2");
    QMessageBox alert(QMessageBox::NoIcon, "A Free update, 9, is available for download.", "",
                      QMessageBox::Ok, m_controller);
    alert.setWindowModality(Qt::ApplicationModal);
    // show() returns at once, where exec() would hold the test here until somebody closed the
    // alert. The next check proves that the alert really is modal and up.
    alert.show();
    QVERIFY(QApplication::activeModalWidget());
    finishSong();
    QCOMPARE(nowPlaying(), QString("Guest - q2"));
    alert.close();
}

// Paused, the button offers to play, and songs queued meanwhile wait.
void TestMainWindowPlayback::playButtonOffOnlyQueues() {
    start();
    add("q1");
    clickPlay();
    QVERIFY(!m_ui.play->isChecked());
    QCOMPARE(m_ui.play->text(), QString("Play"));
    QCOMPARE(m_player.state(), Player::State::Paused);
    // The click on Play paused q1 without unloading it, so q2 joins the queue behind it and the
    // title stays.
    add("q2");
    QCOMPARE(nowPlaying(), QString("Guest - q1"));
    QCOMPARE(m_fx.jukebox->queue().count(), 1);
    clickPlay();
    QCOMPARE(m_ui.play->text(), QString("Pause"));
    QCOMPARE(m_player.state(), Player::State::Playing);
}

// Over the limit the window beeps, says why, and the song stays selected, so the guest sees
// which.
void TestMainWindowPlayback::queueLimitBeeps() {
    set("maxQueue", 10);
    // The limit is in minutes: 10 gives the 600 s used below.
    start();
    // Paused before anything is added, so "long" stays in the queue and counts towards the limit.
    // Otherwise it would start at once and leave the queue empty.
    m_fx.jukebox->pause(); // queued songs wait
    add("long");           // 590 s
    add("over");           // 11,000 ms: 590 + 11 > 600
    QCOMPARE(m_fx.desktop.beeps, 1);
    QCOMPARE(m_fx.jukebox->queue().count(), 1);
    // The beep may be silent: the window says why, where the guest looks.
    auto* message = m_controller->findChild<QLabel*>("messageLabel");
    QVERIFY(message->isVisible());
    QCOMPARE(message->accessibleName(), QString("Message"));
    QCOMPARE(message->text(), QString("The queue is full. Try again in 1 minute."));
    // A shorter song still goes in after a refusal: 590 + 10 = 600 s, which reaches the limit
    // without passing it. In milliseconds the sum would be 600,999 and too much, so this also
    // fixes that each length is cut to whole seconds first.
    add("edge");
    QCOMPARE(m_fx.desktop.beeps, 1);
    QCOMPARE(m_ui.queue->text(), QString("2 songs, 0:10:00"));
}

void TestMainWindowPlayback::pauseAndResume() {
    start();
    add("q1");
    add("q2");
    m_player.advanceMs(30000);
    clickPlay(); // pause
    QCOMPARE(m_player.state(), Player::State::Paused);
    // A real wait, so that the window has time to refresh its display. The fake song must still
    // stand at 0:30 afterwards.
    QTest::qWait(300); // the position display goes on, the song does not
    QCOMPARE(nowPlaying(), QString("Guest - q1"));
    QCOMPARE(m_ui.elapsed->text(), QString("0:30"));
    clickPlay(); // resume where it was
    QCOMPARE(m_player.state(), Player::State::Playing);
    // The full list of calls shows that the second click resumed the song: a second "play q1.mp3"
    // would mean that it began again from the start.
    QCOMPARE(m_player.calls, (QStringList{"play q1.mp3", "pause", "resume"}));
}

void TestMainWindowPlayback::skipWhilePaused() {
    start();
    add("q1");
    add("q2");
    clickPlay();
    // Skipping changes the song but not the paused state: q2 is shown at its start, 0:00 of 3:00,
    // and the button still offers to play.
    m_controller->findChild<QPushButton*>("forwardButton")->click();
    FakePlayer::settle();
    QCOMPARE(nowPlaying(), QString("Guest - q2"));
    QCOMPARE(m_ui.elapsed->text(), QString("0:00"));
    QCOMPARE(m_ui.remaining->text(), QString("-3:00"));
    QVERIFY(!m_ui.play->isChecked());
    clickPlay();
    // The player's file is checked after the click on Play, so the test leaves open whether q2 is
    // loaded at the skip or at the click.
    QCOMPARE(m_player.file, QString("q2.mp3"));
    QCOMPARE(m_player.state(), Player::State::Playing);
}

void TestMainWindowPlayback::seekingToTheEnd() {
    start();
    add("q1");
    add("q2");
    // q3 keeps the queue from running empty. When q2 later stays at its end, that is because of
    // the pause and not for want of a next song.
    add("q3");
    // setValue() sends the same valueChanged signal as a drag does, so this seeks in the player as
    // well as moving the slider.
    m_ui.progress->setValue(60000);
    QCOMPARE(m_player.pos, 60000);
    QCOMPARE(m_ui.elapsed->text(), QString("1:00"));
    m_ui.progress->setValue(m_ui.progress->maximum()); // playing: the next song at once
    FakePlayer::settle();
    QCOMPARE(nowPlaying(), QString("Guest - q2"));
    clickPlay(); // paused: the song waits at its end
    m_ui.progress->setValue(m_ui.progress->maximum());
    FakePlayer::settle();
    QCOMPARE(nowPlaying(), QString("Guest - q2"));
    QCOMPARE(m_ui.remaining->text(), QString("-0:00"));
}

// Elapsed time is cut to whole seconds, and the remaining time is the length in whole seconds less
// that. At 59.99 of 180 s this gives 180 - 59 = 121, shown as -2:01. At 100.5 of 200.9 s it gives
// 200 - 100 = 100, shown as -1:40, where rounding the true remainder of 100.4 s up would give
// -1:41.
void TestMainWindowPlayback::timeLabels_data() {
    QTest::addColumn<qint64>("position"); // ms
    QTest::addColumn<qint64>("length");
    QTest::addColumn<QString>("elapsed");
    QTest::addColumn<QString>("remaining");
    QTest::newRow("59.99 s") << qint64(59990) << qint64(180000) << "0:59"
                             << "-2:01";
    QTest::newRow("60 s") << qint64(60000) << qint64(180000) << "1:00"
                          << "-2:00";
    QTest::newRow("100.5 of 200.9 s") << qint64(100500) << qint64(200900) << "1:40"
                                      << "-1:40";
    QTest::newRow("at the end") << qint64(200900) << qint64(200900) << "3:20"
                                << "-0:00";
    // Minutes run on past 59 instead of turning into hours: 4,503 s is 75 minutes and 3 seconds.
    QTest::newRow("75 minutes") << qint64(0) << qint64((75 * 60 + 3) * 1000) << "0:00"
                                << "-75:03";
}

void TestMainWindowPlayback::timeLabels() {
    QFETCH(qint64, position);
    QFETCH(qint64, length);
    start();
    // Overrides the three minutes that the library gives for q1. It must come before add(), which
    // starts the song and sets the slider's range.
    m_player.durationsMs["q1.mp3"] = length;
    add("q1");
    QCOMPARE(m_ui.progress->maximum(), int(length));
    // Moves the player behind the window's back, so the slider can learn of it only from the
    // window's own refresh. That is why the next line keeps trying instead of comparing once.
    m_player.pos = position;
    QTRY_COMPARE(m_ui.progress->value(), int(position)); // shown while playing
    QTEST(m_ui.elapsed->text(), "elapsed");
    QTEST(m_ui.remaining->text(), "remaining");
    QCOMPARE(m_ui.progress->value(), int(position));
}

void TestMainWindowPlayback::queueLabel() {
    start();
    // Without the pause, "sixtyone" would start at once and the label would stay at 0 songs.
    m_fx.jukebox->pause(); // queued songs wait
    QCOMPARE(m_ui.queue->text(), QString("0 songs, 0:00:00"));
    add("sixtyone");
    QCOMPARE(m_ui.queue->text(), QString("1 song, 0:01:01"));
    add("edge"); // 61 + 10 = 71 s
    QCOMPARE(m_ui.queue->text(), QString("2 songs, 0:01:11"));
}

void TestMainWindowPlayback::volume() {
    set("volume", 0.25);
    start();
    QCOMPARE(m_ui.volume->value(), m_ui.volume->maximum() / 4);
    m_ui.volume->setValue(m_ui.volume->maximum() / 2); // nothing loaded: still stored
    // A new Settings object reads the stored value, not one held by the window. The retry allows
    // for a store that comes a little after the slider moves.
    QTRY_COMPARE(Settings().volume(), 0.5);
    add("q1");
    // The volume chosen while nothing was loaded reaches the player with the first song.
    QCOMPARE(m_player.volume, 0.5);
    m_ui.volume->setValue(m_ui.volume->maximum());
    QCOMPARE(m_player.volume, 1.0);
    // Set on the jukebox and not on the slider, to test the way back from the jukebox to the
    // window.
    m_fx.jukebox->setVolume(0.25); // from elsewhere (the media keys): the slider follows
    QCOMPARE(m_ui.volume->value(), m_ui.volume->maximum() / 4);
}

JW_TEST_MAIN(TestMainWindowPlayback)
#include "tst_MainWindowPlayback.moc"
