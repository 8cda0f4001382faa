/*
 * Puts the program's alerts on the screen as message boxes and passes beeps, addresses and
 * quitting on to Qt. Both kinds of alert are set up by the same fill(), whose list of added
 * buttons turns a pressed button back into its index. runAlert() blocks until it has that index,
 * while showAlert() returns at once, reports through a callback and remembers its box in m_open
 * for closeAlerts().
 */
#include "QtDesktop.h"

#include <QApplication>
#include <QDesktopServices>
#include <QMessageBox>
#include <QPushButton>
#include <QUrl>

#include <utility>

namespace {
// Roles only place the buttons; the index of the one pressed is the answer.
QList<QAbstractButton*> fill(QMessageBox& box, const QString& title, const QString& message,
                             const QStringList& buttons, int defaultButton) {
    box.setWindowTitle(title);
    box.setTextFormat(Qt::PlainText);
    box.setText(message);
    box.setIcon(QMessageBox::NoIcon);
    QList<QAbstractButton*> added;
    for (int i = 0; i < buttons.size(); ++i) {
        const QMessageBox::ButtonRole role = i == 0   ? QMessageBox::AcceptRole
                                             : i == 1 ? QMessageBox::RejectRole
                                                      : QMessageBox::ActionRole;
        // A button's text is shown as written: "&" is no keyboard mnemonic here.
        QString text = buttons[i];
        text.replace(QLatin1Char('&'), QLatin1String("&&"));
        added.append(box.addButton(text, role));
    }
    // An index outside the list sets no default and leaves the choice to QMessageBox.
    if (defaultButton >= 0 && defaultButton < added.size())
        box.setDefaultButton(qobject_cast<QPushButton*>(added.at(defaultButton)));
    return added;
}
} // namespace

int QtDesktop::runAlert(QWidget* parent, const QString& title, const QString& message,
                        const QStringList& buttons, int defaultButton) {
    QMessageBox box(parent);
    const QList<QAbstractButton*> added = fill(box, title, message, buttons, defaultButton);
    box.exec();
    // With no buttons given, QMessageBox adds one of its own; it is not in added, so indexOf gives
    // -1 and defaultButton is the answer.
    const int index = int(added.indexOf(box.clickedButton()));
    return index < 0 ? defaultButton : index;
}

void QtDesktop::showAlert(QWidget* parent, const QString& title, const QString& message,
                          const QStringList& buttons, std::function<void(int)> answered) {
    auto* box = new QMessageBox(parent);
    // The box frees itself once closed, which is why m_open holds QPointers: they turn null then.
    box->setAttribute(Qt::WA_DeleteOnClose);
    box->setWindowModality(Qt::NonModal);
    const QList<QAbstractButton*> added = fill(*box, title, message, buttons, 0);
    QObject::connect(box, &QMessageBox::buttonClicked, box,
                     [added, answered = std::move(answered)](QAbstractButton* button) {
                         if (const int index = int(added.indexOf(button)); index >= 0)
                             answered(index);
                     });
    m_open.append(box);
    box->show();
}

void QtDesktop::closeAlerts() {
    // The list is emptied before the first close(), so an alert opened meanwhile goes into the
    // fresh list and cannot disturb this loop.
    for (const QPointer<QMessageBox>& box : std::exchange(m_open, {})) {
        if (box)
            box->close();
    }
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
