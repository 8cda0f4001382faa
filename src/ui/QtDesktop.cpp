#include "QtDesktop.h"

#include <QApplication>
#include <QDesktopServices>
#include <QMessageBox>
#include <QPushButton>
#include <QUrl>

int QtDesktop::runAlert(QWidget* parent, const QString& title, const QString& message,
                        const QStringList& buttons) {
    QMessageBox box(parent);
    box.setWindowTitle(title);
    box.setTextFormat(Qt::PlainText);
    box.setText(message);
    box.setIcon(QMessageBox::NoIcon);
    QList<QAbstractButton*> added;
    for (int i = 0; i < buttons.size(); ++i) {
        // Roles only place the buttons; the index of the one pressed is the answer.
        const QMessageBox::ButtonRole role = i == 0   ? QMessageBox::AcceptRole
                                             : i == 1 ? QMessageBox::RejectRole
                                                      : QMessageBox::ActionRole;
        // A button's text is shown as written: "&" is no keyboard mnemonic here.
        QString text = buttons[i];
        text.replace(QLatin1Char('&'), QLatin1String("&&"));
        added.append(box.addButton(text, role));
    }
    if (!added.isEmpty())
        box.setDefaultButton(qobject_cast<QPushButton*>(added.first()));
    box.exec();
    const int index = int(added.indexOf(box.clickedButton()));
    return index < 0 ? 0 : index;
}

void QtDesktop::beep() {
    QApplication::beep();
}

bool QtDesktop::openUrl(const QUrl& url) {
    return QDesktopServices::openUrl(url);
}

void QtDesktop::quit() {
    QCoreApplication::quit();
}
