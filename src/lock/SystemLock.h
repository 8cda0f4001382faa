#pragma once

#include <QtGlobal>

// The session's state that lock mode changes: the system UI mode (process-wide, starting
// at mode 0 with options 0), the desktop-icons program, the other applications' windows.
class SystemLock {
public:
    static constexpr quint32 UIModeNormal = 0;
    static constexpr quint32 UIModeAllHidden = 3;
    static constexpr quint32 OptionHideMenuBar = 4;
    static constexpr quint32 OptionDisableProcessSwitch = 8;
    static constexpr quint32 OptionDisableForceQuit = 16;
    static constexpr quint32 OptionDisableSessionTerminate = 32;
    static constexpr quint32 OptionDisableHide = 64;

    virtual ~SystemLock() = default;
    virtual void systemUIMode(quint32* mode, quint32* options) = 0;
    // 0, or an error when the mode cannot be set (then nothing changed).
    virtual int setSystemUIMode(quint32 mode, quint32 options) = 0;
    // Asks the desktop-icons program to quit and remembers how to start it again; true when
    // the request was sent, or when there is none to quit.
    virtual bool quitDesktop() = 0;
    virtual void hideOtherApplications() = 0;
    // Shows again what hideOtherApplications hid.
    virtual void showOtherApplications() = 0;
    // Starts the remembered desktop-icons program again; its launch status (0: started).
    virtual int relaunchDesktop() = 0;
};
