/*
 * Drives the real window with keys, clicks and triggered actions, and checks what the owner sees
 * against the state of the jukebox. Before each test or data row, init drops the previous window
 * and empties the settings; start then writes a library, points the settings at it and has the
 * fixture build the window. Settings a test needs at startup must therefore be written between the
 * two. The fixture's fake desktop takes the beeps, alerts and unlock questions, so tests can count
 * and answer them. Widgets are found by object name, which makes those names part of what is
 * tested.
 */
#include "TestSupport.h"

#include "ui/MainWindow.h"
#include "ui/Preferences.h"
#include "util/OwnerNotices.h"
#include <sys/stat.h>

#include <QAction>
#include <QApplication>
#include <QDir>
#include <QFileInfo>
#include <QHeaderView>
#include <QLabel>
#include <QLineEdit>
#include <QMenuBar>
#include <QProcess>
#include <QPushButton>
#include <QSettings>
#include <QSignalSpy>
#include <QSlider>
#include <QSpinBox>
#include <QTableView>

namespace {
// One location for the songs whose file plays no part in a test; tests about missing files write
// their own.
const QByteArray Loc = "file://localhost/m/a.mp3";

// The library lists the songs in this order, but the table shows them by artist: Blue, Love Me Do,
// Clocks, Yellow, Red House. The lengths are 1000 to 5000 milliseconds, so sums show which songs
// are left.
QByteArray fiveSongs() {
    return libraryXml(trackXml(1, "Yellow", "Coldplay", "Parachutes", "1000", Loc) +
                      trackXml(2, "Clocks", "Coldplay", "A Rush", "2000", Loc) +
                      trackXml(3, "Blue", "ABBA", "Gold", "3000", Loc) +
                      trackXml(4, "Red House", "Jimi Hendrix", "Are You Experienced", "4000", Loc) +
                      trackXml(5, "Love Me Do", "Beatles", "Please", "5000", Loc));
}
} // namespace

// Tests share the temporary folder and the test's home folder, so files left there by one are seen
// by the next; the window, the jukebox and the settings start anew.
class TestMainWindow : public QObject {
    Q_OBJECT
private slots:
    void init();
    void windowCarriesEveryOutlet();
    void guestPageCodeReadsAsItsAddress();
    void songCountLabel_data();
    void songCountLabel();
    void windowShowsBeforeASlowLibrary();
    void typingFilters();
    void headerClicksSort();
    void returnQueuesTheSelectedRow();
    void ownerRemovesQueuedSongs();
    void tabIntoTheTableThenReturnQueues();
    void tapThenAddToQueue();
    void keyboardReachesEveryControl();
    void rightClickQueuesOrJumps();
    void clearedQueueComesBack();
    void preferencesOpenOverTheWindow();
    void failedCheckShowsExceptionAlert();
    void reloadReadsNewPath();
    void songsNotFoundAreShown();
    void unreadableLibraryKeepsTheSongsAndSaysWhy();
    void quittingLeavesTheSettingsFileAlone();
    void fifoInPlaceOfTheStateFile();
    void settingsThatCannotBeSavedAreShown();
    void badSettingsAreShownToTheOwner();
    void problemsAwayFromTheWindowAreShown();

private:
    MainWindow* start(const QByteArray& library);
    // Ends the whole program when the widget is missing, so callers can use the result without a
    // check. QVERIFY would not do here: it returns from a void function only.
    template <class T> T* outlet(const char* name) {
        T* widget = m_controller->findChild<T*>(name);
        if (!widget)
            qFatal("missing outlet %s", name);
        return widget;
    }
    QTemporaryDir m_dir;
    JukeboxFixture m_fx;
    // Borrowed from the fixture, which owns the window. It dangles after m_fx.reset(), so it is
    // set to null beside each reset.
    MainWindow* m_controller = nullptr;
};

// The old window goes first: it points to the fixture's desktop and settings, and whatever it
// writes while closing must not land in the emptied settings file.
void TestMainWindow::init() {
    m_fx.reset();
    m_controller = nullptr;
    // A fresh desktop sets beeps and alerts back to none, so tests can compare with plain numbers.
    m_fx.desktop = FakeDesktop();
    QSettings(Settings::defaultFileName(), QSettings::IniFormat).clear();
    // A temporary QSettings writes its changes when it is destroyed at the end of the statement,
    // so the file is ready before a test opens it.
    QSettings(Settings::defaultFileName(), QSettings::IniFormat).setValue("beg", 0);
}

// Tests read labels and rows straight after this call, so they count on the library having been
// loaded by then.
MainWindow* TestMainWindow::start(const QByteArray& library) {
    // A null array means that no path is set and the default one applies; an empty array that is
    // not null would still be written as a file.
    if (!library.isNull())
        JukeboxFixture::set("path", writeFile(m_dir, "library.xml", library));
    return m_fx.makeWindow();
}

// Asks findChild directly instead of outlet(), so a missing widget fails this test with its name
// and does not end the program.
void TestMainWindow::windowCarriesEveryOutlet() {
    m_controller = start({});
    for (const char* name : {"nowPlayingLabel", "songCountLabel", "queueLengthLabel",
                             "elapsedLabel", "remainingLabel"})
        QVERIFY2(m_controller->findChild<QLabel*>(name), name);
    for (const char* name : {"queueTableView", "songTableView"})
        QVERIFY2(m_controller->findChild<QTableView*>(name), name);
    for (const char* name : {"lockButton", "playButton", "forwardButton"})
        QVERIFY2(m_controller->findChild<QPushButton*>(name), name);
    for (const char* name : {"volumeSlider", "progressSlider"})
        QVERIFY2(m_controller->findChild<QSlider*>(name), name);
    QVERIFY(m_controller->findChild<QLineEdit*>("searchField"));
    QVERIFY(m_controller->findChild<QAction*>("quitAction"));
}

