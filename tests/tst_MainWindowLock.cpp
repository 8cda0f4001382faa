/*
 * Drives a real main window against a fake player, kiosk, authorizer and desktop, and checks what
 * locking takes away, what it leaves running and how the lock ends. A test normally calls start()
 * to build the window, fills the queue through the widgets, and clicks the one lock button, which
 * locks when unlocked and asks for authorization when locked. The test then plays the authorizer
 * by answering, while polling the event loop for the result. The fixture and the temporary
 * directory are shared by the whole run, so init() rewrites the settings and cleanup() tears the
 * window down around each test and data row.
 */
#include "TestSupport.h"
#include "library/ITunesLibrary.h"
#include "queue/Queue.h"
#include "ui/MainWindow.h"
#include "ui/Preferences.h"
#include "ui/QtDesktop.h"
#include "util/TerminationSignals.h"

#include <csignal>

#include <QAction>
#include <QContextMenuEvent>
#include <QHeaderView>
#include <QLabel>
#include <QLineEdit>
#include <QMessageBox>
#include <QPushButton>
#include <QSettings>
#include <QSlider>
#include <QTableView>
#include <QTimer>

namespace {
// The name also becomes the file name, so "Two" gives /music/Two.mp3. "Band" is common to all
// tracks, while the names differ enough for a search on one to leave a single row.
QByteArray track(int id, const QByteArray& name) {
    return trackXml(id, name, "Band", "Record", "100000",
                    "file://localhost/music/" + name + ".mp3");
}
} // namespace

class TestMainWindowLock : public QObject {
    Q_OBJECT
private slots:
    void init();
    void cleanup();
    void lockingKeepsTheMusicGoing();
    void grantedUnlock();
    void cancelledUnlock();
    void lockThatFailsStillLocksTheWindow();
    void noAuthorizerNoLock();
    void guestsGetOnlyWhatGuestsNeed();
    void unattendedStartComesUpLockedAndPlaying();
    void unlockThatCannotBeAskedSaysWhy();
    void lockWhereNobodyCanUnlockAsksFirst_data();
    void lockWhereNobodyCanUnlockAsksFirst();
    void terminationSignalGivesTheSessionBack_data();
    void terminationSignalGivesTheSessionBack();

private:
    // Must run before anything that uses m_controller or m_lock, and can be called with services
    // of the test's own, such as a real desktop.
    void start(bool withAuthorizer = true, WindowServices services = {});
    void queue(const QString& name);
    void clickLock() { m_lock->click(); }
    // One answer for six controls that must lock and unlock together; it aborts the run if they
    // differ.
    bool controlsEnabled() const;

    QTemporaryDir m_dir;
    JukeboxFixture m_fx;
    // Both pointers are borrowed from the window that the fixture holds, so they are valid only
    // from start() until the next reset.
    MainWindow* m_controller = nullptr;
    QPushButton* m_lock = nullptr;
};

void TestMainWindowLock::init() {
    // Every test begins from an empty settings file. Each temporary QSettings writes its change
    // when it is destroyed, so the values are in place before start() builds a window.
    QSettings(Settings::defaultFileName(), QSettings::IniFormat).clear();
    QSettings(Settings::defaultFileName(), QSettings::IniFormat).setValue("beg", 0);
    QSettings(Settings::defaultFileName(), QSettings::IniFormat)
        .setValue("path",
                  writeFile(m_dir, "library.xml",
                            libraryXml(track(1, "One") + track(2, "Two") + track(3, "Three"))));
    // A new fake clears the quits and alerts counted by the previous test.
    m_fx.desktop = FakeDesktop();
}

void TestMainWindowLock::cleanup() {
    m_fx.reset(); // the window cancels an authorization that is still waiting
    m_controller = nullptr;
}

void TestMainWindowLock::start(bool withAuthorizer, WindowServices services) {
    m_fx.reset();
    // The authorizer is withheld only while the window is being built, then put back for whatever
    // uses the fixture next.
    m_fx.authorizer = withAuthorizer ? m_fx.fakeAuthorizer.get() : nullptr;
    m_controller = m_fx.makeWindow(services);
    m_fx.authorizer = m_fx.fakeAuthorizer.get();
    m_lock = m_controller->findChild<QPushButton*>("lockButton");
}

