#pragma once

#include <QString>
#include <QStringList>

class QUrl;
class QWidget;

// The desktop services the jukebox asks for: modal alerts, the beep, the web browser
// and quitting. One real implementation (QtDesktop) and recording fakes in tests.
class Desktop {
public:
    virtual ~Desktop() = default;
    // A modal alert in plain text with one to three buttons, the first being the default.
    // Returns the index of the button pressed.
    virtual int runAlert(QWidget* parent, const QString& title, const QString& message,
                         const QStringList& buttons) = 0;
    virtual void beep() = 0;
    // False when the address was not handed to a browser.
    virtual bool openUrl(const QUrl& url) = 0;
    virtual void quit() = 0;
};