void TestMainWindow::songCountLabel_data() {
    QTest::addColumn<QByteArray>("library");
    QTest::addColumn<QString>("label");
    // A null library: no path is set, and a default path without a file gives an empty list rather
    // than an error.
    QTest::newRow("no file at the default path") << QByteArray() << "0 songs";
    QTest::newRow("one") << libraryXml(trackXml(1, "A", "B", "C", "1", Loc)) << "1 song";
    QTest::newRow("two") << libraryXml(trackXml(1, "A", "B", "C", "1", Loc) +
                                       trackXml(2, "D", "E", "F", "1", Loc))
                         << "2 songs";
}

void TestMainWindow::songCountLabel() {
    QFETCH(QByteArray, library);
    m_controller = start(library);
    QTEST(outlet<QLabel>("songCountLabel")->text(), "label");
    // With no search text the table must show the whole library, so the two counts agree.
    QCOMPARE(outlet<QTableView>("songTableView")->model()->rowCount(),
             m_fx.jukebox->library().count());
}

// The window is up, and says it is loading, while the library file is still being written (a
// FIFO that the test fills slowly); the songs are listed once it is read whole.
void TestMainWindow::windowShowsBeforeASlowLibrary() {
    const QString fifo = m_dir.filePath("slow.fifo");
    QCOMPARE(::mkfifo(QFile::encodeName(fifo).constData(), 0600), 0);
    JukeboxFixture::set("path", fifo);
    // Built by hand instead of through start(), so the window can be watched before the library is
    // read. The order matters: the jukebox takes the settings, and the window takes both.
    m_fx.settings = std::make_unique<Settings>();
    m_fx.jukebox = std::make_unique<Jukebox>(&m_fx.player, m_fx.settings.get());
    m_fx.window = std::make_unique<MainWindow>(
        m_fx.jukebox.get(), m_fx.settings.get(),
        WindowServices{&m_fx.desktop, "http://127.0.0.1:1/Jukewarden"});
    m_controller = m_fx.window.get();
    m_controller->start();
    m_controller->show();
    // Opening a FIFO to read waits for a writer, and there is none yet. If the window's own thread
    // did the reading, this would never be reached.
    QVERIFY(QTest::qWaitForWindowExposed(m_controller));
    auto* count = outlet<QLabel>("songCountLabel");
    QCOMPARE(count->text(), QString("Loading…"));
    QFile writer(fifo);
    // The open waits until the loader has the other end. Unbuffered, so that the first half goes
    // into the FIFO at once and does not stay in the QFile until it is closed.
    QVERIFY(writer.open(QIODevice::WriteOnly | QIODevice::Unbuffered));
    const QByteArray xml =
        libraryXml(trackXml(1, "A", "B", "C", "1", Loc) + trackXml(2, "D", "E", "F", "1", Loc));
    writer.write(xml.left(xml.size() / 2));
    // Runs the event loop for a while, so that a result reported too early would show in the
    // label.
    QTest::qWait(200);
    QCOMPARE(count->text(), QString("Loading…"));
    QVERIFY(m_controller->isVisible());
    // Closing matters as much as the second half: the reader learns that the file is complete only
    // when the last writer is gone.
    QVERIFY(m_fx.reloadedBy([&] {
        writer.write(xml.mid(xml.size() / 2));
        writer.close();
    }));
    QCOMPARE(count->text(), QString("2 songs"));
    QCOMPARE(outlet<QTableView>("songTableView")->model()->rowCount(), 2);
}

void TestMainWindow::typingFilters() {
    m_controller = start(fiveSongs());
    auto* search = outlet<QLineEdit>("searchField");
    auto* label = outlet<QLabel>("songCountLabel");
    auto* table = outlet<QTableView>("songTableView");
    QCOMPARE(label->text(), QString("5 songs"));
    QTest::keyClicks(search, "cold");
    QCOMPARE(label->text(), QString("2 songs"));
    // Both Coldplay songs match; Clocks stands above Yellow.
    QCOMPARE(table->model()->index(0, 0).data().toString(), QString("Clocks"));
    search->clear();
    // The quoted words must stand together and jimi must match as well. The phrase is in the name
    // and jimi in the artist, so the terms may be met by different fields.
    QTest::keyClicks(search, "\"red house\" jimi");
    QCOMPARE(label->text(), QString("1 song"));
    // A lone quote finds nothing, rather than being ignored and showing the full list.
    search->setText("\"");
    QCOMPARE(label->text(), QString("0 songs"));
    QCOMPARE(table->model()->rowCount(), 0);
    search->clear();
    QCOMPARE(label->text(), QString("5 songs"));
}