void TestMainWindowLock::queue(const QString& name) {
    // Filtering by name brings the wanted song to the first row, which is why the click below can
    // always aim at row 0.
    m_controller->findChild<QLineEdit*>("searchField")->setText(name);
    auto* table = m_controller->findChild<QTableView*>("songTableView");
    // visualRect() answers in viewport coordinates, so the mouse events go to the viewport and not
    // to the table itself.
    const QRect cell = table->visualRect(table->model()->index(0, 0));
    QTest::mouseClick(table->viewport(), Qt::LeftButton, {}, cell.center());
    QTest::mouseDClick(table->viewport(), Qt::LeftButton, {}, cell.center());
    FakePlayer::settle();
}

bool TestMainWindowLock::controlsEnabled() const {
    const bool quit = m_controller->findChild<QAction*>("quitAction")->isEnabled();
    const bool play = m_controller->findChild<QPushButton*>("playButton")->isEnabled();
    const bool skip = m_controller->findChild<QPushButton*>("forwardButton")->isEnabled();
    const bool seek = m_controller->findChild<QSlider*>("progressSlider")->isEnabled();
    // The queue table is judged by its selection mode, not by isEnabled(): locked means that no
    // row can be selected.
    const bool rows = m_controller->findChild<QTableView*>("queueTableView")->selectionMode() !=
                      QAbstractItemView::NoSelection;
    const bool prefs = m_controller->findChild<QAction*>("preferencesAction")->isEnabled();
    // Neighbours are compared in a chain, so a single odd one is caught: with only the slider
    // enabled, skip != seek is true. qFatal() is used because QVERIFY returns without a value and
    // cannot stand in a function that returns bool.
    if (quit != play || play != skip || skip != seek || seek != rows || rows != prefs)
        qFatal("the controls disagree");
    return quit;
}

void TestMainWindowLock::lockingKeepsTheMusicGoing() {
    start();
    queue("One");
    queue("Two");
    queue("Three");
    auto* queueTable = m_controller->findChild<QTableView*>("queueTableView");
    // "One" is already playing and has left the queue, so row 0 is "Two". The selection and the
    // open preferences window are set up here so that locking has something to clear and to hide.
    queueTable->selectRow(0);
    QVERIFY(queueTable->selectionModel()->hasSelection());
    m_controller->preferences();

    clickLock();
    // The button stays enabled while locked because it is also the way to unlock.
    QVERIFY(m_lock->isChecked() && m_lock->isEnabled());
    QVERIFY(!controlsEnabled());
    QVERIFY(!queueTable->selectionModel()->hasSelection());
    // The jukebox's rule, through its model: no row can be dragged, nothing dropped.
    QVERIFY(!(queueTable->model()->flags(queueTable->model()->index(0, 0)) &
              (Qt::ItemIsDragEnabled | Qt::ItemIsDropEnabled)));
    // An invalid index stands for the table's empty area, where a drop would otherwise still be
    // accepted.
    QVERIFY(!(queueTable->model()->flags({}) & Qt::ItemIsDropEnabled));
    // A public screen: rows and buttons a finger can hit, type read from a step back.
    auto* songTable = m_controller->findChild<QTableView*>("songTableView");
    for (QTableView* table : {songTable, queueTable})
        QVERIFY(table->verticalHeader()->defaultSectionSize() >= 40);
    for (QPushButton* button : m_controller->findChildren<QPushButton*>())
        QVERIFY2(!button->isVisible() || button->height() >= 40, qPrintable(button->objectName()));
    QVERIFY(songTable->font().pointSizeF() > QApplication::font().pointSizeF());
    QVERIFY(!m_controller->preferencesWindow()->isVisible());
    QVERIFY(m_fx.fakeKiosk.holds);
    // Compares the whole list, so a missing, repeated or reordered kiosk step fails as well.
    QCOMPARE(m_fx.fakeKiosk.calls, KioskLockSteps);

    // The music goes on, guests queue and set the volume; the window stays.
    m_fx.player.finish();
    FakePlayer::settle();
    QCOMPARE(m_fx.jukebox->currentSong()->name(), QString("Two"));
    queue("One");
    // "Two" is playing, so the queue holds "Three" and the "One" just added: 2.
    QCOMPARE(m_fx.jukebox->queue().count(), 2);
    auto* volume = m_controller->findChild<QSlider*>("volumeSlider");
    // A fifth of the slider's range must reach the player as 0.2; with a maximum of 100 that is
    // position 20.
    volume->setValue(volume->maximum() / 5);
    QCOMPARE(m_fx.player.volume, 0.2);
    QVERIFY(!m_controller->close());
    QVERIFY(m_controller->isVisible());
    QTest::keyClick(m_controller, Qt::Key_Q, Qt::ControlModifier);
    QCOMPARE(m_fx.desktop.quits, 0);
}

