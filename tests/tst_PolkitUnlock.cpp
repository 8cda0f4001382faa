// Unlocking through the real polkit daemon, answered in the jukebox's own dialog. Run by
// polkit-session.sh as an ordinary user, with an administrator whose password it made up.
#include "TestSupport.h"
#include "lock/PolkitAgent.h"
#include "lock/PolkitAuthorizer.h"
#include "lock/UnlockDialog.h"
#include "ui/MainWindow.h"

#include <QLabel>
#include <QLineEdit>
#include <QPushButton>
#include <QSettings>

#include <algorithm>
#include <atomic>
#include <thread>

#include <unistd.h>

class TestPolkitUnlock : public QObject {
    Q_OBJECT
private slots:
    void initTestCase();
    void init();
    void cleanup();
    void administratorsPasswordUnlocks();
    void wrongPasswordAsksAgain();
    void cancelledStaysLocked();
    void withdrawnRequestClosesTheDialog();
    void ownersWordsForWhatPolkitLacks();

private:
    // Locks, asks to unlock and waits for the dialog to ask for the password.
    void askToUnlock();
    void answer(UnlockDialog* dialog, const QByteArray& password);
    bool lockButtonBack();

    QByteArray m_admin;
    QByteArray m_password;
    QTemporaryDir m_dir;
    PolkitAuthorizer m_authorizer;
    JukeboxFixture m_fx;
    MainWindow* m_controller = nullptr;
    std::unique_ptr<PolkitAgent> m_agent;
    QPushButton* m_lock = nullptr;
    UnlockDialog* m_dialog = nullptr;
};

void TestPolkitUnlock::initTestCase() {
    m_admin = qgetenv("JW_POLKIT_ADMIN");
    m_password = qgetenv("JW_POLKIT_PASSWORD");
    if (m_admin.isEmpty() || m_password.isEmpty())
        QSKIP("needs polkit-session.sh, which sets up polkit and an administrator");
    QVERIFY2(getuid() != 0, "polkit lets root through without asking");
}

void TestPolkitUnlock::init() {
    QSettings(Settings::defaultFileName(), QSettings::IniFormat).clear();
    QSettings(Settings::defaultFileName(), QSettings::IniFormat).setValue("beg", 0);
    QSettings(Settings::defaultFileName(), QSettings::IniFormat)
        .setValue("path", writeFile(m_dir, "library.xml", libraryXml({})));
    m_fx.reset();
    m_fx.authorizer = &m_authorizer;
    m_controller = m_fx.makeWindow();
    m_lock = m_controller->findChild<QPushButton*>("lockButton");
    m_agent = std::make_unique<PolkitAgent>(m_controller);
    QString why;
    QVERIFY2(m_agent->registerForThisProcess(&why), qPrintable(why));
}

void TestPolkitUnlock::cleanup() {
    m_agent.reset();
    m_fx.reset();
    m_controller = nullptr;
}

void TestPolkitUnlock::askToUnlock() {
    m_lock->click();
    QVERIFY(m_controller->isLocked());
    m_lock->click();
    QTRY_VERIFY_WITH_TIMEOUT(m_agent->dialog(), 10000);
    m_dialog = m_agent->dialog();
    // The machine may have other administrators, listed before ours: ours is chosen by name.
    const QStringList names = m_dialog->administrators();
    const auto ours = std::find_if(names.begin(), names.end(), [this](const QString& name) {
        return name == m_admin || name.endsWith("(" + m_admin + ")");
    });
    QVERIFY2(ours != names.end(), qPrintable(names.join(", ")));
    m_dialog->chooseAdministrator(int(ours - names.begin()));
    QTRY_VERIFY_WITH_TIMEOUT(m_dialog->findChild<QLineEdit*>("responseField")->isEnabled(), 10000);
}

void TestPolkitUnlock::answer(UnlockDialog* dialog, const QByteArray& password) {
    auto* field = dialog->findChild<QLineEdit*>("responseField");
    QCOMPARE(field->echoMode(), QLineEdit::Password);
    QTest::keyClicks(field, QString::fromUtf8(password));
    dialog->findChild<QPushButton*>("unlockButton")->click();
    QVERIFY(field->text().isEmpty()); // handed over, not kept
    QVERIFY(!field->isEnabled());
}

bool TestPolkitUnlock::lockButtonBack() {
    return m_lock->isEnabled();
}

