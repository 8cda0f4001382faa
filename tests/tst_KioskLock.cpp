// Lock mode's steps in order, against a recording kiosk and the real X11 kiosk without a
// display; the administrator's right and the polkit action it names.
#include "TestSupport.h"
#include "core/LockSession.h"
#include "lock/KioskLock.h"
#include "lock/PolkitAgent.h"
#include "lock/PolkitAuthorizer.h"
#include "lock/UnlockBackoff.h"
#include "lock/X11Kiosk.h"

#include <QProcess>
#include <QWidget>

#include <csignal>

class TestKioskLock : public QObject {
    Q_OBJECT
private slots:
    void lockAndUnlock();
    void lockSessionAsksAndAnswers();
    void lockTwiceKeepsTheFirstLock();
    void unlockWithoutLock();
    void failures_data();
    void failures();
    void unlockRight();
    void polkitUnreachable();
    void unlockWaitsLongerAfterEachWrongAnswer_data();
    void unlockWaitsLongerAfterEachWrongAnswer();
    void systemBusGoingAwayEndsNothing();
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

// The session on its own: locks with the kiosk's steps; an unlock asks once at a time, a refusal
// keeps it locked, a system that cannot be asked says why, and a grant unlocks with the steps
// undone. Without an authorizer nothing locks.
void TestKioskLock::lockSessionAsksAndAnswers() {
    FakeKiosk kiosk;
    FakeAuthorizer authorizer;
    LockSession session;
    session.lock();
    QVERIFY(!session.isLocked()); // no authorizer yet
    session.setServices(&kiosk, &authorizer);
    QSignalSpy locked(&session, &LockSession::lockedChanged);
    QSignalSpy unlocking(&session, &LockSession::unlockingChanged);
    session.lock();
    QVERIFY(session.isLocked());
    QCOMPARE(kiosk.calls, KioskLockSteps);
    kiosk.calls.clear();

    session.requestUnlock();
    session.requestUnlock(); // one question at a time
    QVERIFY(session.isUnlocking());
    QTRY_COMPARE(authorizer.requests.load(), 1);
    authorizer.answer(false);
    QTRY_VERIFY(!session.isUnlocking());
    QVERIFY(session.isLocked());
    QCOMPARE(unlocking.count(), 2);

    authorizer.unreachable = "polkit is not running";
    session.requestUnlock();
    QTRY_VERIFY(!session.isUnlocking());
    QCOMPARE(session.unlockImpossibleBecause(), QString("polkit is not running"));
    QCOMPARE(session.unlockProblem(), QString("Unlock is not possible: polkit is not running"));
    QVERIFY(session.isLocked());

    authorizer.unreachable.clear();
    session.requestUnlock();
    QVERIFY(session.unlockProblem().isEmpty()); // asked again: no longer known to fail
    QTRY_COMPARE(authorizer.requests.load(), 3);
    authorizer.answer(true);
    QTRY_VERIFY(!session.isLocked());
    QCOMPARE(kiosk.calls, KioskUnlockSteps);
    QCOMPARE(locked.count(), 2);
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
    // The owner is told in words of theirs.
    QCOMPARE(authorizer.problem(Authorizer::unlockRight()),
             QString("the system bus is not running"));
}

void TestKioskLock::unlockWaitsLongerAfterEachWrongAnswer_data() {
    QTest::addColumn<QList<int>>("steps");    // > 0: a wrong answer; 0: a right one; < 0: ms pass
    QTest::addColumn<QList<qint64>>("waits"); // the wait after each step, in ms
    QTest::newRow("none yet") << QList<int>{-1000} << QList<qint64>{0};
    QTest::newRow("doubling") << QList<int>{1, 1, 1, 1} << QList<qint64>{2000, 4000, 8000, 16000};
    QTest::newRow("a minute at most")
        << QList<int>{1, 1, 1, 1, 1, 1, 1, 1}
        << QList<qint64>{2000, 4000, 8000, 16000, 32000, 60000, 60000, 60000};
    QTest::newRow("time passes") << QList<int>{1, -500, -1500, 1, -4000}
                                 << QList<qint64>{2000, 1500, 0, 4000, 0};
    QTest::newRow("a right answer starts again")
        << QList<int>{1, 1, 0, 1} << QList<qint64>{2000, 4000, 0, 2000};
}

// The back-off alone, against a clock the test moves: a guest at the unlock panel cannot try
// a password every two seconds for the whole party.
void TestKioskLock::unlockWaitsLongerAfterEachWrongAnswer() {
    QFETCH(QList<int>, steps);
    QFETCH(QList<qint64>, waits);
    qint64 now = 1000000;
    UnlockBackoff backoff([&now] { return now; });
    for (int i = 0; i < steps.size(); ++i) {
        if (steps[i] > 0)
            backoff.failed();
        else if (steps[i] == 0)
            backoff.succeeded();
        else
            now -= steps[i];
        QCOMPARE(backoff.remainingMs(), waits[i]);
    }
}

// A system bus of the test's own, stopped under a registered agent: the process goes on (GLib's
// shared connection would raise SIGTERM, and a locked kiosk would give the session back), the
// agent says the bus is gone, and an authorizer finds the bus again once it is back.
void TestKioskLock::systemBusGoingAwayEndsNothing() {
    QTemporaryDir dir;
    const QString socket = dir.filePath("bus");
    const QString config = writeFile(
        dir, "bus.conf",
        "<!DOCTYPE busconfig PUBLIC \"-//freedesktop//DTD D-Bus Bus Configuration 1.0//EN\" "
        "\"http://www.freedesktop.org/standards/dbus/1.0/busconfig.dtd\">\n"
        "<busconfig><type>system</type><listen>unix:path=" +
            socket.toUtf8() +
            "</listen><auth>EXTERNAL</auth><policy context=\"default\">"
            "<allow send_destination=\"*\"/><allow receive_sender=\"*\"/><allow own=\"*\"/>"
            "<allow user=\"*\"/>"
            "</policy></busconfig>\n");
    const auto startBus = [&](QProcess& bus) {
        bus.start("dbus-daemon", {"--nofork", "--config-file=" + config});
        return bus.waitForStarted() &&
               QTest::qWaitFor([&] { return QFile::exists(socket); }, 20000);
    };
    QProcess bus;
    if (!startBus(bus))
        QSKIP("needs dbus-daemon");
    const QByteArray before = qgetenv("DBUS_SYSTEM_BUS_ADDRESS");
    qputenv("DBUS_SYSTEM_BUS_ADDRESS", "unix:path=" + socket.toUtf8());
    // A SIGTERM raised by GLib would end this test at once: caught, it is counted instead.
    static volatile std::sig_atomic_t terminated = 0;
    const auto previous = std::signal(SIGTERM, [](int) { terminated = 1; });

    QWidget window;
    PolkitAgent agent(&window);
    QSignalSpy lost(&agent, &PolkitAgent::busLost);
    QString why;
    QVERIFY(!agent.registerForThisProcess(&why)); // this bus has no polkit
    PolkitAuthorizer authorizer;
    QCOMPARE(authorizer.problem(Authorizer::unlockRight()), QString("polkit is not running"));

    bus.terminate();
    QVERIFY(bus.waitForFinished(10000));
    QFile::remove(socket);
    QVERIFY(lost.wait(10000));
    QCOMPARE(int(terminated), 0);
    QCOMPARE(authorizer.problem(Authorizer::unlockRight()),
             QString("the system bus is not running"));

    QProcess again;
    QVERIFY(startBus(again));
    QCOMPARE(authorizer.problem(Authorizer::unlockRight()), QString("polkit is not running"));
    QCOMPARE(int(terminated), 0);
    again.terminate();
    QVERIFY(again.waitForFinished(10000));

    std::signal(SIGTERM, previous);
    qputenv("DBUS_SYSTEM_BUS_ADDRESS", before);
}

JW_TEST_MAIN(TestKioskLock)
#include "tst_KioskLock.moc"