void TestMainWindowLock::grantedUnlock() {
    start();
    queue("One");
    clickLock();
    // The count is compared relative to this value, so earlier requests do not matter. It is read
    // with load() because the request is made on another thread.
    const int before = m_fx.fakeAuthorizer->requests.load();
    clickLock();
    QVERIFY(m_lock->isChecked());
    QVERIFY(!m_lock->isEnabled()); // no second unlock thread can start
    QVERIFY(!controlsEnabled());
    QTRY_COMPARE(m_fx.fakeAuthorizer->requests.load(), before + 1);
    QCOMPARE(m_fx.fakeAuthorizer->lastRight, QString("org.jukewarden.unlock"));
    // Runs the event loop for a while, so an unlock that ended without an answer would show up
    // here.
    QTest::qWait(50); // nothing answered yet
    QVERIFY(!m_lock->isEnabled());
    m_fx.fakeAuthorizer->answer(true);
    QTRY_VERIFY_WITH_TIMEOUT(m_lock->isEnabled(), 10000);
    QVERIFY(!m_lock->isChecked());
    QVERIFY(controlsEnabled());
    QAbstractItemModel* queued = m_controller->findChild<QTableView*>("queueTableView")->model();
    QVERIFY(queued->flags({}) & Qt::ItemIsDropEnabled); // the owner may reorder again
    QVERIFY(!m_fx.fakeKiosk.holds);
    // Skips the steps recorded while locking; what remains must be exactly the unlock steps.
    QCOMPARE(m_fx.fakeKiosk.calls.mid(KioskLockSteps.size()), KioskUnlockSteps);

    // A second round shows that a finished unlock leaves nothing behind that blocks the next one.
    clickLock();
    clickLock();
    QTRY_COMPARE(m_fx.fakeAuthorizer->requests.load(), before + 2);
    m_fx.fakeAuthorizer->answer(true);
    QTRY_VERIFY_WITH_TIMEOUT(m_lock->isEnabled(), 10000);
    QVERIFY(!m_lock->isChecked());
}

void TestMainWindowLock::cancelledUnlock() {
    start();
    clickLock();
    clickLock();
    QTRY_VERIFY(m_fx.fakeAuthorizer->requests.load() > 0);
    m_fx.fakeAuthorizer->answer(false);
    QTRY_VERIFY_WITH_TIMEOUT(m_lock->isEnabled(), 10000);
    // A refusal ends the attempt but not the lock: the button is usable again, yet still checked.
    QVERIFY(m_lock->isChecked());
    QVERIFY(!controlsEnabled());
    QVERIFY(m_fx.fakeKiosk.holds);
    // A new attempt may follow.
    clickLock();
    // The disabled button shows that a request is under way. It is left unanswered, so cleanup()
    // destroys a window that is still waiting.
    QVERIFY(!m_lock->isEnabled());
}

void TestMainWindowLock::lockThatFailsStillLocksTheWindow() {
    start();
    m_fx.fakeKiosk.screenTakes = false; // no X11 display, say
    clickLock();
    QVERIFY(m_lock->isChecked());
    QVERIFY(!controlsEnabled());
    // The window's lock and the kiosk's hold are separate states: here the first is on although
    // the second was never gained.
    QVERIFY(!m_fx.fakeKiosk.holds);
    clickLock();
    QTRY_VERIFY(m_fx.fakeAuthorizer->requests.load() > 0);
    m_fx.fakeAuthorizer->answer(true);
    QTRY_VERIFY_WITH_TIMEOUT(m_lock->isEnabled(), 10000);
    QVERIFY(controlsEnabled());
    QVERIFY(!m_fx.fakeKiosk.calls.contains("relaunch desktop")); // nothing was locked
    m_fx.fakeKiosk.screenTakes = true;
}

