/*
 * Runs the main window through locking and unlocking, with fakes in place of the authorizer, the
 * system lock, the desktop and the player, and checks both what the window still allows and which
 * calls reach the system. init() renews the settings and the fakes, but a test calls start()
 * itself, so it can prepare the fakes before the window exists. The first click on the lock button
 * locks at once. The next one asks the authorizer and stays pending until the test answers, so
 * those results are waited for. cleanup() drops the window before init() replaces the authorizer
 * it points to.
 */
#include "TestSupport.h"
#include "app/AppController.h"
#include "library/JWScanner.h"
#include "lock/JWAuthentication.h"
#include "lock/JWFinderLock.h"
#include "queue/Playlist.h"
#include "settings/Preferences.h"
#include "util/TerminationSignals.h"

#include <csignal>

#include <QLabel>
#include <QLineEdit>
#include <QPushButton>
#include <QSettings>
#include <QSlider>
#include <QTableView>

namespace {
// The name is both the title and the file name, and it goes into the URL unescaped, so keep it to
// plain letters.
QByteArray track(int id, const QByteArray& name) {
    return trackXml(id, name, "Band", "Record", "100000",
                    "file://localhost/music/" + name + ".mp3");
}
} // namespace

class TestAppControllerLock : public QObject {
    Q_OBJECT
private slots:
    void init();
    void cleanup();
    void lockingKeepsTheMusicGoing();
    void grantedUnlock();
    void cancelledUnlock();
    void lockThatFailsStillLocksTheWindow();
    void noUpdateOfferWhileLocked();
    void noAuthorizerNoLock();
    void terminationSignalGivesTheSessionBack_data();
    void terminationSignalGivesTheSessionBack();

private:
    void start(bool withAuthorizer = true);
    void queue(const QString& name);
    void clickLock() { m_lock->click(); }
    bool controlsEnabled() const;

    QTemporaryDir m_dir;
    std::unique_ptr<FakeAuthorizer> m_authorizer; // fresh for every test: answers are queued
    FakeSystemLock m_system;
    // Declared after the authorizer and the system lock, whose addresses start() hands to the
    // window, so it is destroyed before them.
    JukeboxFixture m_fx;
    AppController* m_controller = nullptr;
    // A child of the window that the latest start() made; use it only after that call.
    QPushButton* m_lock = nullptr;
};

void TestAppControllerLock::init() {
    // The settings file outlasts a test, so values saved by an earlier one are removed first.
    // These QSettings objects are temporaries that write their changes when they are destroyed, so
    // the file is complete before start() builds a window.
    QSettings(Settings::defaultFileName(), QSettings::IniFormat).clear();
    QSettings(Settings::defaultFileName(), QSettings::IniFormat).setValue("beg", 0);
    QSettings(Settings::defaultFileName(), QSettings::IniFormat)
        .setValue("path",
                  writeFile(m_dir, "library.xml",
                            libraryXml(track(1, "One") + track(2, "Two") + track(3, "Three"))));
    // Assigned in place, which empties the call log and clears setModeError while the address
    // stays the same.
    m_system = FakeSystemLock();
    m_fx.desktop = FakeDesktop();
    m_authorizer = std::make_unique<FakeAuthorizer>();
}

void TestAppControllerLock::cleanup() {
    m_fx.reset(); // the window cancels an authorization that is still waiting
    m_controller = nullptr;
}

void TestAppControllerLock::start(bool withAuthorizer) {
    AppServices services;
    services.authorizer = withAuthorizer ? m_authorizer.get() : nullptr;
    services.systemLock = &m_system;
    m_controller = m_fx.makeWindow(services);
    m_lock = m_controller->findChild<QPushButton*>("lockButton");
}

// Filters the song table by the name and double-clicks row 0, so the name must match a single
// track. The clicks go to the viewport, since that is the widget of an item view that receives the
// mouse. With nothing playing, the song starts instead of waiting in the queue.
void TestAppControllerLock::queue(const QString& name) {
    m_controller->findChild<QLineEdit*>("searchField")->setText(name);
    auto* table = m_controller->findChild<QTableView*>("songTableView");
    const QRect cell = table->visualRect(table->model()->index(0, 0));
    QTest::mouseClick(table->viewport(), Qt::LeftButton, {}, cell.center());
    QTest::mouseDClick(table->viewport(), Qt::LeftButton, {}, cell.center());
    FakePlayer::settle();
}

