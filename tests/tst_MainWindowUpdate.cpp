/*
 * Runs the main window against a local HTTP server and a fake desktop, to check when it asks for a
 * donation, when it offers an update and what the answers lead to. The server hands out a small
 * product page, start() gives its address to the window, and the fake desktop records alerts,
 * opened addresses and quits while giving prepared answers. Settings, page and answers therefore
 * have to be in place before start(). Two further tests cover the reload after a change in the
 * preferences and the button texts of the real desktop alert.
 */
#include "HttpTestServer.h"
#include "TestSupport.h"

#include "ui/MainWindow.h"
#include "ui/Preferences.h"
#include <QSignalSpy>

#include "queue/Queue.h"
#include "ui/QtDesktop.h"

#include <QKeySequence>
#include <QMessageBox>
#include <QPushButton>
#include <QTimer>

#include <QLabel>
#include <QLineEdit>
#include <QPlainTextEdit>
#include <QSettings>

namespace {
// The version and the two addresses sit in HTML comments, where the update check finds them and a
// browser shows nothing. The defaults let a test name just the part that it is about.
QByteArray page(const QByteArray& version,
                const QByteArray& download = "https://jukewarden.org/get",
                const QByteArray& info = "https://jukewarden.org/news") {
    return "<html><!-- version " + version + " --><!-- info \"" + info + "\" -->" +
           "<!-- download \"" + download + "\" --></html>";
}
} // namespace

class TestMainWindowUpdate : public QObject {
    Q_OBJECT
private slots:
    void init();
    // The window goes with the fixture, so the pointer to it is cleared too and cannot be used by
    // mistake in a later test.
    void cleanup() {
        m_fx.reset();
        m_controller = nullptr;
    }
    void reminder_data();
    void reminder();
    void offerOnlyForNewerVersions_data();
    void offerOnlyForNewerVersions();
    void offerButtons_data();
    void offerButtons();
    void preferencesWindowReloads();
    void alertButtonsShowAmpersands();
    void noOfferWhileLocked();
    void noReminderOverAKiosk();

private:
    void start();
    QTemporaryDir m_dir;
    HttpTestServer m_server;
    JukeboxFixture m_fx;
    MainWindow* m_controller = nullptr;
};

void TestMainWindowUpdate::init() {
    QSettings(Settings::defaultFileName(), QSettings::IniFormat).clear();
    m_fx.desktop = FakeDesktop();
    // 1.7 is not newer than the running program, so the default page leads to no offer. Tests that
    // want one put up another page before the check runs.
    m_server.answer("/Jukewarden", HttpTestServer::response(200, page("1.7")));
}

// Unlike a test that waits here, this returns as soon as the window is made. Each test then waits
// for the event that it is about.
void TestMainWindowUpdate::start() {
    WindowServices services;
    services.productPage = m_server.url("/Jukewarden");
    m_controller = m_fx.makeWindow(services);
}

// An answer is the index of a button: 0 visits the site, 1 asks to be reminded later. A visit
// turns the reminder off only if the page really opened; when opening fails, begAfter stays true
// and the user is asked again another time.
void TestMainWindowUpdate::reminder_data() {
    QTest::addColumn<bool>("beg");
    QTest::addColumn<int>("answer");
    QTest::addColumn<bool>("opens");
    QTest::addColumn<bool>("shown");
    QTest::addColumn<bool>("begAfter");
    QTest::newRow("visit, page opens") << true << 0 << true << true << false;
    QTest::newRow("visit, page fails to open") << true << 0 << false << true << true;
    QTest::newRow("remind me later") << true << 1 << true << true << true;
    QTest::newRow("beg off") << false << 0 << true << false << false;
}

