/*
 * Checks that a failure while an event is handled ends in an alert and the program goes on to the
 * next event, and that an exception's text reaches the alert unchanged.
 */
#include "TestSupport.h"
#include "ui/Application.h"
#include "util/Check.h"

namespace {
// Fails a check while handling its event, as an action whose precondition fails would.
class Failing : public QObject {
public:
    int handled = 0;
    bool event(QEvent* event) override {
        if (event->type() != QEvent::User)
            return QObject::event(event);
        ++handled;
        // False each time, since handled was just raised to 1 or more; counting first lets the
        // test see that both events arrived.
        JW_ASSERT(handled < 0);
        return true;
    }
};
} // namespace

class TestApplication : public QObject {
    Q_OBJECT
private slots:
    void exceptionAlertAndTheProgramGoesOn();
    void messageIsNeverAFormat();
};

void TestApplication::exceptionAlertAndTheProgramGoesOn() {
    auto* app = qobject_cast<Application*>(QCoreApplication::instance());
    QVERIFY(app);
    FakeDesktop desktop;
    app->setDesktop(&desktop);
    Failing failing;
    QCoreApplication::postEvent(&failing, new QEvent(QEvent::User));
    QCoreApplication::postEvent(&failing, new QEvent(QEvent::User));
    QTRY_COMPARE(failing.handled, 2); // the second event is still handled
    QCOMPARE(desktop.alerts.size(), 2u);
    const FakeDesktop::Alert& alert = desktop.alerts[0];
    QCOMPARE(alert.title, QString("Exception"));
    QVERIFY2(
        QRegularExpression("^assertion failed\\.\\ntst_Application\\.cpp:\\d+ \\(handled < 0\\)$")
            .match(alert.message)
            .hasMatch(),
        qPrintable(alert.message));
    QCOMPARE(alert.buttons, QStringList{"OK"});
    // The fake is a local variable, so the application, which outlives it, must let go of it.
    app->setDesktop(nullptr);
}

void TestApplication::messageIsNeverAFormat() {
    FakeDesktop desktop;
    // The text holds printf, QString::arg and HTML marks; treating it as a format would alter it.
    Application::reportException(std::runtime_error("%@ %d %1 <b>x</b>"), desktop);
    QCOMPARE(desktop.alerts.at(0).message, QString("exception\n%@ %d %1 <b>x</b>"));
}

JW_TEST_MAIN_APP(TestApplication, Application)
#include "tst_Application.moc"