// The first click on the column already sorted by reverses it, and a click on another column keeps
// the current direction.
void TestMainWindow::headerClicksSort() {
    m_controller = start(fiveSongs());
    auto* table = outlet<QTableView>("songTableView");
    QHeaderView* header = table->horizontalHeader();
    QVERIFY(QTest::qWaitForWindowExposed(m_controller));
    // The rows are sorted by artist from the start, but no arrow shows until the owner has
    // clicked.
    QVERIFY(!header->isSortIndicatorShown());
    // Clicks go to the header's viewport, which is the widget that receives the mouse, just inside
    // the left edge of the column and at half height.
    auto clickHeader = [&](int column) {
        QTest::mouseClick(
            header->viewport(), Qt::LeftButton, {},
            QPoint(header->sectionViewportPosition(column) + 4, header->height() / 2));
    };
    auto firstName = [&] { return table->model()->index(0, 0).data().toString(); };
    QCOMPARE(firstName(), QString("Blue")); // by artist: ABBA first
    clickHeader(1);
    QCOMPARE(firstName(), QString("Red House")); // Jimi Hendrix, reversed
    QVERIFY(header->isSortIndicatorShown());
    QCOMPARE(header->sortIndicatorSection(), 1);
    // The arrow runs opposite to the rows: Ascending goes with Z to A here, and Descending with A
    // to Z after the last click.
    QCOMPARE(header->sortIndicatorOrder(), Qt::AscendingOrder);
    clickHeader(0);
    QCOMPARE(firstName(), QString("Yellow"));
    QCOMPARE(header->sortIndicatorSection(), 0);
    clickHeader(0);
    QCOMPARE(firstName(), QString("Blue"));
    QCOMPARE(header->sortIndicatorOrder(), Qt::DescendingOrder);
}

void TestMainWindow::returnQueuesTheSelectedRow() {
    m_controller = start(fiveSongs());
    auto* table = outlet<QTableView>("songTableView");
    QVERIFY(QTest::qWaitForWindowExposed(m_controller));
    // Row 2 and not 0, so that a table which always queued its first row would fail.
    const QRect cell = table->visualRect(table->model()->index(2, 0));
    QTest::mouseClick(table->viewport(), Qt::LeftButton, {}, cell.center());
    QTest::keyClick(table, Qt::Key_Return);
    // Nothing was playing, so the song starts at once instead of waiting. That is why the queue is
    // empty at the end.
    QVERIFY(m_fx.jukebox->currentSong());
    QCOMPARE(m_fx.jukebox->currentSong()->name(), table->model()->index(2, 0).data().toString());
    // Without a selected row Return queues nothing.
    table->clearSelection();
    // clearSelection leaves the current cell where it is, so Return has to go by the selection and
    // not by the current row.
    QTest::keyClick(table, Qt::Key_Return);
    QCOMPARE(m_fx.jukebox->queue().count(), 0);
}

// Delete or Backspace on selected queue rows, or the context menu, take songs off the queue;
// locked, the keys do nothing and the menu's entries are off.
void TestMainWindow::ownerRemovesQueuedSongs() {
    m_controller = start(fiveSongs());
    // Paused first, so that the songs stay in the queue; otherwise the first would leave it to be
    // played.
    m_fx.jukebox->pause();
    for (const SongPtr& song : m_fx.jukebox->library().songs())
        QCOMPARE(m_fx.jukebox->enqueue(song), Jukebox::Enqueued::Queued);
    auto* queue = outlet<QTableView>("queueTableView");
    const auto queued = [&] {
        QStringList names;
        for (const SongPtr& s : m_fx.jukebox->queue().songs())
            names << s->name();
        return names.join(',');
    };
    queue->setFocus();
    // Two rows apart, Clocks and Red House. Removing them one by one from the top would shift the
    // second: with row 1 gone, row 3 is Love Me Do. Only one cell is selected in each, which must
    // be enough to take the song.
    queue->selectionModel()->select(queue->model()->index(1, 0), QItemSelectionModel::Select);
    queue->selectionModel()->select(queue->model()->index(3, 0), QItemSelectionModel::Select);
    QTest::keyClick(queue, Qt::Key_Delete);
    QCOMPARE(queued(), QString("Yellow,Blue,Love Me Do"));
    // 1000, 3000 and 5000 milliseconds are left, which makes nine seconds.
    QCOMPARE(outlet<QLabel>("queueLengthLabel")->text(), QString("3 songs, 0:00:09"));
    queue->selectRow(0);
    QTest::keyClick(queue, Qt::Key_Backspace);
    QCOMPARE(queued(), QString("Blue,Love Me Do"));
    // Compared with the count so far, so beeps from earlier steps do not matter.
    const int beeps = m_fx.desktop.beeps;
    QTest::keyClick(queue, Qt::Key_Delete); // nothing selected
    QCOMPARE(m_fx.desktop.beeps, beeps + 1);

    QAction* clear = nullptr;
    for (QAction* action : queue->actions())
        if (action->text() == "Clear queue")
            clear = action;
    QVERIFY(clear);
    // With this policy Qt builds the menu from the widget's own actions, so an action found in the
    // list above is an entry of the menu.
    QCOMPARE(queue->contextMenuPolicy(), Qt::ActionsContextMenu);
    m_fx.jukebox->lock();
    QVERIFY(!clear->isEnabled());
    // A row is selected, so the lock is the only thing that can stop the key.
    queue->selectRow(0);
    QTest::keyClick(queue, Qt::Key_Delete);
    QCOMPARE(queued(), QString("Blue,Love Me Do"));
    // Unlocking takes two steps: the request, and then the answer that the fixture gives in the
    // owner's place.
    m_fx.jukebox->requestUnlock();
    m_fx.answerUnlock(true);
    QVERIFY(clear->isEnabled());
    clear->trigger();
    QCOMPARE(queued(), QString());
}