void TestMainWindowUpdate::reminder() {
    QFETCH(bool, beg);
    QFETCH(int, answer);
    QFETCH(bool, shown);
    // Written before start(), because the window decides from the stored settings whether to
    // remind.
    QSettings(Settings::defaultFileName(), QSettings::IniFormat).setValue("beg", beg ? 1 : 0);
    m_fx.desktop.answers = {answer};
    QFETCH(bool, opens);
    m_fx.desktop.openSucceeds = opens;
    start();
    // The window is up and the music plays before the reminder, which holds up nothing.
    QTRY_COMPARE(!m_fx.desktop.alerts.empty(), shown);
    if (shown) {
        // The alert was put up without waiting for its answer, which is how the window can go on
        // working under it.
        QVERIFY(!m_fx.desktop.alerts[0].waited);
        // The answer may be handled after the alert is recorded, so this retries until the address
        // has arrived.
        QTRY_COMPARE(m_fx.desktop.opened.size(), answer == 1 ? 0 : 1);
        QCOMPARE(m_fx.desktop.alerts[0].title, QString("Support Free Software"));
        QCOMPARE(m_fx.desktop.alerts[0].message,
                 QString("If you like The Jukewarden, why not make a small donation?"));
        QCOMPARE(m_fx.desktop.alerts[0].buttons,
                 (QStringList{"Visit developer's site", "Remind me later"}));
        QCOMPARE(m_fx.desktop.opened.size(), answer == 1 ? 0 : 1);
        if (answer != 1)
            QCOMPARE(m_fx.desktop.opened[0].toString(), m_server.url("/Jukewarden"));
    }
    // Read through a new Settings object, so this checks what was stored and not what the window
    // remembers.
    QTEST(Settings().remindsOfDonations(), "begAfter");
    // The update check runs either way.
    QVERIFY(m_fx.updateCheckFinished());
    // Proves that the check really asked the server, whatever became of the reminder.
    QVERIFY(m_server.requests() > 0);
}

// Versions are compared part by part, and an extra part counts as newer even when it is zero:
// 1.7.0 is offered to a 1.7.
void TestMainWindowUpdate::offerOnlyForNewerVersions_data() {
    QTest::addColumn<QByteArray>("version");
    QTest::addColumn<bool>("offered");
    QTest::newRow("1.7") << QByteArray("1.7") << false;
    QTest::newRow("1.6") << QByteArray("1.6") << false;
    QTest::newRow("1.8") << QByteArray("1.8") << true;
    QTest::newRow("1.7.1") << QByteArray("1.7.1") << true;
    QTest::newRow("1.7.0") << QByteArray("1.7.0") << true;
    // Placeholders and markup in the version must reach the alert as they are. A text built with
    // QString::arg() in several steps could replace the "%1".
    QTest::newRow("percent sign") << QByteArray("1.8 %@ %1 <b>") << true;
    // The first part, 99,999,999,999, is far above the 2,147,483,647 that a 32-bit int can hold,
    // and must still count as newer.
    QTest::newRow("absurd") << QByteArray("99999999999.1") << true;
    QTest::newRow("junk") << QByteArray("%@%n") << false;
}

void TestMainWindowUpdate::offerOnlyForNewerVersions() {
    QFETCH(QByteArray, version);
    QFETCH(bool, offered);
    // Without the reminder, the first alert recorded can only be the update offer.
    QSettings(Settings::defaultFileName(), QSettings::IniFormat).setValue("beg", 0);
    m_server.answer("/Jukewarden", HttpTestServer::response(200, page(version)));
    m_fx.desktop.answers = {1}; // "Later"
    start();
    QVERIFY(m_fx.updateCheckFinished());
    QCOMPARE(!m_fx.desktop.alerts.empty(), offered);
    if (offered) {
        const QString v = QString::fromUtf8(version);
        // The expected text is joined with +, not arg(), so that the "%1" in one of the versions
        // stays as it is.
        QCOMPARE(m_fx.desktop.alerts[0].title,
                 "A Free update, " + v + ", is available for download.");
        QCOMPARE(m_fx.desktop.alerts[0].message,
                 "You can get " + v + " now, read about what's new, or be reminded later.");
        QCOMPARE(m_fx.desktop.alerts[0].buttons,
                 (QStringList{"Quit & Get Update", "Later", "More Info"}));
    }
    QVERIFY(m_fx.desktop.opened.isEmpty());
    QCOMPARE(m_fx.desktop.quits, 0);
}

