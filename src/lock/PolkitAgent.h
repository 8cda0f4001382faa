#pragma once

#include <QObject>
#include <QString>
#include <QTimer>

#include "UnlockBackoff.h"

#include <memory>

class QWidget;
class UnlockDialog;
typedef struct _JWPolkitListener JWPolkitListener;

// The jukebox's own polkit authentication agent, registered for this process only. When
// polkit needs an administrator for one of this process's requests, the agent shows an
// UnlockDialog over the given window, so that unlocking never leaves the kiosk, needs no
// desktop agent and keeps the keyboard grab. polkit's setuid helper checks the password;
// the agent hands it over and keeps, logs and shows nothing of it.
// Everything runs on the thread that made the agent: GLib's default main context, which
// Qt's event loop runs. The window is borrowed and must outlive the agent.
class PolkitAgent : public QObject {
    Q_OBJECT
public:
    explicit PolkitAgent(QWidget* window);
    ~PolkitAgent() override;

    // Registers with polkit; false, with the reason in *why, when polkit can't be reached.
    // The system bus going away never ends the process: the agent says busLost, and registers
    // again every few seconds until it is back (registered follows).
    bool registerForThisProcess(QString* why);
    // The dialog of the authentication under way, or null.
    UnlockDialog* dialog() const;

    // Shown to administrators in the unlock dialog: logins (the default, for a public screen)
    // or "Full Name (login)".
    void setFullNamesShown(bool shown) { m_fullNames = shown; }

signals:
    void busLost();
    void registered();

private:
    friend struct PolkitAgentGlue;
    struct Request;

    void begin(void* task, const char* message, const char* cookie, void* identities,
               void* cancellable);
    void startSession();
    // Starts the next session once the back-off allows, counting down in the dialog.
    void startSessionWhenAllowed();
    void dropSession();
    void respond();
    void sessionCompleted(quint64 session, bool gained);
    void finish(bool granted, const QString& why);

    QWidget* m_window;
    JWPolkitListener* m_listener;
    void* m_registration = nullptr;
    std::unique_ptr<Request> m_request; // one authentication at a time
    quint64 m_serial = 0;               // numbers requests and sessions, for late callbacks
    void* m_bus = nullptr;              // the system bus registered on, watched for its end
    unsigned long m_closedHandler = 0;
    QTimer m_retry; // registers again after the bus went away
    bool m_fullNames = false;
    UnlockBackoff m_backoff; // wrong answers, across requests
    QTimer m_countdown;      // ticks while a guest must wait
    void watchBus();
    void releaseBus();
    void onBusClosed();
};
