#pragma once

#include "util/Executor.h"

#include <QByteArray>

#include <atomic>
#include <memory>
#include <mutex>
#include <stop_token>
#include <vector>

struct xcb_connection_t;

// Keeps a locked window in front of a guest on an X11 session, on a thread and an X connection
// of its own, so that nothing the window's own thread does (a reload, a sort, a modal alert)
// delays it. While the screen is held it makes the window sticky (on every desktop) and
// watches for whatever takes the screen away: a desktop switch, the window unmapped,
// iconified, moved to another desktop, or losing full screen or "above", and another window
// raised, shown or focused. Each time it puts everything back at once: the session on the
// kiosk's desktop, the window mapped, full screen, above, sticky, raised and focused, the
// others iconified again.
//
// While the keyboard is held, it is grabbed for the window on the connection the window lives
// on (so that keys keep reaching it), and taken again as soon as the X server reports it free
// (a focus event of the ungrab kind), not on a timer. Another client's grab is waited out.
//
// Every public call is for the window's thread; the window's X id and its connection are
// borrowed and must outlive the guard.
class X11KioskGuard {
public:
    X11KioskGuard(xcb_connection_t* windowConnection, quint32 window);
    ~X11KioskGuard();
    X11KioskGuard(const X11KioskGuard&) = delete;
    X11KioskGuard& operator=(const X11KioskGuard&) = delete;

    // Holds the screen. False where there is no X11 display or window manager to talk to.
    bool start();
    // Stops holding the screen; the window leaves every desktop but the current one.
    void stop();
    bool isRunning() const;
    // The window's native window was made anew: this one is guarded from now on.
    void setWindow(quint32 window);

    // Grabs the keyboard now and keeps it grabbed until released; false when it could not be
    // had right now (it is taken as soon as it is free).
    bool holdKeyboard();
    void releaseKeyboard();
    bool holdsKeyboard() const;
    // Asks for the grab again without waiting for the answer: for the moment a window of
    // ours lets go of it (a popup closing), so that no key slips through in between.
    void grabAgainNow();

    // Asks the window manager to iconify every other client but the desktop and docks;
    // remembers them, so that showHidden can bring them back.
    void hideOthers();
    void showHidden();

private:
    struct Atoms;
    bool connectToDisplay();
    // Selects the events of the guarded window the guard acts on; with m_mutex held.
    void watchWindow();
    // Starts the guard's thread if it is not running, and has it look at what changed.
    void wakeThread();
    void run(std::stop_token stop);
    void wake();
    // With m_mutex held, on the guard's thread.
    void readEvents();
    void check();
    bool grabKeyboard();
    bool isOurs(quint32 window);
    // Not the desktop's nor a dock's: a client lock mode hides.
    bool isHideable(quint32 window);
    // Iconifies the client and remembers it for showHidden.
    void hide(quint32 window);

    xcb_connection_t* const m_windowConnection; // Qt's; used only for the keyboard grab
    std::atomic<quint32> m_window;              // written on the window's thread, under m_mutex
    const qint64 m_pid;
    QByteArray m_host; // this machine, as clients name it

    mutable std::mutex m_mutex; // guards every member below; the thread takes it for a round
    xcb_connection_t* m_connection = nullptr; // the guard's own
    std::unique_ptr<Atoms> m_atoms;
    bool m_screenHeld = false;
    bool m_keyboardHeld = false;
    bool m_checkDue = false;
    bool m_grabDue = false;
    quint32 m_desktop = 0;         // the desktop the kiosk stands on
    quint32 m_lastActive = 0;      // the last of our windows that was active
    qint64 m_lastRestoreAt = -1;   // ms on a monotonic clock
    qint64 m_nextGrabAt = -1;      // a grab that failed is tried again then
    std::vector<quint32> m_hidden; // the clients we iconified
    int m_wakeFd = -1;             // an eventfd that wakes the thread

    // The last member: stopped and joined before the rest goes.
    Executor::Job m_watch; // run(), while the screen or keyboard is held
};
