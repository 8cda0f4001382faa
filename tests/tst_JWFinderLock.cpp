/*
 * Checks that locking takes over the session step by step, that unlocking gives it back, and that
 * the unlock right has to be granted first. The lock cases run JWFinderLock against a fake system
 * that records its calls as text, so their order is tested along with the result. The
 * authorization case answers a fake authorizer's questions, then reads the polkit policy. The
 * other two use the real X11 and polkit classes where no display or bus can be reached, and expect
 * a refusal.
 */
#include "TestSupport.h"
#include "lock/JWAuthentication.h"
#include "lock/JWFinderLock.h"
#include "lock/PolkitAgent.h"
#include "lock/PolkitAuthorizer.h"
#include "lock/X11SystemLock.h"

#include <QWidget>

#include <thread>

// Qt Test runs the private slots in declaration order; failures_data() is no test itself but
// supplies the rows failures() runs with.
class TestJWFinderLock : public QObject {
    Q_OBJECT
private slots:
    void lockAndUnlock();
    void lockTwiceKeepsTheFirstSavedMode();
    void unlockWithoutLock();
    void failures_data();
    void failures();
    void authorization();
    void polkitUnreachable();
    void noX11DisplayFailsAndChangesNothing();
};

void TestJWFinderLock::noX11DisplayFailsAndChangesNothing() {
    QWidget window; // on the offscreen platform, as in a session without X11
    window.show();
    X11SystemLock system(&window);
    JWFinderLock lock(&system);
    QVERIFY(system.setSystemUIMode(SystemLock::UIModeAllHidden, JWFinderLock::LockOptions) != 0);
    QVERIFY(!lock.lock());
    QVERIFY(!lock.locked());
    QVERIFY(!window.isFullScreen());
    // Starting at 9 shows that both values are really written: the zeros below cannot be
    // leftovers.
    quint32 mode = 9, options = 9;
    system.systemUIMode(&mode, &options);
    QCOMPARE(mode, 0u);
    QCOMPARE(options, 0u);
}

void TestJWFinderLock::lockAndUnlock() {
    FakeSystemLock system;
    // Mode 1 and options 2 differ from each other and from the fake's initial zeros, so "set mode
    // 1 2" at the unlock must come from what lock() read.
    system.mode = 1;
    system.options = 2;
    JWFinderLock lock(&system);
    QVERIFY(lock.lock());
    QVERIFY(lock.locked());
    QCOMPARE(system.calls,
             (QStringList{"read mode", "set mode 3 124", "quit desktop", "hide others"}));
    system.calls.clear();
    QVERIFY(lock.unlock());
    QVERIFY(!lock.locked());
    // The relaunch comes first because it can fail, and the session must then still be locked;
    // failures() tries that with status 127.
    QCOMPARE(system.calls, (QStringList{"relaunch desktop", "set mode 1 2", "show others"}));
}

void TestJWFinderLock::lockTwiceKeepsTheFirstSavedMode() {
    FakeSystemLock system;
    JWFinderLock lock(&system);
    QVERIFY(lock.lock());
    system.calls.clear();
    QVERIFY(lock.lock());
    // Reading the mode again here would save the lock's own 3 and 124 as the mode to restore.
    QVERIFY(system.calls.isEmpty());
    QVERIFY(lock.unlock());
    QCOMPARE(system.calls.last(), QString("show others"));
}

void TestJWFinderLock::unlockWithoutLock() {
    FakeSystemLock system;
    JWFinderLock lock(&system);
    QVERIFY(lock.unlock());
    QVERIFY(system.calls.isEmpty());
}

void TestJWFinderLock::failures_data() {
    QTest::addColumn<int>("setModeError");
    QTest::addColumn<bool>("quitSent");
    QTest::addColumn<QStringList>("calls");
    // The mode was never changed, so there is nothing to put back.
    QTest::newRow("mode cannot be set") << 1 << true << QStringList{"read mode", "set mode 3 124"};
    // Here the mode had already changed, so the saved 0 0 is set again, and "hide others" is never
    // reached.
    QTest::newRow("quit cannot be sent")
        << 0 << false << QStringList{"read mode", "set mode 3 124", "quit desktop", "set mode 0 0"};
}

void TestJWFinderLock::failures() {
    QFETCH(int, setModeError);
    QFETCH(bool, quitSent);
    FakeSystemLock system;
    system.setModeError = setModeError;
    system.quitSent = quitSent;
    JWFinderLock lock(&system);
    QVERIFY(!lock.lock());
    QVERIFY(!lock.locked());
    QTEST(system.calls, "calls");
    QCOMPARE(system.mode, 0u); // the session's mode is as it was
    // Not locked, so the next lock runs every step again.
    system.setModeError = 0;
    system.quitSent = true;
    system.calls.clear();
    QVERIFY(lock.lock());
    QCOMPARE(system.calls.size(), 4);
    // A relaunch that fails leaves the lock in place.
    system.relaunchStatus = 127;
    QVERIFY(!lock.unlock());
    QVERIFY(lock.locked());
}

void TestJWFinderLock::authorization() {
    FakeAuthorizer authorizer;
    JWAuthentication authentication(&authorizer);
    QCOMPARE(JWAuthentication::rightName(), QString("org.jukewarden.unlock"));
    authorizer.answer(false); // cancelled
    QVERIFY(!authentication.authorize());
    authorizer.answer(true);
    QVERIFY(authentication.authorize()); // asked again after a cancel
    QCOMPARE(authorizer.requests.load(), 2);
    QVERIFY(authentication.authorize()); // no new question while authorized
    QCOMPARE(authorizer.requests.load(), 2);
    authentication.deauthorize();
    QVERIFY(!authentication.authorized());
    // authorize() blocks until it is answered, so it runs on a second thread while this one waits
    // for request 3 and then answers it.
    std::thread asking([&] { authentication.authorize(); });
    QTRY_COMPARE(authorizer.requests.load(), 3);
    authorizer.answer(true);
    asking.join();
    QVERIFY(authentication.authorized());
    QCOMPARE(authorizer.lastRight, QString("org.jukewarden.unlock"));

    // The polkit action shipped beside the program is the right it asks for, and it asks an
    // administrator every time, whoever sits at the machine.
    QFile policy(qEnvironmentVariable("JW_POLICY_FILE"));
    QVERIFY2(policy.open(QIODevice::ReadOnly), qPrintable(policy.fileName()));
    const QByteArray text = policy.readAll();
    // The match is on raw bytes: another attribute in the tag, or single quotes, would fail it.
    QVERIFY(text.contains("<action id=\"" + JWAuthentication::rightName().toUtf8() + "\">"));
    for (const char* who : {"allow_any", "allow_inactive", "allow_active"})
        QVERIFY2(text.contains(QByteArray("<") + who + ">auth_admin</" + who + ">"), who);
}

void TestJWFinderLock::polkitUnreachable() {
    // No system bus: no right, at once, and no agent, with the reason.
    qputenv("DBUS_SYSTEM_BUS_ADDRESS", "unix:path=/nonexistent/jukewarden-test-bus");
    PolkitAuthorizer authorizer;
    QVERIFY(!authorizer.requestRight(JWAuthentication::rightName()));
    QWidget window;
    PolkitAgent agent(&window);
    QString why;
    QVERIFY(!agent.registerForThisProcess(&why));
    QVERIFY(!why.isEmpty());
    QVERIFY(!agent.dialog());
}

JW_TEST_MAIN(TestJWFinderLock)
#include "tst_JWFinderLock.moc"