// With one song found, Tab from the search field and Return queue it: no mouse needed.
void TestMainWindow::tabIntoTheTableThenReturnQueues() {
    m_controller = start(fiveSongs());
    // Focus moves between widgets only in the active window, so the test has to wait for that
    // before it sends Tab.
    m_controller->activateWindow();
    QVERIFY(QTest::qWaitForWindowActive(m_controller));
    auto* search = outlet<QLineEdit>("searchField");
    auto* table = outlet<QTableView>("songTableView");
    search->setFocus();
    QTest::keyClicks(search, "hendrix");
    QCOMPARE(table->model()->rowCount(), 1);
    QTest::keyClick(search, Qt::Key_Tab);
    QTRY_VERIFY(table->hasFocus());
    // Entering by Tab must make the first row current by itself, since no click has chosen one.
    QCOMPARE(table->currentIndex().row(), 0);
    QTest::keyClick(table, Qt::Key_Return);
    QVERIFY(m_fx.jukebox->currentSong());
    QCOMPARE(m_fx.jukebox->currentSong()->name(), QString("Red House"));
}

// Keyboard only: search, queue with Return, then Tab walks every control in order and leaves
// the tables (they do not swallow it); Shift+Tab walks back; F11 is full screen without a lock.
void TestMainWindow::keyboardReachesEveryControl() {
    m_controller = start(fiveSongs());
    m_controller->activateWindow();
    QVERIFY(QTest::qWaitForWindowActive(m_controller));
    const auto focused = [] {
        return QApplication::focusWidget() ? QApplication::focusWidget()->objectName() : QString();
    };
    // Sends the key to whichever widget has the focus now, so a walk follows the focus as a real
    // keyboard does. A widget must have the focus when it is called.
    const auto press = [](int key, Qt::KeyboardModifiers modifiers = {}) {
        QTest::keyClick(QApplication::focusWidget(), Qt::Key(key), modifiers);
    };
    QTest::keyClick(m_controller, Qt::Key_F, Qt::ControlModifier);
    QCOMPARE(focused(), QString("searchField"));
    QTest::keyClicks(QApplication::focusWidget(), "hendrix");
    press(Qt::Key_Tab);
    QCOMPARE(focused(), QString("songTableView"));
    press(Qt::Key_Return);
    QVERIFY(m_fx.jukebox->currentSong());
    QCOMPARE(focused(), QString("searchField")); // ready for the next guest
    // Tab skips hidden widgets, so the walk has to wait until the song has brought up the progress
    // slider.
    QTRY_VERIFY(outlet<QSlider>("progressSlider")->isVisible());

    // Starts after the search field. Tab skips disabled widgets too, and the add button is off
    // without a selection, so its place in the list shows that entering the table selects a row.
    const QStringList order = {"songTableView", "addToQueueButton", "queueTableView", "playButton",
                               "forwardButton", "progressSlider",   "volumeSlider",   "lockButton",
                               "reloadButton",  "preferencesButton"};
    QStringList walked;
    for (int i = 0; i < order.size(); ++i) {
        press(Qt::Key_Tab);
        walked << focused();
    }
    QCOMPARE(walked, order);
    press(Qt::Key_Backtab, Qt::ShiftModifier);
    QCOMPARE(focused(), QString("reloadButton"));
    // From reloadButton, the ninth in the list, six steps back lead to queueTableView, the third.
    for (int i = 0; i < 6; ++i)
        press(Qt::Key_Backtab, Qt::ShiftModifier);
    QCOMPARE(focused(), QString("queueTableView")); // out of the transport, into the queue
    press(Qt::Key_Backtab, Qt::ShiftModifier);
    QCOMPARE(focused(), QString("addToQueueButton")); // and out of the queue again

    QVERIFY(!m_controller->isFullScreen());
    press(Qt::Key_F11);
    // The window system changes the state in its own time, hence the wait.
    QTRY_VERIFY(m_controller->isFullScreen());
    QVERIFY(!m_controller->isLocked());
    press(Qt::Key_F11);
    QTRY_VERIFY(!m_controller->isFullScreen());
}

// The owner's right-click on a song: "Add to queue" puts it last, "Play next" first; locked,
// both are off.
void TestMainWindow::rightClickQueuesOrJumps() {
    // Yellow and Clocks wait in the queue, so the head and the tail are different places and the
    // two actions can be told apart.
    m_controller = start(fiveSongs());
    m_fx.jukebox->pause();
    const std::vector<SongPtr>& songs = m_fx.jukebox->library().songs();
    for (std::size_t i = 0; i < 2; ++i)
        QCOMPARE(m_fx.jukebox->enqueue(songs[i]), Jukebox::Enqueued::Queued);
    auto* table = outlet<QTableView>("songTableView");
    QCOMPARE(table->contextMenuPolicy(), Qt::ActionsContextMenu);
    auto* add = outlet<QAction>("addSongAction");
    auto* next = outlet<QAction>("playNextAction");
    QCOMPARE(add->text(), QString("Add to queue"));
    QCOMPARE(next->text(), QString("Play next"));
    // The table is sorted by artist while songs() keeps the library's order, so a song's index is
    // not its row. Gives -1 for a song that is not shown.
    const auto rowOf = [&](const SongPtr& song) {
        for (int row = 0; row < table->model()->rowCount(); ++row)
            if (m_fx.jukebox->library().songAt(row) == song)
                return row;
        return -1;
    };
    table->selectRow(rowOf(songs[3]));
    next->trigger();
    table->selectRow(rowOf(songs[4]));
    add->trigger();
    // Songs 0 and 1 were waiting; "Play next" put song 3 before them and "Add to queue" put song 4
    // behind.
    QCOMPARE(m_fx.jukebox->queue().songs(),
             (std::vector<SongPtr>{songs[3], songs[0], songs[1], songs[4]}));
    table->selectRow(rowOf(songs[1])); // already waiting: it moves to the head
    next->trigger();
    QCOMPARE(m_fx.jukebox->queue().songs().front(), songs[1]);
    // Still four: moving a waiting song to the head must not leave a second copy.
    QCOMPARE(m_fx.jukebox->queue().count(), 4);
    m_fx.jukebox->lock();
    QVERIFY(!add->isEnabled());
    QVERIFY(!next->isEnabled());
}