void TestMainWindowLock::noAuthorizerNoLock() {
    // With no authorizer nobody could unlock, so the button is disabled and the window stays fully
    // usable.
    start(false);
    QVERIFY(!m_lock->isEnabled());
    QVERIFY(!m_lock->isChecked());
    QVERIFY(controlsEnabled());
}

void TestMainWindowLock::terminationSignalGivesTheSessionBack_data() {
    QTest::addColumn<int>("signal");
    QTest::addColumn<bool>("locked");
    QTest::newRow("SIGTERM while locked") << SIGTERM << true;
    QTest::newRow("SIGHUP while locked") << SIGHUP << true;
    QTest::newRow("SIGINT while locked") << SIGINT << true;
    // The unlocked row expects no kiosk calls at all, since there is no session to give back.
    QTest::newRow("SIGTERM unlocked") << SIGTERM << false;
}

// A real signal to this process, handled as the program does: the session is given back
// without an administrator, before the program ends.
void TestMainWindowLock::terminationSignalGivesTheSessionBack() {
    QFETCH(int, signal);
    QFETCH(bool, locked);
    start();
    if (locked)
        clickLock();
    QCOMPARE(m_fx.fakeKiosk.holds, locked);
    // Drops the lock steps, so that the final comparison sees only what the signal caused.
    m_fx.fakeKiosk.calls.clear();
    // Must exist before raise(): with the default action, the signal would end the test process
    // itself.
    TerminationSignals termination;
    QVERIFY(termination.isInstalled());
    QList<int> received;
    connect(&termination, &TerminationSignals::received, m_controller, [&](int number) {
        m_fx.jukebox->endSession();
        received << number;
    });
    QCOMPARE(::raise(signal), 0);
    QTRY_COMPARE(received, QList<int>{signal});
    QVERIFY(!m_fx.fakeKiosk.holds);
    QCOMPARE(m_fx.fakeKiosk.calls, locked ? KioskUnlockSteps : QStringList{});
    QCOMPARE(m_fx.fakeAuthorizer->requests.load(), 0); // nobody was asked
}

// Locked, the window shows guests no file's path, offers no reload and no context menu.
void TestMainWindowLock::guestsGetOnlyWhatGuestsNeed() {
    start();
    QVERIFY(QFile::remove(m_dir.filePath("music/Two.mp3")));
    QVERIFY(m_fx.reloadedBy([&] { m_controller->findChild<QAction*>("reloadAction")->trigger(); }));
    const ITunesLibrary* library = &m_fx.jukebox->library();
    m_fx.jukebox->search("two");
    const QModelIndex two = library->index(0, 0);
    QVERIFY(library->data(two, Qt::ToolTipRole).toString().contains("/music/Two.mp3"));
    // A library file that cannot be read: the owner is told where it is.
    const QString library2 = m_dir.filePath("gone.xml");
    QVERIFY(editedOnDisk(m_fx.settings.get(), "path", library2));
    QVERIFY(m_fx.reloadedBy([&] { m_controller->findChild<QAction*>("reloadAction")->trigger(); }));
    auto* message = m_controller->findChild<QLabel*>("libraryMessageLabel");
    QVERIFY(message->text().contains(library2));
    // The index kept in "two" is only row 0, column 0; searching again after the reload keeps that
    // row on the song "Two".
    m_fx.jukebox->search("two");

    clickLock();
    QVERIFY(m_controller->isLocked());
    QCOMPARE(library->data(two, Qt::ToolTipRole).toString(), QString("File not found"));
    QVERIFY(message->isVisibleTo(m_controller));
    // Looks for the temporary directory, not just the file name, so no other path below it may
    // appear either.
    QVERIFY(!message->text().contains(m_dir.path()));
    QVERIFY(message->text().startsWith("The library could not be read"));
    auto* reload = m_controller->findChild<QAction*>("reloadAction");
    QVERIFY(!reload->isEnabled());
    // Refused by the jukebox too, whoever asks: the songs stay.
    QVERIFY(editedOnDisk(m_fx.settings.get(), "path",
                         writeFile(m_dir, "other.xml", libraryXml(track(9, "Nine")))));
    // Called directly, past the disabled action. The new file holds one song, so a count of 3
    // proves that the old library was kept.
    m_fx.jukebox->reload();
    QCOMPARE(library->count(), 3);
    // Right-click, the Menu key and Shift+F10 all ask for a context menu: none opens.
    for (QWidget* target :
         {static_cast<QWidget*>(m_controller->findChild<QLineEdit*>("searchField")),
          static_cast<QWidget*>(message)}) {
        // A menu that opened anyway runs its own loop: it is seen, and closed, from there.
        bool opened = false;
        // The timer is set before the event is sent, since an opened menu would block sendEvent().
        // The 300 ms wait below outlasts these 200 ms, so the check has run before "opened" is
        // read and goes out of scope.
        QTimer::singleShot(200, m_controller, [&] {
            if (QWidget* popup = QApplication::activePopupWidget()) {
                opened = true;
                popup->close();
            }
        });
        QContextMenuEvent menu(QContextMenuEvent::Keyboard, QPoint(5, 5),
                               target->mapToGlobal(QPoint(5, 5)));
        QApplication::sendEvent(target, &menu);
        QTest::qWait(300);
        QVERIFY2(!opened, qPrintable(target->objectName()));
    }

    m_lock->click();
    m_fx.answerUnlock(true);
    QVERIFY(!m_controller->isLocked());
    QVERIFY(reload->isEnabled());
    QVERIFY(message->text().contains(library2));
    QVERIFY(library->data(two, Qt::ToolTipRole).toString().contains("/music/Two.mp3"));
}