bool TestAppControllerLock::controlsEnabled() const {
    const bool quit = m_controller->findChild<QAction*>("quitMenuItem")->isEnabled();
    const bool play = m_controller->findChild<QPushButton*>("playButton")->isEnabled();
    const bool skip = m_controller->findChild<QPushButton*>("forwardButton")->isEnabled();
    const bool seek = m_controller->findChild<QSlider*>("progressSlider")->isEnabled();
    const bool rows = m_fx.jukebox->queue()->enabled();
    const bool prefs = m_controller->findChild<QAction*>("preferencesAction")->isEnabled();
    // Comparing neighbours is enough to prove all six equal. A window that is half locked has no
    // true or false answer, so the program is aborted rather than one of them returned.
    if (quit != play || play != skip || skip != seek || seek != rows || rows != prefs)
        qFatal("the controls disagree");
    return quit;
}

void TestAppControllerLock::lockingKeepsTheMusicGoing() {
    start();
    queue("One");
    queue("Two");
    queue("Three");
    // "One" is already playing, so row 0 is "Two". The selection and the open preferences window
    // are there to give locking something to clear and to hide.
    auto* queueTable = m_controller->findChild<QTableView*>("playlistTableView");
    queueTable->selectRow(0);
    QVERIFY(queueTable->selectionModel()->hasSelection());
    m_controller->preferences();

    clickLock();
    QVERIFY(m_lock->isChecked() && m_lock->isEnabled());
    QVERIFY(!controlsEnabled());
    QVERIFY(!queueTable->selectionModel()->hasSelection());
    QVERIFY(
        !(m_fx.jukebox->queue()->flags(m_fx.jukebox->queue()->index(0, 0)) & Qt::ItemIsSelectable));
    QCOMPARE(queueTable->dragDropMode(), QAbstractItemView::NoDragDrop);
    QVERIFY(!m_controller->preferencesWindow()->isVisible());
    QVERIFY(m_controller->finderLock()->locked());
    // The list is compared in order. grantedUnlock() skips exactly these four entries, so a change
    // here affects it too.
    QCOMPARE(m_system.calls,
             (QStringList{"read mode", "set mode 3 124", "quit desktop", "hide others"}));

    // The music goes on, guests queue and set the volume; the window stays.
    m_fx.player.finish();
    FakePlayer::settle();
    QCOMPARE(m_fx.jukebox->currentSong()->name(), QString("Two"));
    queue("One");
    // "Two" has moved from the queue to the player, leaving "Three"; the new "One" makes 2.
    QCOMPARE(m_fx.jukebox->queue()->count(), 2);
    auto* volume = m_controller->findChild<QSlider*>("volumeSlider");
    volume->setValue(volume->maximum() / 5);
    QCOMPARE(m_fx.player.volume, 0.2);
    // close() returns false when the window refuses the close event.
    QVERIFY(!m_controller->close());
    QVERIFY(m_controller->isVisible());
    QTest::keyClick(m_controller, Qt::Key_Q, Qt::ControlModifier);
    QCOMPARE(m_fx.desktop.quits, 0);
}

void TestAppControllerLock::grantedUnlock() {
    start();
    queue("One");
    clickLock();
    // Read after locking, so the rise to before + 1 belongs to the unlock click alone.
    const int before = m_authorizer->requests.load();
    clickLock();
    QVERIFY(m_lock->isChecked());
    QVERIFY(!m_lock->isEnabled()); // no second unlock thread can start
    QVERIFY(!controlsEnabled());
    QTRY_COMPARE(m_authorizer->requests.load(), before + 1);
    QCOMPARE(m_authorizer->lastRight, QString("org.jukewarden.unlock"));
    QTest::qWait(50); // nothing answered yet
    QVERIFY(!m_lock->isEnabled());
    m_authorizer->answer(true);
    // The button is enabled again once the attempt is over, whether granted or refused, so the
    // outcome is checked only after this wait.
    QTRY_VERIFY_WITH_TIMEOUT(m_lock->isEnabled(), 2000);
    QVERIFY(!m_lock->isChecked());
    QVERIFY(controlsEnabled());
    QCOMPARE(m_controller->findChild<QTableView*>("playlistTableView")->dragDropMode(),
             QAbstractItemView::InternalMove);
    QVERIFY(!m_controller->finderLock()->locked());
    QVERIFY(!m_controller->authentication()->authorized()); // the next unlock asks again
    QCOMPARE(m_system.calls.mid(4),
             (QStringList{"relaunch desktop", "set mode 0 0", "show others"}));

    // This click locks and the next one asks, so a count of before + 2 shows that the first grant
    // was not reused.
    clickLock();
    clickLock();
    QTRY_COMPARE(m_authorizer->requests.load(), before + 2);
    m_authorizer->answer(true);
    QTRY_VERIFY_WITH_TIMEOUT(m_lock->isEnabled(), 2000);
    QVERIFY(!m_lock->isChecked());
}

