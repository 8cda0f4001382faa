#pragma once

#include <QString>
#include <QStringList>

#include <functional>

class QUrl;
class QWidget;

// The desktop services the jukebox asks for: modal alerts, the beep, the web browser
// and quitting. One real implementation (QtDesktop) and recording fakes in tests.
class Desktop {
public:
    virtual ~Desktop() = default;
    // A modal alert in plain text with one to three buttons; Return presses the default one.
    // Returns the index of the button pressed.
    virtual int runAlert(QWidget* parent, const QString& title, const QString& message,
                         const QStringList& buttons, int defaultButton = 0) = 0;
    // The same alert without waiting for it: answered gets the index of the button pressed,
    // later, unless the alert is closed first (closeAlerts). Nothing else is held meanwhile.
    virtual void showAlert(QWidget* parent, const QString& title, const QString& message,
                           const QStringList& buttons, std::function<void(int)> answered) = 0;
    // Closes the alerts showAlert left open, unanswered.
    virtual void closeAlerts() = 0;
    virtual void beep() = 0;
    // False when the address was not handed to a browser.
    virtual bool openUrl(const QUrl& url) = 0;
    virtual void quit() = 0;
};
