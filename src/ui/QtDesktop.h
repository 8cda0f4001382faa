#pragma once

#include "Desktop.h"

// The desktop of the running program: QMessageBox, QApplication::beep,
// QDesktopServices and QCoreApplication::quit.
class QtDesktop : public Desktop {
public:
    int runAlert(QWidget* parent, const QString& title, const QString& message,
                 const QStringList& buttons) override;
    void beep() override;
    bool openUrl(const QUrl& url) override;
    void quit() override;
};
