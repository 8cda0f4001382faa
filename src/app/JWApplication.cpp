/*
 * Catches exceptions that escape event handlers, failed JW_ASSERT checks among them, and shows
 * them in an alert so that the event loop goes on. notify() catches, and reportException() builds
 * the text from the name and the reason.
 */
#include "JWApplication.h"

#include "Desktop.h"
#include "library/JWAssert.h"

JWApplication::JWApplication(int& argc, char** argv) : QApplication(argc, argv) {}

// Only exceptions derived from std::exception are caught. The event then counts as not handled,
// and without a desktop nothing is shown.
bool JWApplication::notify(QObject* receiver, QEvent* event) {
    try {
        return QApplication::notify(receiver, event);
    } catch (const std::exception& exception) {
        if (m_desktop)
            reportException(exception, *m_desktop, activeWindow());
    }
    return false;
}

QString JWApplication::exceptionName(const std::exception& exception) {
    if (dynamic_cast<const JWAssertion*>(&exception))
        return QString::fromLatin1(JWAssertion::Name);
    return QStringLiteral("exception");
}

QString JWApplication::exceptionReason(const std::exception& exception) {
    // An assertion gives its own reason; other exceptions give what().
    if (const auto* assertion = dynamic_cast<const JWAssertion*>(&exception))
        return QString::fromStdString(assertion->reason());
    return QString::fromLocal8Bit(exception.what());
}

void JWApplication::reportException(const std::exception& exception, Desktop& desktop,
                                    QWidget* parent) {
    // The message is shown literally, never read as a format.
    const QString message =
        exceptionName(exception) + QLatin1Char('\n') + exceptionReason(exception);
    desktop.runAlert(parent, QStringLiteral("Exception"), message, {QStringLiteral("OK")});
}