void TestPolkitUnlock::administratorsPasswordUnlocks() {
    askToUnlock();
    if (QTest::currentTestFailed())
        return;
    UnlockDialog* dialog = m_dialog;
    QVERIFY(dialog->isVisible());
    QVERIFY(dialog->administrators().value(dialog->administrator()).contains(m_admin));
    QCOMPARE(dialog->findChild<QLabel*>("messageLabel")->text(),
             QString("An administrator's password is needed to unlock the jukebox."));
    QVERIFY(!m_lock->isEnabled());
    answer(dialog, m_password);
    if (QTest::currentTestFailed())
        return;
    QTRY_VERIFY_WITH_TIMEOUT(lockButtonBack(), 15000);
    QVERIFY(!m_controller->isLocked());
    QVERIFY(!m_agent->dialog());
    // The next unlock asks again.
    askToUnlock();
    if (QTest::currentTestFailed())
        return;
    m_agent->dialog()->reject();
    QTRY_VERIFY_WITH_TIMEOUT(lockButtonBack(), 15000);
    QVERIFY(m_controller->isLocked());
}

void TestPolkitUnlock::wrongPasswordAsksAgain() {
    askToUnlock();
    if (QTest::currentTestFailed())
        return;
    UnlockDialog* dialog = m_dialog;
    answer(dialog, "not " + m_password);
    // A wait before the next try, counted down, with the field closed meanwhile.
    QTRY_VERIFY_WITH_TIMEOUT(
        dialog->feedback().startsWith("Sorry, that did not work. Try again in"), 15000);
    QVERIFY(!dialog->findChild<QLineEdit*>("responseField")->isEnabled());
    QTRY_VERIFY_WITH_TIMEOUT(dialog->findChild<QLineEdit*>("responseField")->isEnabled() &&
                                 dialog->feedback() ==
                                     "Sorry, that did not work. Please try again.",
                             15000);
    QVERIFY(m_controller->isLocked());
    QCOMPARE(m_agent->dialog(), dialog); // the same request, asked again
    answer(dialog, m_password);
    if (QTest::currentTestFailed())
        return;
    QTRY_VERIFY_WITH_TIMEOUT(lockButtonBack(), 15000);
    QVERIFY(!m_controller->isLocked());
}

void TestPolkitUnlock::cancelledStaysLocked() {
    askToUnlock();
    if (QTest::currentTestFailed())
        return;
    UnlockDialog* dialog = m_dialog;
    dialog->findChild<QPushButton*>("cancelButton")->click();
    QTRY_VERIFY_WITH_TIMEOUT(lockButtonBack(), 15000);
    QVERIFY(m_controller->isLocked());
    QVERIFY(!m_agent->dialog());
    // The next attempt asks again.
    m_lock->click();
    QTRY_VERIFY_WITH_TIMEOUT(m_agent->dialog(), 10000);
    m_agent->dialog()->reject();
    QTRY_VERIFY_WITH_TIMEOUT(lockButtonBack(), 15000);
    QVERIFY(m_controller->isLocked());
}

// A request that is stopped (as when the jukebox closes while asking): polkit tells the agent
// to stop, the dialog goes, and the request answers "no".
void TestPolkitUnlock::withdrawnRequestClosesTheDialog() {
    std::atomic<int> answer{-1};
    std::jthread asking([&](std::stop_token stop) {
        answer = m_authorizer.requestRight(Authorizer::unlockRight(), stop) ? 1 : 0;
    });
    QTRY_VERIFY_WITH_TIMEOUT(m_agent->dialog(), 10000);
    asking.request_stop();
    QTRY_COMPARE_WITH_TIMEOUT(answer.load(), 0, 15000);
    QTRY_VERIFY_WITH_TIMEOUT(!m_agent->dialog(), 10000);
}

// With polkit running and the action installed nothing is in the way; an action polkit does not
// know (its policy file missing) is named, in words for the owner, before anyone locks.
void TestPolkitUnlock::ownersWordsForWhatPolkitLacks() {
    QCOMPARE(m_authorizer.problem(Authorizer::unlockRight()), QString());
    QCOMPARE(m_authorizer.problem("org.jukewarden.not-installed"),
             QString("polkit does not know the action org.jukewarden.not-installed (its policy "
                     "file is not installed)"));
}

JW_TEST_MAIN(TestPolkitUnlock)
#include "tst_PolkitUnlock.moc"