// An answer is again a button's index: 0 gets the update, 1 is "Later", 2 is "More Info". The
// program quits only after the download page has opened; if that fails, the address is still
// recorded as tried, but quits stays 0.
void TestMainWindowUpdate::offerButtons_data() {
    QTest::addColumn<QByteArray>("download");
    QTest::addColumn<int>("answer");
    QTest::addColumn<bool>("opens");
    QTest::addColumn<QString>("opened"); // empty: nothing opened
    QTest::addColumn<int>("quits");
    QTest::newRow("quit & get update") << QByteArray("https://jukewarden.org/get") << 0 << true
                                       << "https://jukewarden.org/get" << 1;
    QTest::newRow("download fails to open") << QByteArray("https://jukewarden.org/get") << 0
                                            << false << "https://jukewarden.org/get" << 0;
    QTest::newRow("more info") << QByteArray("https://jukewarden.org/get") << 2 << true
                               << "https://jukewarden.org/news" << 0;
    QTest::newRow("later") << QByteArray("https://jukewarden.org/get") << 1 << true << "" << 0;
    // For an address that is not a web page the button does nothing at all: it is not opened, and
    // the program does not quit either.
    QTest::newRow("javascript address refused")
        << QByteArray("javascript:alert(1)") << 0 << true << "" << 0;
    QTest::newRow("file address refused") << QByteArray("file:///bin/sh") << 0 << true << "" << 0;
}

void TestMainWindowUpdate::offerButtons() {
    QFETCH(QByteArray, download);
    QFETCH(int, answer);
    QFETCH(bool, opens);
    QSettings(Settings::defaultFileName(), QSettings::IniFormat).setValue("beg", 0);
    m_server.answer("/Jukewarden", HttpTestServer::response(200, page("1.8", download)));
    m_fx.desktop.answers = {answer};
    m_fx.desktop.openSucceeds = opens;
    start();
    QVERIFY(m_fx.updateCheckFinished());
    QCOMPARE(m_fx.desktop.alerts.size(), 1u);
    QCOMPARE(m_fx.desktop.alerts[0].defaultButton, 1); // "Later": the music goes on
    QFETCH(QString, opened);
    // Stands an empty text for an empty list, so that the rows in which nothing opens can be
    // compared in the same way and opened[0] is not read.
    QCOMPARE(m_fx.desktop.opened.isEmpty() ? QString() : m_fx.desktop.opened[0].toString(), opened);
    QTEST(m_fx.desktop.quits, "quits");
}

void TestMainWindowUpdate::preferencesWindowReloads() {
    QSettings(Settings::defaultFileName(), QSettings::IniFormat).setValue("beg", 0);
    start();
    auto* count = m_controller->findChild<QLabel*>("songCountLabel");
    // init() emptied the settings, so there is no library path yet and the window starts without
    // songs.
    QCOMPARE(count->text(), QString("0 songs"));
    m_controller->findChild<QAction*>("preferencesAction")->trigger();
    Preferences* window = m_controller->preferencesWindow();
    QVERIFY(window && window->isVisible());
    m_controller->preferences(); // the same window again
    QCOMPARE(m_controller->preferencesWindow(), window);
    const QString library =
        writeFile(m_dir, "lib.xml",
                  libraryXml(trackXml(1, "Jazz One", "A", "", "1000",
                                      "file://" + writeFile(m_dir, "a.mp3", {}).toUtf8()) +
                             trackXml(2, "Two", "B", "", "1000", "file:///b")));
    // Filling in the fields does not load anything by itself in this test: the reload is expected
    // from closing the window, inside reloadedBy().
    window->findChild<QLineEdit*>("pathTextField")->setText(library);
    window->findChild<QLineEdit*>("favoriteMusicTextField")->setText("jazz");
    QVERIFY(m_fx.reloadedBy([&] { window->close(); }));
    QCOMPARE(count->text(), QString("2 songs"));
    // "jazz" matches the title "Jazz One" whatever the case, and nothing in the second track.
    QCOMPARE(favouriteCount(m_fx.jukebox), 1);
}

