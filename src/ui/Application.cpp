/*
 * Catches a std::exception thrown while an event is delivered, so a failing handler costs its own
 * event and not the event loop. The notify override passes it to reportException, which builds the
 * alert's text from exceptionName and exceptionReason; both pick out a CheckFailure by its dynamic
 * type.
 */
#include "Application.h"

#include "Desktop.h"
#include "util/Check.h"

Application::Application(int& argc, char** argv) : QApplication(argc, argv) {}

bool Application::notify(QObject* receiver, QEvent* event) {
    try {
        return QApplication::notify(receiver, event);
    } catch (const std::exception& exception) {
        // Until setDesktop has been called there is nothing to show the alert with, and the
        // exception is dropped.
        if (m_desktop)
            reportException(exception, *m_desktop, activeWindow());
    }
    // False tells the sender that the event was not handled.
    return false;
}

QString Application::exceptionName(const std::exception& exception) {
    if (dynamic_cast<const CheckFailure*>(&exception))
        return QString::fromLatin1(CheckFailure::Name);
    return QStringLiteral("exception");
}

QString Application::exceptionReason(const std::exception& exception) {
    if (const auto* assertion = dynamic_cast<const CheckFailure*>(&exception))
        return QString::fromStdString(assertion->reason());
    return QString::fromLocal8Bit(exception.what());
}

void Application::reportException(const std::exception& exception, Desktop& desktop,
                                  QWidget* parent) {
    // The message is shown literally, never read as a format.
    const QString message =
        exceptionName(exception) + QLatin1Char('\n') + exceptionReason(exception);
    desktop.runAlert(parent, QStringLiteral("Exception"), message, {QStringLiteral("OK")});
}