void TestAppControllerLock::cancelledUnlock() {
    start();
    clickLock();
    clickLock();
    // Locking itself asks for nothing, so any request here comes from the second click.
    QTRY_VERIFY(m_authorizer->requests.load() > 0);
    m_authorizer->answer(false);
    QTRY_VERIFY_WITH_TIMEOUT(m_lock->isEnabled(), 2000);
    QVERIFY(m_lock->isChecked());
    QVERIFY(!controlsEnabled());
    QVERIFY(m_controller->finderLock()->locked());
    // A new attempt may follow.
    clickLock();
    // The test ends with this attempt unanswered, so cleanup() has to take down a window that is
    // still waiting.
    QVERIFY(!m_lock->isEnabled());
}

void TestAppControllerLock::lockThatFailsStillLocksTheWindow() {
    m_system.setModeError = 1; // no X11 display, say
    start();
    clickLock();
    QVERIFY(m_lock->isChecked());
    QVERIFY(!controlsEnabled());
    // The window and the system lock are separate states: the controls are locked although the
    // system refused. Unlocking still needs a grant, but then has no desktop to bring back.
    QVERIFY(!m_controller->finderLock()->locked());
    clickLock();
    QTRY_VERIFY(m_authorizer->requests.load() > 0);
    m_authorizer->answer(true);
    QTRY_VERIFY_WITH_TIMEOUT(m_lock->isEnabled(), 2000);
    QVERIFY(controlsEnabled());
    QVERIFY(!m_system.calls.contains("relaunch desktop")); // nothing was locked
}

void TestAppControllerLock::noUpdateOfferWhileLocked() {
    start();
    const QByteArray page = "<!-- version 9.0 --><!-- info \"https://a.example/i\" -->"
                            "<!-- download \"https://a.example/d\" -->";
    // Feeds the page to a new reader on each call, so the locked and the unlocked report differ in
    // nothing but the lock.
    auto report = [&] {
        JWVersionReader reader(m_controller, 10);
        JWScanner scanner(std::string_view(page.constData(), std::size_t(page.size())));
        reader.didLoad(scanner); // reports to the controller
    };
    clickLock();
    report();
    QVERIFY(m_fx.desktop.alerts.empty());
    clickLock();
    QTRY_VERIFY(m_authorizer->requests.load() > 0);
    m_authorizer->answer(true);
    QTRY_VERIFY_WITH_TIMEOUT(m_lock->isEnabled(), 2000);
    QVERIFY(!m_lock->isChecked());
    // The answer has to be ready before report(), which raises the alert during the call. A size
    // of 1 also shows that the page reported while locked was not kept and offered later.
    m_fx.desktop.answers = {1};
    report();
    QCOMPARE(m_fx.desktop.alerts.size(), 1u);
}

void TestAppControllerLock::noAuthorizerNoLock() {
    // Without an authorizer nobody could unlock again, so locking is not offered and the other
    // controls stay usable.
    start(false);
    QVERIFY(!m_lock->isEnabled());
    QVERIFY(!m_lock->isChecked());
    QVERIFY(controlsEnabled());
}

void TestAppControllerLock::terminationSignalGivesTheSessionBack_data() {
    QTest::addColumn<int>("signal");
    QTest::addColumn<bool>("locked");
    QTest::newRow("SIGTERM while locked") << SIGTERM << true;
    QTest::newRow("SIGHUP while locked") << SIGHUP << true;
    QTest::newRow("SIGINT while locked") << SIGINT << true;
    QTest::newRow("SIGTERM unlocked") << SIGTERM << false;
}

// A real signal to this process, handled as the program does: the session is given back
// without an administrator, before the program ends.
void TestAppControllerLock::terminationSignalGivesTheSessionBack() {
    QFETCH(int, signal);
    QFETCH(bool, locked);
    start();
    if (locked)
        clickLock();
    QCOMPARE(m_controller->finderLock()->locked(), locked);
    // Drops the calls made by locking, so that the list compared below holds just what ending the
    // session did.
    m_system.calls.clear();
    // Must exist before raise(), because the default action of these signals would end the test
    // program.
    TerminationSignals termination;
    QVERIFY(termination.isInstalled());
    QList<int> received;
    connect(&termination, &TerminationSignals::received, m_controller, [&](int number) {
        // The session ends before the number is recorded, so once the number is seen the checks
        // below need no further wait.
        m_controller->endSession();
        received << number;
    });
    QCOMPARE(::raise(signal), 0);
    // Comparing the whole list also proves that the signal was reported just once.
    QTRY_COMPARE(received, QList<int>{signal});
    QVERIFY(!m_controller->finderLock()->locked());
    QCOMPARE(m_system.calls, locked
                                 ? (QStringList{"relaunch desktop", "set mode 0 0", "show others"})
                                 : QStringList{});
    QCOMPARE(m_authorizer->requests.load(), 0); // nobody was asked
}

JW_TEST_MAIN(TestAppControllerLock)
#include "tst_AppControllerLock.moc"