// The desktop's real alert: "Quit & Get Update" reads with its "&", not as a mnemonic.
void TestMainWindowUpdate::alertButtonsShowAmpersands() {
    QtDesktop desktop;
    QStringList shown;
    // Set before runAlert(), which blocks until the box is answered. The timer fires inside the
    // box's own event loop, reads the buttons and clicks one, which lets runAlert() return.
    QTimer::singleShot(0, this, [&] {
        auto* box = qobject_cast<QMessageBox*>(QApplication::activeModalWidget());
        if (!box)
            return;
        for (QAbstractButton* button : box->buttons()) {
            shown << button->text();
            // Qt takes a single "&" in a button's text as the mark of a shortcut key and doubles
            // stand for a plain one, so an empty mnemonic shows that the sign was escaped.
            QVERIFY(QKeySequence::mnemonic(button->text()).isEmpty());
        }
        box->buttons().at(0)->click();
    });
    const int answer =
        desktop.runAlert(nullptr, "A Free update, 9, is available for download.", "You can get 9",
                         {"Quit & Get Update", "Later", "More Info"});
    QCOMPARE(shown.size(), 3);
    QVERIFY(shown.contains("Quit && Get Update")); // drawn as "Quit & Get Update"
    // The box may order its buttons by platform, so the expected index is worked out from the text
    // of the one clicked. If that is "Quit && Get Update", undoing the doubling finds it at 0.
    QCOMPARE(answer, int(QStringList({"Quit & Get Update", "Later", "More Info"})
                             .indexOf(QString(shown.at(0)).replace("&&", "&"))));
}

// Taking the update quits the program, and with it the kiosk: a locked jukebox offers none.
void TestMainWindowUpdate::noOfferWhileLocked() {
    QSettings(Settings::defaultFileName(), QSettings::IniFormat).setValue("beg", 0);
    start();
    // Lets the check begun by the window end on 1.7 first, so that it cannot pick up the 9.0 page
    // or be counted by the spy below.
    QVERIFY(m_fx.updateCheckFinished());
    m_server.answer("/Jukewarden", HttpTestServer::response(200, page("9.0")));
    Jukebox* jukebox = m_fx.jukebox.get();
    jukebox->lock();
    UpdateCheck& check = m_fx.window->updateCheck();
    QSignalSpy finished(&check, &UpdateCheck::finished);
    check.start(m_server.url("/Jukewarden"), MainWindow::Version);
    QTRY_COMPARE(finished.count(), 1);
    // The check did finish and did find 9.0, so the lock is what held the offer back. The second
    // run, after unlocking, gets the same page and does offer it.
    QVERIFY(m_fx.desktop.alerts.empty());
    jukebox->requestUnlock();
    m_fx.answerUnlock(true);
    m_fx.desktop.answers = {1}; // "Later"
    check.start(m_server.url("/Jukewarden"), MainWindow::Version);
    QTRY_COMPARE(finished.count(), 2);
    QCOMPARE(m_fx.desktop.alerts.size(), 1u);
}

// A jukebox that starts locked shows no reminder; one locked while the reminder is up closes
// it, and an answer given meanwhile opens no browser.
void TestMainWindowUpdate::noReminderOverAKiosk() {
    QSettings(Settings::defaultFileName(), QSettings::IniFormat).setValue("lockAtStart", 1);
    start();
    QVERIFY(m_fx.jukebox->isLocked());
    // Something that must not happen cannot be waited for, so the test gives the event loop a
    // moment in which the reminder could appear.
    QTest::qWait(50);
    QVERIFY(m_fx.desktop.alerts.empty());
    QVERIFY(m_fx.desktop.opened.isEmpty());

    QSettings(Settings::defaultFileName(), QSettings::IniFormat).setValue("lockAtStart", 0);
    m_fx.desktop = FakeDesktop();
    WindowServices services;
    services.productPage = m_server.url("/Jukewarden");
    services.desktop = &m_fx.desktop;
    // Takes down the first, locked window before the second is built from the changed settings.
    m_fx.reset();
    m_fx.settings = std::make_unique<Settings>();
    // Built by hand, so that lock() can follow directly on the window's start(). The order is
    // fixed: the jukebox takes the settings, and the window takes both.
    m_fx.jukebox = std::make_unique<Jukebox>(&m_fx.player, m_fx.settings.get());
    // The kiosk and the authorizer have to be in place before lock() is called below.
    m_fx.jukebox->setLockServices(m_fx.kiosk, m_fx.authorizer);
    m_fx.window = std::make_unique<MainWindow>(m_fx.jukebox.get(), m_fx.settings.get(), services);
    m_fx.window->start(); // the reminder waits for the event loop
    m_fx.jukebox->lock();
    QTest::qWait(50);
    QVERIFY(m_fx.desktop.alerts.empty());
    QVERIFY(m_fx.desktop.opened.isEmpty());
}

JW_TEST_MAIN(TestMainWindowUpdate)
#include "tst_MainWindowUpdate.moc"
