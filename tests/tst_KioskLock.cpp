// Lock mode's steps in order, against a recording kiosk and the real X11 kiosk without a
// display; the administrator's right and the polkit action it names.
#include "TestSupport.h"
#include "lock/KioskLock.h"
#include "lock/PolkitAgent.h"
#include "lock/PolkitAuthorizer.h"
#include "lock/X11Kiosk.h"

#include <QWidget>

class TestKioskLock : public QObject {
    Q_OBJECT
private slots:
    void lockAndUnlock();
    void lockTwiceKeepsTheFirstLock();
    void unlockWithoutLock();
    void failures_data();
    void failures();
    void unlockRight();
    void polkitUnreachable();
    void noX11DisplayFailsAndChangesNothing();
};

void TestKioskLock::noX11DisplayFailsAndChangesNothing() {
    QWidget window; // on the offscreen platform, as in a session without X11
    window.show();
    X11Kiosk kiosk(&window);
    KioskLock lock(&kiosk);
    QVERIFY(!kiosk.takeScreen());
    QVERIFY(!lock.lock());
    QVERIFY(!lock.locked());
    QVERIFY(!window.isFullScreen());
    QVERIFY(!kiosk.screenTaken());
    QVERIFY(!kiosk.keyboardGrabbed());
    QVERIFY(!kiosk.sessionEndInhibited());
}

void TestKioskLock::lockAndUnlock() {
    FakeKiosk kiosk;
    KioskLock lock(&kiosk);
    QVERIFY(lock.lock());
    QVERIFY(lock.locked());
    QCOMPARE(kiosk.calls, KioskLockSteps);
    kiosk.calls.clear();
    QVERIFY(lock.unlock());
    QVERIFY(!lock.locked());
    QCOMPARE(kiosk.calls, KioskUnlockSteps);
}

void TestKioskLock::lockTwiceKeepsTheFirstLock() {
    FakeKiosk kiosk;
    KioskLock lock(&kiosk);
    QVERIFY(lock.lock());
    kiosk.calls.clear();
    QVERIFY(lock.lock());
    QVERIFY(kiosk.calls.isEmpty());
    QVERIFY(lock.unlock());
    QCOMPARE(kiosk.calls, KioskUnlockSteps);
}

void TestKioskLock::unlockWithoutLock() {
    FakeKiosk kiosk;
    KioskLock lock(&kiosk);
    QVERIFY(lock.unlock());
    QVERIFY(kiosk.calls.isEmpty());
    KioskLock none(nullptr);
    QVERIFY(!none.lock());
    QVERIFY(none.unlock());
}

void TestKioskLock::failures_data() {
    QTest::addColumn<bool>("screenTakes");
    QTest::addColumn<bool>("quitSent");
    QTest::addColumn<QStringList>("calls");
    QTest::newRow("no screen to take") << false << true << QStringList{"take screen"};
    QTest::newRow("quit cannot be sent")
        << true << false << QStringList{"take screen",   "grab keyboard",     "inhibit session end",
                                        "quit desktop",  "allow session end", "release keyboard",
                                        "release screen"};
}

void TestKioskLock::failures() {
    QFETCH(bool, screenTakes);
    QFETCH(bool, quitSent);
    FakeKiosk kiosk;
    kiosk.screenTakes = screenTakes;
    kiosk.quitSent = quitSent;
    KioskLock lock(&kiosk);
    QVERIFY(!lock.lock());
    QVERIFY(!lock.locked());
    QTEST(kiosk.calls, "calls"); // whatever was taken is given back
    // Not locked, so the next lock runs every step again.
    kiosk.screenTakes = true;
    kiosk.quitSent = true;
    kiosk.calls.clear();
    QVERIFY(lock.lock());
    QCOMPARE(kiosk.calls, KioskLockSteps);
    // A relaunch that fails leaves the lock in place, the rest given back; the next unlock
    // tries again.
    kiosk.relaunches = false;
    kiosk.calls.clear();
    QVERIFY(!lock.unlock());
    QVERIFY(lock.locked());
    QVERIFY(!kiosk.calls.contains("show others"));
    kiosk.relaunches = true;
    QVERIFY(lock.unlock());
    QVERIFY(!lock.locked());
}

void TestKioskLock::unlockRight() {
    QCOMPARE(Authorizer::unlockRight(), QString("org.jukewarden.unlock"));
    // The polkit action shipped beside the program is the right it asks for, and it asks an
    // administrator every time, whoever sits at the machine.
    QFile policy(qEnvironmentVariable("JW_POLICY_FILE"));
    QVERIFY2(policy.open(QIODevice::ReadOnly), qPrintable(policy.fileName()));
    const QByteArray text = policy.readAll();
    QVERIFY(text.contains("<action id=\"" + Authorizer::unlockRight().toUtf8() + "\">"));
    for (const char* who : {"allow_any", "allow_inactive", "allow_active"})
        QVERIFY2(text.contains(QByteArray("<") + who + ">auth_admin</" + who + ">"), who);
}

void TestKioskLock::polkitUnreachable() {
    // No system bus: no right, at once, and no agent, with the reason.
    qputenv("DBUS_SYSTEM_BUS_ADDRESS", "unix:path=/nonexistent/jukewarden-test-bus");
    PolkitAuthorizer authorizer;
    QVERIFY(!authorizer.requestRight(Authorizer::unlockRight(), {}));
    QWidget window;
    PolkitAgent agent(&window);
    QString why;
    QVERIFY(!agent.registerForThisProcess(&why));
    QVERIFY(!why.isEmpty());
    QVERIFY(!agent.dialog());
}

JW_TEST_MAIN(TestKioskLock)
#include "tst_KioskLock.moc"
