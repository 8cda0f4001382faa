#pragma once

// The session steps that lock mode takes and gives back, each on its own. One implementation
// for X11 (X11Kiosk) and recording fakes in tests.
class Kiosk {
public:
    virtual ~Kiosk() = default;
    // The window full screen, above every other, its menu bar hidden, and held there. False
    // where there is no display to take (then nothing changed).
    virtual bool takeScreen() = 0;
    virtual void releaseScreen() = 0;
    // The keyboard for the window alone, taken again whenever another client held it.
    virtual void grabKeyboard() = 0;
    virtual void releaseKeyboard() = 0;
    // Shutdown, sleep and the power keys held off, where the system lets a program do so.
    virtual void inhibitSessionEnd() = 0;
    virtual void allowSessionEnd() = 0;
    // Asks the desktop-icons program to quit and remembers how to start it again; true when
    // the request was sent, or when there is none to quit.
    virtual bool quitDesktop() = 0;
    // Starts the remembered desktop-icons program again; false when it could not be started.
    virtual bool relaunchDesktop() = 0;
    virtual void hideOtherApplications() = 0;
    // Shows again what hideOtherApplications hid.
    virtual void showOtherApplications() = 0;
};