// Clear queue can be taken back with Ctrl+Z: the songs return in order, with who asked.
void TestMainWindow::clearedQueueComesBack() {
    m_controller = start(fiveSongs());
    m_controller->activateWindow();
    QVERIFY(QTest::qWaitForWindowActive(m_controller));
    m_fx.jukebox->pause();
    const std::vector<SongPtr>& songs = m_fx.jukebox->library().songs();
    // Two guests with the owner's song between them, so names that came back shifted by one place
    // would be noticed.
    QCOMPARE(m_fx.jukebox->enqueue(songs[0], "guest-a"), Jukebox::Enqueued::Queued);
    QCOMPARE(m_fx.jukebox->enqueue(songs[1]), Jukebox::Enqueued::Queued);
    QCOMPARE(m_fx.jukebox->enqueue(songs[2], "guest-b"), Jukebox::Enqueued::Queued);
    // Copies, not references: the queue itself is about to be emptied.
    const std::vector<SongPtr> before = m_fx.jukebox->queue().songs();
    const std::vector<QString> guests = m_fx.jukebox->queue().guests();
    auto* queue = outlet<QTableView>("queueTableView");
    QAction* clear = nullptr;
    for (QAction* action : queue->actions())
        if (action->text() == "Clear queue")
            clear = action;
    QVERIFY(clear);
    auto* undo = outlet<QAction>("undoClearQueueAction");
    QVERIFY(!undo->isEnabled());
    clear->trigger();
    QCOMPARE(m_fx.jukebox->queue().count(), 0);
    QCOMPARE(outlet<QLabel>("messageLabel")->text(),
             QString("The queue was cleared. Undo (Ctrl+Z) brings it back."));
    QVERIFY(undo->isEnabled());
    // The shortcut must also work while the queue table has the focus, where the owner has just
    // used the menu.
    queue->setFocus();
    QTest::keyClick(queue, Qt::Key_Z, Qt::ControlModifier);
    QCOMPARE(m_fx.jukebox->queue().songs(), before);
    QCOMPARE(m_fx.jukebox->queue().guests(), guests);
    QVERIFY(!undo->isEnabled());
    QVERIFY(!outlet<QLabel>("messageLabel")->isVisible());
    // A second undo must change nothing; putting the songs back again would make six.
    QTest::keyClick(queue, Qt::Key_Z, Qt::ControlModifier); // once only
    QCOMPARE(m_fx.jukebox->queue().count(), 3);
}

// On a touch screen: a tap selects the song, the large button queues it.
void TestMainWindow::tapThenAddToQueue() {
    m_controller = start(fiveSongs());
    auto* table = outlet<QTableView>("songTableView");
    auto* add = outlet<QPushButton>("addToQueueButton");
    QCOMPARE(add->accessibleName(), QString("Add to queue"));
    QVERIFY(!add->isEnabled()); // nothing selected
    // Large enough for a finger.
    QVERIFY(add->height() >= 40);
    QTest::mouseClick(table->viewport(), Qt::LeftButton, {},
                      table->visualRect(table->model()->index(1, 0)).center());
    QVERIFY(add->isEnabled());
    // Read before the button is pressed, since queuing clears the selection and may change the
    // table.
    const QString name = table->model()->index(1, 0).data().toString();
    QTest::mouseClick(add, Qt::LeftButton);
    QVERIFY(m_fx.jukebox->currentSong());
    QCOMPARE(m_fx.jukebox->currentSong()->name(), name);
    // With the selection gone, a second tap on the button cannot queue the same song again.
    QVERIFY(!add->isEnabled()); // queued: the selection goes
}

// The preferences open centred over the window, every hint in its field readable.
void TestMainWindow::preferencesOpenOverTheWindow() {
    m_controller = start(fiveSongs());
    // A known place and size for the window, so the position of the preferences can be measured
    // against it.
    m_controller->setGeometry(300, 200, 900, 700);
    m_controller->preferences();
    Preferences* window = m_controller->preferencesWindow();
    QVERIFY(QTest::qWaitForWindowExposed(window));
    const QPoint offset = window->frameGeometry().center() - m_controller->frameGeometry().center();
    // The length is the two offsets added together; a few pixels are allowed, as halves of odd
    // sizes are rounded.
    QVERIFY2(offset.manhattanLength() <= 4,
             qPrintable(QString("%1,%2").arg(offset.x()).arg(offset.y())));
    // Fields without a hint pass at once, their text being zero pixels wide.
    for (QLineEdit* field : window->findChildren<QLineEdit*>())
        QVERIFY2(field->width() >= field->fontMetrics().horizontalAdvance(field->placeholderText()),
                 qPrintable(field->objectName()));
    window->close();
}

