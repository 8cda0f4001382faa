#pragma once

#include "Desktop.h"

#include <QList>
#include <QPointer>

class QMessageBox;

// The desktop of the running program: QMessageBox, QApplication::beep,
// QDesktopServices and QCoreApplication::quit.
class QtDesktop : public Desktop {
public:
    int runAlert(QWidget* parent, const QString& title, const QString& message,
                 const QStringList& buttons, int defaultButton = 0) override;
    void showAlert(QWidget* parent, const QString& title, const QString& message,
                   const QStringList& buttons, std::function<void(int)> answered) override;
    void closeAlerts() override;
    void beep() override;
    bool openUrl(const QUrl& url) override;
    void quit() override;

private:
    QList<QPointer<QMessageBox>> m_open; // what showAlert left up
};
