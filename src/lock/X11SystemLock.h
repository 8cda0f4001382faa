#pragma once

#include "SystemLock.h"

#include <QDBusUnixFileDescriptor>
#include <QStringList>

#include <memory>

class QTimer;
class X11KioskGuard;
class QWidget;

// The session lock on an X11 desktop, through Qt's xcb window and EWMH. The system UI mode
// is process-wide state: "all hidden" makes the window full screen and above the others with
// its menu bar hidden; "disable process switch" holds an active keyboard grab, taken again
// while another client holds one for a moment; "disable session terminate" holds a logind
// inhibitor where logind is reachable. Closing and minimising are refused by the window's
// owner while locked. While "all hidden", a guard keeps the window on every desktop and puts
// back at once whatever takes the screen away from it (see X11KioskGuard). Setting a mode fails
// where there is no X11 display (Wayland without xcb, or no display). The window is borrowed.
class X11SystemLock : public SystemLock {
public:
    explicit X11SystemLock(QWidget* window);
    ~X11SystemLock() override;
    // For a window made after the lock; without one every mode change fails.
    void setWindow(QWidget* window);

    void systemUIMode(quint32* mode, quint32* options) override;
    int setSystemUIMode(quint32 mode, quint32 options) override;
    // SIGTERM to the client that owns a desktop-type window, when it runs on this host as
    // this user; its command line is remembered for the relaunch.
    bool quitDesktop() override;
    // Iconifies every other client but the desktop and docks, and remembers them.
    void hideOtherApplications() override;
    // Shows again the clients that hideOtherApplications iconified.
    void showOtherApplications() override;
    // Starts the remembered command line detached, without a shell.
    int relaunchDesktop() override;

    const QStringList& desktopCommand() const { return m_desktopCommand; }

private:
    bool grabKeyboard();
    X11KioskGuard* guard();
    void releaseKeyboard();
    void inhibitSessionEnd(bool inhibit);

    QWidget* m_window;
    std::unique_ptr<X11KioskGuard> m_guard; // watches the locked window, made on first use
    std::unique_ptr<QTimer> m_grabTimer;
    QDBusUnixFileDescriptor m_inhibitor;
    QStringList m_desktopCommand;
    bool m_menuBarWasVisible = true;
};