void TestMainWindow::failedCheckShowsExceptionAlert() {
    m_controller = start(fiveSongs());
    auto* header = outlet<QTableView>("songTableView")->horizontalHeader();
    // A column the library does not know fails the sort-key check inside the action.
    emit header->sectionClicked(7);
    QCOMPARE(m_fx.desktop.alerts.size(), 1u);
    QCOMPARE(m_fx.desktop.alerts[0].title, QString("Exception"));
    // The source line is matched as any number, so changes to ITunesLibrary.cpp do not break the
    // test, while the file name and the value must stay as they are.
    QVERIFY2(QRegularExpression("^assertion failed\\.\\nITunesLibrary\\.cpp:\\d+ \\(0\\)$")
                 .match(m_fx.desktop.alerts[0].message)
                 .hasMatch(),
             qPrintable(m_fx.desktop.alerts[0].message));
    QCOMPARE(m_fx.desktop.alerts[0].buttons, QStringList{"OK"});
    // The jukebox goes on.
    QTest::keyClicks(outlet<QLineEdit>("searchField"), "abba");
    QCOMPARE(outlet<QLabel>("songCountLabel")->text(), QString("1 song"));
}

void TestMainWindow::reloadReadsNewPath() {
    m_controller = start(fiveSongs());
    // A search that hides some songs but not all, so the text is seen to be in force before the
    // reload.
    QTest::keyClicks(outlet<QLineEdit>("searchField"), "y");
    const int shown = m_fx.jukebox->library().tableCount();
    QVERIFY(shown > 0 && shown < 5);
    // A path with a tilde, in the test's own home folder.
    writeFile(m_dir, "two.xml",
              libraryXml(trackXml(1, "Solo", "X", "Y", "1", Loc) +
                         trackXml(2, "Duet", "X", "Y", "1", Loc)));
    // QFile::copy does not overwrite, so the home folder must not have a two.xml yet.
    QFile::copy(m_dir.filePath("two.xml"), QDir::homePath() + "/two.xml");
    // The path is stored with its tilde; turning that into the home folder is left to the jukebox.
    QVERIFY(editedOnDisk(m_fx.settings.get(), "path", "~/two.xml"));
    // The file is read on another thread, so the checks below must wait until the reload has
    // ended.
    QVERIFY(m_fx.reloadedBy([&] { m_controller->findChild<QAction*>("reloadAction")->trigger(); }));
    // The label shows the table's count after the search runs again with the same text.
    QCOMPARE(outlet<QLabel>("songCountLabel")->text(), QString("2 songs"));
    // Both new songs have the album Y and match the old text, so the label alone could not show
    // that the old songs are gone.
    QCOMPARE(m_fx.jukebox->library().count(), 2);
    outlet<QLineEdit>("searchField")->setText("solo");
    QCOMPARE(outlet<QLabel>("songCountLabel")->text(), QString("1 song"));
}

// The owner sees before the party which songs are not there: a count, greyed rows, and a beep
// instead of a queued song.
void TestMainWindow::songsNotFoundAreShown() {
    m_controller = start(libraryXml(
        trackXml(1, "Here", "X", "Y", "1000", "file:///Users/owner/Music/X/Y/Here.m4a") +
        trackXml(2, "Gone", "X", "Y", "1000", "file:///Users/owner/Music/X/Y/Gone.m4a")));
    auto* label = outlet<QLabel>("notFoundLabel");
    QCOMPARE(label->accessibleName(), QString("Songs not found"));
    QVERIFY(!label->isVisible());
    // The file must exist to be removed, so both songs could be found at first, which is why the
    // label was hidden. The song is lost only with the next reload.
    QVERIFY(QFile::remove(m_dir.filePath("music/Y/Gone.m4a")));
    QVERIFY(m_fx.reloadedBy([&] { m_controller->findChild<QAction*>("reloadAction")->trigger(); }));
    QVERIFY(label->isVisible());
    QCOMPARE(label->text(), QString("1 song not found"));
    auto* table = outlet<QTableView>("songTableView");
    outlet<QLineEdit>("searchField")->setText("gone");
    table->selectRow(0);
    // Sent by hand with the row selected, in place of two quick clicks.
    emit table->doubleClicked(table->model()->index(0, 0));
    QCOMPARE(m_fx.desktop.beeps, 1);
    QCOMPARE(m_fx.jukebox->queue().count(), 0);
    QVERIFY(!m_fx.jukebox->currentSong());
    // The song that is there still plays, so the refusal concerns the missing one alone.
    outlet<QLineEdit>("searchField")->setText("here");
    table->selectRow(0);
    emit table->doubleClicked(table->model()->index(0, 0));
    QCOMPARE(m_fx.jukebox->currentSong()->name(), QString("Here"));
}

// A library that cannot be read: the window says why and where, the songs read before stay,
// and the message goes once a good file is read.
void TestMainWindow::unreadableLibraryKeepsTheSongsAndSaysWhy() {
    m_controller = start(fiveSongs());
    auto* message = outlet<QLabel>("libraryMessageLabel");
    QVERIFY(!message->isVisible());
    QCOMPARE(message->accessibleName(), QString("Library message"));
    // Kept so that the last step can return to the first library.
    const QString good =
        QSettings(Settings::defaultFileName(), QSettings::IniFormat).value("path").toString();
    const QString missing = m_dir.filePath("gone.xml");
    QVERIFY(editedOnDisk(m_fx.settings.get(), "path", missing));
    QVERIFY(m_fx.reloadedBy([&] { m_controller->findChild<QAction*>("reloadAction")->trigger(); }));
    QVERIFY(message->isVisible());
    QCOMPARE(message->text(),
             "The library could not be read: No such file or directory (" + missing + ")");
    // A screen reader gets the reason as well, not only the label's fixed name.
    QCOMPARE(message->accessibleDescription(), message->text());
    QCOMPARE(m_fx.jukebox->library().count(), 5);
    QCOMPARE(outlet<QLabel>("songCountLabel")->text(), QString("5 songs"));

    // Cut inside the second track: Yellow is complete and Clocks is not.
    const QString cut =
        writeFile(m_dir, "cut.xml", fiveSongs().left(fiveSongs().indexOf("Clocks")));
    QVERIFY(editedOnDisk(m_fx.settings.get(), "path", cut));
    QVERIFY(m_fx.reloadedBy([&] { m_controller->findChild<QAction*>("reloadAction")->trigger(); }));
    // Unlike a missing file, one that ends early replaces the library with the songs it still
    // holds, here one, and the message tells the owner that the rest is lacking.
    QCOMPARE(m_fx.jukebox->library().count(), 1);
    QVERIFY(message->text().startsWith("The library file ends early"));

    QVERIFY(editedOnDisk(m_fx.settings.get(), "path", good));
    QVERIFY(m_fx.reloadedBy([&] { m_controller->findChild<QAction*>("reloadAction")->trigger(); }));
    QVERIFY(!message->isVisible());
    QCOMPARE(m_fx.jukebox->library().count(), 5);
}