// A kiosk machine that reboots: locked, the session taken, a favourite playing, nothing waiting
// for a click; when polkit cannot be reached the window says so from the start.
void TestMainWindowLock::unattendedStartComesUpLockedAndPlaying() {
    QSettings settings(Settings::defaultFileName(), QSettings::IniFormat);
    settings.setValue("beg", 1);
    settings.setValue("lockAtStart", 1);
    settings.setValue("playEmpty", 1);
    settings.setValue("favoriteMusic", "band");
    // Writes the values to disk before start() builds the objects that depend on them.
    settings.sync();
    start();
    QVERIFY(m_controller->isLocked());
    QCOMPARE(m_fx.fakeKiosk.calls.mid(0, KioskLockSteps.size()), KioskLockSteps);
    QVERIFY(!controlsEnabled());
    FakePlayer::settle();
    QCOMPARE(m_fx.jukebox->state(), Jukebox::State::Playing);
    QCOMPARE(m_fx.player.played.size(), 1);
    QTest::qWait(50);
    QVERIFY(m_fx.desktop.alerts.empty()); // no reminder over the kiosk
    // The reminder is still switched on, so the missing alert is due to the locked start and not
    // to the setting.
    QCOMPARE(Settings().remindsOfDonations(), true);

    // The setting off, the command line's --lock does the same for one run.
    settings.setValue("lockAtStart", 0);
    settings.sync();
    // The old window goes first, because the objects it was built on are replaced next. The new
    // set is assembled by hand so that the jukebox gets its lock options before the window starts.
    m_fx.reset();
    m_fx.settings = std::make_unique<Settings>();
    m_fx.jukebox = std::make_unique<Jukebox>(&m_fx.player, m_fx.settings.get());
    m_fx.jukebox->setLockServices(m_fx.kiosk, m_fx.authorizer);
    m_fx.jukebox->setLockAtStart(true);
    m_fx.jukebox->setUnlockUnavailable("polkit is not running");
    WindowServices services;
    services.desktop = &m_fx.desktop;
    services.productPage = "http://127.0.0.1:1/Jukewarden";
    m_fx.window = std::make_unique<MainWindow>(m_fx.jukebox.get(), m_fx.settings.get(), services);
    m_fx.window->start();
    m_fx.window->show();
    QVERIFY(m_fx.jukebox->isLocked());
    auto* message = m_fx.window->findChild<QLabel*>("unlockMessageLabel");
    QVERIFY(message->isVisibleTo(m_fx.window.get()));
    QVERIFY(message->text().contains("polkit is not running"));
    // Once the library is read, off this thread: under load that takes more than a few turns.
    QTRY_COMPARE(m_fx.jukebox->state(), Jukebox::State::Playing);
}

