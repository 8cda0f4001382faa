#pragma once

#include <QDialog>

#include <memory>

namespace Ui {
class UnlockDialog;
}

// The dialog in which an administrator unlocks the kiosk. It only shows and collects: the
// agent behind it decides what is asked, and the system checks the answer. A typed answer
// lives in the field until takeResponse hands it over and clears it; it is never shown
// unless the system asked for an answer that may be shown.
//
// Given a window, it is a panel inside that window, over all of it, rather than a window of
// its own: nothing a window manager does to windows (maximise, move, stack, unmap) can reach
// it, and the kiosk's keyboard grab and guard have only the one window to hold. Without a
// window it is an ordinary dialog.
class UnlockDialog : public QDialog {
    Q_OBJECT
public:
    explicit UnlockDialog(QWidget* window);
    ~UnlockDialog() override;

    void setMessage(const QString& message);
    // The administrators who may answer; the first is chosen.
    void setAdministrators(const QStringList& names);
    QStringList administrators() const;
    int administrator() const;
    // administratorChanged follows when it is another.
    void chooseAdministrator(int index);
    // Enables the field for one answer. An empty prompt keeps the last one.
    void ask(const QString& prompt, bool echo);
    // While nothing is asked (the system is checking or starting), the field waits.
    void wait();
    // The typed answer in UTF-8; the field is cleared and waits again.
    QByteArray takeResponse();
    void showFeedback(const QString& text);
    QString feedback() const;

signals:
    void administratorChanged(int index);
    void answered();

protected:
    bool eventFilter(QObject* watched, QEvent* event) override;
    void showEvent(QShowEvent* event) override;
    void paintEvent(QPaintEvent* event) override;

private:
    std::unique_ptr<Ui::UnlockDialog> m_ui;
};