// A normal start and quit writes the window's place into the state file, never into the
// owner's settings file.
void TestMainWindow::quittingLeavesTheSettingsFileAlone() {
    m_controller = start(fiveSongs());
    const QString file = QSettings(Settings::defaultFileName(), QSettings::IniFormat).fileName();
    QFile settings(file);
    QVERIFY(settings.open(QIODevice::ReadOnly));
    const QByteArray before = settings.readAll();
    settings.close();
    // A size other than the one at startup, so there is a new place to be remembered.
    m_controller->resize(640, 480);
    m_controller->close();
    // Destroys the settings and the jukebox too, so anything they write on the way out is in the
    // file before it is compared.
    m_fx.reset();
    m_controller = nullptr;
    QVERIFY(settings.open(QIODevice::ReadOnly));
    // Compared byte for byte: even the same values in another order or layout would count as a
    // change.
    QCOMPARE(settings.readAll(), before);
    const QSettings state(QDir::homePath() + "/.local/state/Jukewarden/state.conf",
                          QSettings::IniFormat);
    QVERIFY(!state.value(MainWindow::FrameName).toByteArray().isEmpty());
}

// A FIFO where the window's state lives: the window starts and ends without waiting on it.
void TestMainWindow::fifoInPlaceOfTheStateFile() {
    const QString state = QDir::homePath() + "/.local/state/Jukewarden/state.conf";
    // An earlier test may have left a state file here, and mkfifo fails if the name is taken.
    QFile::remove(state);
    QDir().mkpath(QFileInfo(state).path());
    QCOMPARE(::mkfifo(QFile::encodeName(state).constData(), 0600), 0);
    // A plain open of this FIFO would wait for the other end, which never comes. Reaching the next
    // line shows that the start did not hang.
    m_controller = start(fiveSongs());
    QVERIFY(m_controller->isVisible());
    m_controller->close();
    m_fx.reset();
    m_controller = nullptr;
    // isFile is true for regular files only. It would also be false if the FIFO were gone, so the
    // next line checks that there is something to remove, and clears the way for later tests.
    QVERIFY(!QFileInfo(state).isFile()); // still the FIFO, never replaced
    QVERIFY(QFile::remove(state));
}

// A settings file that cannot be written whole (here a file-size limit stands for a full
// disk): the window says so, with the reason and the path, and the file stays as it was.
void TestMainWindow::settingsThatCannotBeSavedAreShown() {
    // Makes the settings file larger than the 1024 bytes allowed below, so writing it whole cannot
    // succeed. It has to be there before the window reads the settings.
    QSettings(Settings::defaultFileName(), QSettings::IniFormat)
        .setValue("favoriteMusic", QString(3000, 'x'));
    m_controller = start(fiveSongs());
    auto* message = outlet<QLabel>("settingsMessageLabel");
    QVERIFY(!message->isVisible());
    QFile file(QSettings(Settings::defaultFileName(), QSettings::IniFormat).fileName());
    QVERIFY(file.open(QIODevice::ReadOnly));
    const QByteArray before = file.readAll();
    file.close();
    m_controller->findChild<QAction*>("preferencesAction")->trigger();
    // A changed value, so that closing the preferences has something to save.
    m_controller->preferencesWindow()->findChild<QSpinBox*>("maxQueueSpinBox")->setValue(45);
    {
        // The limit lasts until the closing brace, so only the save made by closing the
        // preferences falls under it.
        FileSizeLimit limit(1024);
        QVERIFY(limit.isSet());
        m_controller->preferencesWindow()->close();
    }
    QVERIFY(message->isVisible());
    QVERIFY2(message->text().startsWith("The settings could not be saved: File too large ("),
             qPrintable(message->text()));
    QCOMPARE(message->accessibleDescription(), message->text());
    QVERIFY(file.open(QIODevice::ReadOnly));
    // The failed save must not leave a shortened file behind: the old contents stay, to the byte.
    QCOMPARE(file.readAll(), before);
}

