#pragma once

#include <QObject>
#include <QTimer>

#include <functional>
#include <memory>
#include <vector>

class QSocketNotifier;
class QWidget;
struct xcb_connection_t;

// Keeps a locked window in front of a guest on an X11 session. While running it makes the
// window sticky (on every desktop) and watches, on an X connection of its own, for whatever
// takes the screen away: a desktop switch, the window unmapped, iconified, moved to another
// desktop, or losing full screen or "above", and another window raised, shown or focused.
// Each time it puts everything back at once: the session on the kiosk's desktop, the window
// mapped, full screen, above, sticky, raised and focused, the others iconified again, and
// the keyboard taken through takeKeyboard. The window is borrowed and must outlive the guard.
class X11KioskGuard : public QObject {
    Q_OBJECT
public:
    X11KioskGuard(QWidget* window, std::function<void()> takeKeyboard);
    ~X11KioskGuard() override;

    // False where there is no X11 display or window manager to talk to.
    bool start();
    // Stops watching; the window leaves every desktop but the current one.
    void stop();
    bool isRunning() const { return m_notifier != nullptr; }

    // Asks the window manager to iconify every other client but the desktop and docks;
    // remembers them, so that showHidden can bring them back.
    void hideOthers();
    void showHidden();

signals:
    // Something had to be put back; emitted after the requests went out.
    void restoring();

private:
    struct Atoms;
    bool connectToDisplay();
    void readEvents();
    void scheduleCheck();
    void check();
    // Not the desktop's nor a dock's: a client lock mode hides.
    bool isHideable(quint32 window);
    // Iconifies the client and remembers it for showHidden.
    void hide(quint32 window);

    QWidget* m_window;
    std::function<void()> m_takeKeyboard;
    xcb_connection_t* m_connection = nullptr;
    std::unique_ptr<Atoms> m_atoms;
    std::unique_ptr<QSocketNotifier> m_notifier;
    QTimer m_checkTimer;
    quint32 m_desktop = 0;         // the desktop the kiosk stands on
    quint32 m_lastActive = 0;      // the last of our windows that was active
    qint64 m_lastRestoreAt = -1;   // ms on a monotonic clock
    std::vector<quint32> m_hidden; // the clients we iconified
};
