#pragma once

#include "Kiosk.h"

#include <QDBusUnixFileDescriptor>
#include <QStringList>

#include <memory>

class X11KioskGuard;
class QWidget;

// Lock mode's steps on an X11 desktop, through Qt's xcb window and EWMH. The screen: the window
// full screen and above the others with its menu bar hidden, and a guard that keeps it on every
// desktop and puts back at once whatever takes the screen away from it (see X11KioskGuard). The
// keyboard: an active grab, taken again the moment it is let go of (see X11KioskGuard). The
// session end: a logind inhibitor where logind is reachable. Taking the screen fails where
// there is no X11 display (Wayland without xcb, or no display). The window is borrowed.
class X11Kiosk : public Kiosk {
public:
    explicit X11Kiosk(QWidget* window);
    ~X11Kiosk() override;
    // For a window made after the kiosk; without one the screen cannot be taken.
    void setWindow(QWidget* window);

    bool takeScreen() override;
    void releaseScreen() override;
    void grabKeyboard() override;
    void releaseKeyboard() override;
    void inhibitSessionEnd() override;
    void allowSessionEnd() override;
    // SIGTERM to the client that owns a desktop-type window, when it runs on this host as
    // this user; its command line is remembered for the relaunch.
    bool quitDesktop() override;
    // Starts the remembered command line detached, without a shell.
    bool relaunchDesktop() override;
    // Iconifies every other client but the desktop and docks, and remembers them.
    void hideOtherApplications() override;
    void showOtherApplications() override;

    const QStringList& desktopCommand() const { return m_desktopCommand; }
    bool screenTaken() const { return m_screenTaken; }
    bool keyboardGrabbed() const;
    bool sessionEndInhibited() const { return m_inhibitor.isValid(); }

private:
    class WindowWatch;
    // Null without an X11 display or a window.
    X11KioskGuard* guard();

    QWidget* m_window;
    std::unique_ptr<X11KioskGuard> m_guard; // watches the locked window, made on first use
    std::unique_ptr<WindowWatch> m_watch;   // with the guard
    QDBusUnixFileDescriptor m_inhibitor;
    QStringList m_desktopCommand;
    bool m_menuBarWasVisible = true;
    bool m_screenTaken = false;
};