// Values the jukebox cannot use are named in the window while it is unlocked, and a refused
// guests' token is explained beside the code; guests at a locked jukebox see neither.
void TestMainWindow::badSettingsAreShownToTheOwner() {
    {
        QSettings settings(Settings::defaultFileName(), QSettings::IniFormat);
        // Ports end at 65535, so this one cannot be used and the window names the port taken
        // instead.
        settings.setValue("guestPort", 70000);
        settings.setValue("guestToken", "short1");
    }
    m_controller = start(fiveSongs());
    auto* message = outlet<QLabel>("settingsMessageLabel");
    auto* address = m_controller->findChild<QLabel*>("guestPageAddress");
    m_controller->showGuestPage("http://192.168.1.20:8080/?t=0123456789abcdef");
    QVERIFY(message->isVisible());
    QVERIFY2(message->text().contains("Settings: guestPort=70000 is not a port: using 8080"),
             qPrintable(message->text()));
    // The token is named but its value is not repeated on a screen that guests can see.
    QVERIFY(!message->text().contains("short1"));
    QVERIFY2(address->text().contains("token in the settings was refused"),
             qPrintable(address->text()));
    // Mended by hand: its line goes.
    QSettings(Settings::defaultFileName(), QSettings::IniFormat).setValue("guestPort", 9000);
    // No reload is asked for: the jukebox has to notice the edited file by itself, which takes a
    // moment.
    QTRY_VERIFY(!message->text().contains("guestPort"));
    // Only the mended setting leaves the message; the other is still wrong.
    QVERIFY(message->text().contains("guestToken"));
    m_fx.jukebox->lock();
    QVERIFY(!message->isVisible());
    QVERIFY(!address->text().contains("refused"));
}

// The code on the screen, read by a real QR reader (zbarimg), is the page's address; locked or
// not; no address, no code.
void TestMainWindow::guestPageCodeReadsAsItsAddress() {
    m_controller = start({});
    auto* code = m_controller->findChild<QLabel*>("guestPageCode");
    auto* address = m_controller->findChild<QLabel*>("guestPageAddress");
    QVERIFY(code && address);
    // isHidden asks about the widget's own state, whether or not the window around it is on the
    // screen.
    QVERIFY(code->isHidden());
    const QString page = "http://192.168.1.20:8080/?t=0123456789abcdef0123456789abcdef";
    m_controller->showGuestPage(page);
    // The owner may ask for a new address; guests at a locked jukebox may not.
    auto* renew = m_controller->findChild<QPushButton*>("newGuestPageAddressButton");
    QSignalSpy renewals(m_controller, &MainWindow::newGuestPageAddressRequested);
    QVERIFY(renew && !renew->isHidden());
    renew->click();
    QCOMPARE(renewals.count(), 1);
    m_fx.jukebox->lock();
    QVERIFY(renew->isHidden());
    // click() works on a hidden button as well, so the unchanged count shows that hiding it is not
    // the only bar.
    renew->click();
    QCOMPARE(renewals.count(), 1);
    QVERIFY(!code->isHidden() && !address->isHidden());
    // Some text stands before the address, so only the end is compared.
    QVERIFY(address->text().endsWith(page));
    const QString png = m_dir.filePath("code.png");
    QVERIFY(code->pixmap().save(png));
    QProcess reader;
    // With --raw the reader prints the contents alone, without the kind of code in front; the line
    // break it adds is trimmed below.
    reader.start("zbarimg", {"--raw", "-q", png});
    QVERIFY2(reader.waitForFinished(10000), "zbarimg (zbar-tools) is needed");
    QCOMPARE(QString::fromUtf8(reader.readAllStandardOutput()).trimmed(), page);
    m_controller->showGuestPage({});
    QVERIFY(code->isHidden() && address->isHidden());
}

// What went wrong away from the window reaches the owner there, not only on standard error:
// the guests' page that cannot listen says why where its code would be, and a queue that
// cannot be stored says so in the message line while unlocked.
void TestMainWindow::problemsAwayFromTheWindowAreShown() {
    m_controller = start(fiveSongs());
    auto* code = outlet<QLabel>("guestPageCode");
    auto* address = outlet<QLabel>("guestPageAddress");
    const QString why = "The guests' page cannot listen on port 8080: The address is in use";
    m_controller->showGuestPageProblem(why);
    QVERIFY(code->isHidden());
    QVERIFY(address->isVisibleTo(m_controller));
    QCOMPARE(address->text(), why);
    // An empty reason means that the problem is over, and the label goes.
    m_controller->showGuestPageProblem({});
    QVERIFY(address->isHidden());

    // The queue's folder is a file: nothing can be stored there.
    const QString blocker = writeFile(m_dir, "not-a-folder", "x");
    // A path that leads through a regular file can be neither opened nor created, whatever the
    // user's rights.
    m_fx.jukebox->storeQueueIn(blocker + "/queue.json");
    QVERIFY(reloaded(m_fx.jukebox.get())); // stored queues are written once read back
    // Paused, so that the song stays in the queue and there is a change to store.
    m_fx.jukebox->pause();
    QCOMPARE(m_fx.jukebox->enqueue(m_fx.jukebox->library().songs().front()),
             Jukebox::Enqueued::Queued);
    auto* message = outlet<QLabel>("messageLabel");
    QTRY_VERIFY2(message->text().startsWith("the queue could not be stored in " + blocker),
                 qPrintable(message->text()));
    QVERIFY(message->isVisibleTo(m_controller));

    // Locked, the guests see none of it.
    m_fx.jukebox->lock();
    // Emptied first, so that any text found later can only come from the notice below.
    message->clear();
    QSignalSpy told(&OwnerNotices::instance(), &OwnerNotices::told);
    OwnerNotices::tell("the loudness cache cannot be written: No space left on device");
    // Waits until the notice has been delivered; checked sooner, the label would be empty just
    // because nothing had arrived yet.
    QTRY_COMPARE(told.count(), 1);
    QCOMPARE(message->text(), QString());
}

JW_TEST_MAIN(TestMainWindow)
#include "tst_MainWindow.moc"