// Without polkit nobody can be asked: the locked window says why, and stays locked.
void TestMainWindowLock::unlockThatCannotBeAskedSaysWhy() {
    start();
    m_fx.fakeAuthorizer->unreachable = "The name org.freedesktop.PolicyKit1 was not provided";
    queue("One");
    clickLock();
    auto* message = m_controller->findChild<QLabel*>("unlockMessageLabel");
    QCOMPARE(message->accessibleName(), QString("Unlock message"));
    // Being locked is not enough to show the message; it takes an unlock attempt that fails.
    QVERIFY(!message->isVisibleTo(m_controller));
    clickLock();
    // No answer is given here: the attempt must end by itself when the authorizer cannot be
    // reached.
    QTRY_VERIFY(m_lock->isEnabled());
    QVERIFY(m_controller->isLocked());
    QVERIFY(message->isVisibleTo(m_controller));
    QVERIFY(message->text().contains("org.freedesktop.PolicyKit1 was not provided"));
    QCOMPARE(m_fx.jukebox->state(), Jukebox::State::Playing);
}

// Where no administrator can be asked (no polkit), Lock would shut the owner out of their own
// desktop: the real question comes first, and only "Lock Anyway" locks; Escape and Return
// leave the window as it was. Locked all the same, the window says how it ends.
void TestMainWindowLock::lockWhereNobodyCanUnlockAsksFirst_data() {
    QTest::addColumn<QString>("answer"); // a key, or the button clicked
    QTest::addColumn<bool>("locks");
    QTest::newRow("Escape") << "Escape" << false;
    QTest::newRow("Return") << "Return" << false;
    QTest::newRow("Cancel") << "Cancel" << false;
    QTest::newRow("Lock Anyway") << "Lock Anyway" << true;
}

void TestMainWindowLock::lockWhereNobodyCanUnlockAsksFirst() {
    QFETCH(QString, answer);
    QFETCH(bool, locks);
    // The real desktop is needed to get a real message box with its own key handling.
    QtDesktop desktop;
    WindowServices services;
    services.desktop = &desktop;
    start(true, services);
    m_fx.jukebox->setUnlockUnavailable("polkit is not running");
    QString asked;
    QStringList buttons;
    QTimer answerer;
    connect(&answerer, &QTimer::timeout, this, [&] {
        auto* box = qobject_cast<QMessageBox*>(QApplication::activeModalWidget());
        if (!box)
            return;
        // Stops before answering, so a further tick cannot list the buttons twice.
        answerer.stop();
        asked = box->text();
        for (QAbstractButton* button : box->buttons())
            buttons << button->text();
        if (answer == "Escape")
            QTest::keyClick(box, Qt::Key_Escape);
        else if (answer == "Return")
            QTest::keyClick(box, Qt::Key_Return);
        else
            for (QAbstractButton* button : box->buttons())
                if (button->text() == answer)
                    button->click();
    });
    // Must be running before the click, which does not return until the box is closed. The box
    // runs its own event loop, where the timer ticks every 10 ms until it finds it.
    answerer.start(10);
    clickLock();
    QCOMPARE(asked, QString("Nobody can unlock this jukebox from its screen: polkit is not "
                            "running. Lock anyway? To end it, stop the program from another "
                            "login."));
    // Button order differs between platforms, so the names are sorted before they are compared.
    buttons.sort();
    QCOMPARE(buttons, (QStringList{"Cancel", "Lock Anyway"}));
    QCOMPARE(m_controller->isLocked(), locks);
    QCOMPARE(m_lock->isChecked(), locks);
    QCOMPARE(m_fx.fakeKiosk.calls.isEmpty(), !locks);
    auto* message = m_controller->findChild<QLabel*>("unlockMessageLabel");
    QCOMPARE(message->text().endsWith("To end it, stop the program from another login."), locks);
}

// The generated moc code is included below because a class with Q_OBJECT is defined in this source
// file and not in a header.
JW_TEST_MAIN(TestMainWindowLock)
#include "tst_MainWindowLock.moc"
