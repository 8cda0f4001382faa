/*
 * Carries out the lock steps from the window's own thread: plain Qt calls change the borrowed
 * window, and what must go on without that thread is left to an X11KioskGuard. guard() makes the
 * guard and its WindowWatch together on first need, and the watch passes popup closings and a new
 * native id on to it. quitDesktop() leaves a command line in m_desktopCommand that
 * relaunchDesktop() uses up, so the two are called in that order.
 */
#include "X11Kiosk.h"

#include "X11Ewmh.h"
#include "X11KioskGuard.h"

#include <QDBusConnection>
#include <QDBusInterface>
#include <QDBusReply>
#include <QEvent>
#include <QFile>
#include <QGuiApplication>
#include <QMenuBar>
#include <QProcess>
#include <QWidget>
#include <QWindow>

#include <xcb/xcb.h>
#include <xcb/xcb_ewmh.h>

#include <csignal>
#include <sys/types.h>
#include <unistd.h>

namespace {
// The connection is Qt's and stays Qt's. Null on another platform plugin, such as Wayland's, and
// then guard() makes no guard.
xcb_connection_t* connection() {
    if (QGuiApplication::platformName() != QLatin1String("xcb"))
        return nullptr;
    auto* x11 = qGuiApp->nativeInterface<QNativeInterface::QX11Application>();
    return x11 ? x11->connection() : nullptr;
}

// The limit of 256 counts 32-bit units, so up to 1024 bytes are read. A missing property gives an
// empty name.
QByteArray clientMachine(xcb_connection_t* c, xcb_window_t window) {
    xcb_get_property_reply_t* reply = xcb_get_property_reply(
        c, xcb_get_property(c, 0, window, XCB_ATOM_WM_CLIENT_MACHINE, XCB_ATOM_STRING, 0, 256),
        nullptr);
    QByteArray machine;
    if (reply) {
        machine = QByteArray(static_cast<const char*>(xcb_get_property_value(reply)),
                             xcb_get_property_value_length(reply));
        free(reply);
    }
    // Some clients store the closing NUL with the name; left on, it would make the comparison with
    // the host name fail.
    while (machine.endsWith('\0'))
        machine.chop(1);
    return machine;
}

// Compares the real user id, the first number of the line: "Uid:\t1000\t1000\t1000\t1000" becomes
// "1000 1000 1000 1000" and then 1000. A process that has ended or cannot be read counts as not
// ours.
bool ownedByUs(pid_t pid) {
    QFile status(QStringLiteral("/proc/%1/status").arg(pid));
    if (!status.open(QIODevice::ReadOnly))
        return false;
    for (const QByteArray& line : status.readAll().split('\n')) {
        if (line.startsWith("Uid:"))
            return line.mid(4).simplified().split(' ').value(0).toUInt() == getuid();
    }
    return false;
}

// On the native window, so that it is not made anew (and keeps its id and its grab).
void setStaysOnTop(QWidget* widget, bool on) {
    if (QWindow* window = widget->windowHandle())
        window->setFlag(Qt::WindowStaysOnTopHint, on);
}

// Arguments are ended by NULs, not parted by them: "files\0--desktop\0" splits into "files",
// "--desktop" and an empty string, and the last is dropped. An empty file gives an empty list.
QStringList commandLine(pid_t pid) {
    QFile file(QStringLiteral("/proc/%1/cmdline").arg(pid));
    if (!file.open(QIODevice::ReadOnly))
        return {};
    QStringList args;
    for (const QByteArray& arg : file.readAll().split('\0'))
        args << QString::fromLocal8Bit(arg);
    if (!args.isEmpty() && args.last().isEmpty())
        args.removeLast();
    return args;
}
} // namespace

// What the guard must hear of from the window's thread: our popups closing while the keyboard
// is held, and the window's native window made anew (Qt may do so as it first shows it).
class X11Kiosk::WindowWatch : public QObject {
public:
    WindowWatch(QWidget* window, X11KioskGuard* guard) : m_window(window), m_guard(guard) {
        // On the application, because popups are top-level widgets of their own whose events never
        // pass through m_window.
        qApp->installEventFilter(this);
    }

protected:
    bool eventFilter(QObject* watched, QEvent* event) override {
        if (event->type() == QEvent::Hide && watched->isWidgetType()) {
            const auto* widget = static_cast<QWidget*>(watched);
            if (widget->isWindow() && widget->windowType() == Qt::Popup && m_guard->holdsKeyboard())
                m_guard->grabAgainNow();
        } else if (event->type() == QEvent::WinIdChange && watched == m_window &&
                   m_window->internalWinId()) {
            // The event also comes when the native window is destroyed; internalWinId() is 0 then,
            // and the guard keeps the old id until a new one exists. Unlike winId(), it creates
            // nothing.
            m_guard->setWindow(quint32(m_window->internalWinId()));
        }
        return false;
    }

private:
    QWidget* m_window;
    X11KioskGuard* m_guard;
};

X11Kiosk::X11Kiosk(QWidget* window) : m_window(window) {}

// The watch holds a bare pointer to the guard and must go before it.
X11Kiosk::~X11Kiosk() {
    releaseKeyboard();
    m_watch.reset();
    m_guard.reset();
}

// Dropping the guard also ends its hold on screen and keyboard. The next guard() call makes one
// for the new window.
void X11Kiosk::setWindow(QWidget* window) {
    m_watch.reset();
    m_guard.reset();
    m_window = window;
}

bool X11Kiosk::takeScreen() {
    if (!connection() || !m_window)
        return false;
    QMenuBar* menuBar = m_window->findChild<QMenuBar*>();
    // Noted only while the screen is not taken: on a repeated call the menu bar is already hidden
    // by us, and releaseScreen() would then leave it hidden.
    if (menuBar && !m_screenTaken)
        m_menuBarWasVisible = menuBar->isVisible();
    if (menuBar)
        menuBar->hide();
    setStaysOnTop(m_window, true);
    m_window->showFullScreen();
    m_window->raise();
    m_window->activateWindow();
    // Started last, since start() has the guard's thread check the window, and by now full screen,
    // raising and activation have been asked for.
    if (!guard() || !guard()->start())
        return false;
    m_screenTaken = true;
    return true;
}

void X11Kiosk::releaseScreen() {
    if (!m_screenTaken || !m_window)
        return;
    // The guard must let go first, or it would undo the steps below as they happen.
    if (m_guard)
        m_guard->stop();
    if (QMenuBar* menuBar = m_window->findChild<QMenuBar*>(); menuBar && m_menuBarWasVisible)
        menuBar->show();
    setStaysOnTop(m_window, false);
    m_window->showNormal();
    m_screenTaken = false;
}

// Works without takeScreen(). The guard's answer is not needed here: a refused grab stays wanted
// and its thread tries again.
void X11Kiosk::grabKeyboard() {
    X11KioskGuard* keeper = guard();
    if (!keeper)
        return;
    // A popup of ours (a menu, a combo box's list) lets go of the keyboard as it closes: the
    // grab is asked for again in the same breath (see WindowWatch), before any key can reach
    // another client.
    keeper->holdKeyboard();
}

void X11Kiosk::releaseKeyboard() {
    if (m_guard)
        m_guard->releaseKeyboard();
}

// True from a successful request until the release, also while the guard is still waiting for
// another client to let go.
bool X11Kiosk::keyboardGrabbed() const {
    return m_guard && m_guard->holdsKeyboard();
}

void X11Kiosk::allowSessionEnd() {
    m_inhibitor = QDBusUnixFileDescriptor(); // closing it lifts the inhibitor
}

// Through logind, where it is reachable.
void X11Kiosk::inhibitSessionEnd() {
    if (m_inhibitor.isValid())
        return;
    QDBusConnection bus = QDBusConnection::systemBus();
    if (!bus.isConnected())
        return;
    QDBusInterface logind(QStringLiteral("org.freedesktop.login1"),
                          QStringLiteral("/org/freedesktop/login1"),
                          QStringLiteral("org.freedesktop.login1.Manager"), bus);
    // The reply is a file descriptor, and logind keeps the inhibitor for as long as it is open, so
    // it is stored in m_inhibitor. On failure that stays invalid and a later call asks again.
    const QDBusReply<QDBusUnixFileDescriptor> reply = logind.call(
        QStringLiteral("Inhibit"),
        QStringLiteral("shutdown:sleep:handle-power-key:handle-suspend-key:handle-hibernate-key:"
                       "handle-lid-switch"),
        QStringLiteral("Jukewarden"), QStringLiteral("The jukebox is locked as a kiosk"),
        QStringLiteral("block"));
    if (reply.isValid())
        m_inhibitor = reply.value();
}

// Signals the first desktop window's client that passes the tests and stops there. False means
// that the window manager could not be asked or the signal could not be sent.
bool X11Kiosk::quitDesktop() {
    xcb_connection_t* c = connection();
    X11Ewmh ewmh(c);
    if (!ewmh.ok())
        return false;
    char host[256] = {};
    gethostname(host, sizeof host - 1);
    for (xcb_window_t window : ewmh.clients()) {
        if (!ewmh.hasType(window, ewmh.ewmh._NET_WM_WINDOW_TYPE_DESKTOP))
            continue;
        uint32_t pid = 0;
        // A pid of 0 must not get through, as kill() would then signal our whole process group;
        // nor may our own pid.
        if (!xcb_ewmh_get_wm_pid_reply(&ewmh.ewmh, xcb_ewmh_get_wm_pid(&ewmh.ewmh, window), &pid,
                                       nullptr) ||
            pid == 0 || pid_t(pid) == getpid())
            continue;
        // The pid is the client's own claim and has a meaning only on its host, so the host is
        // compared before /proc is asked about it.
        if (clientMachine(c, window) != QByteArray(host) || !ownedByUs(pid_t(pid)))
            continue;
        // Read before the signal, because the /proc entry goes away with the process.
        const QStringList command = commandLine(pid_t(pid));
        if (::kill(pid_t(pid), SIGTERM) != 0)
            return false;
        if (!command.isEmpty())
            m_desktopCommand = command;
        return true;
    }
    return true; // no desktop window: nothing to quit
}

// winId() creates the native window if there is none yet, so the guard starts out with a real id.
X11KioskGuard* X11Kiosk::guard() {
    if (!m_guard) {
        xcb_connection_t* c = connection();
        if (!c || !m_window)
            return nullptr;
        m_guard = std::make_unique<X11KioskGuard>(c, quint32(m_window->winId()));
        m_watch = std::make_unique<WindowWatch>(m_window, m_guard.get());
    }
    return m_guard.get();
}

void X11Kiosk::hideOtherApplications() {
    if (X11KioskGuard* keeper = guard())
        keeper->hideOthers();
}

// Makes no guard: without one, nothing was hidden.
void X11Kiosk::showOtherApplications() {
    if (m_guard)
        m_guard->showHidden();
}

// True also when there is nothing to start, so it may follow any quitDesktop(). The command is
// forgotten only after a successful start: a failed one can be repeated, and a second call starts
// no second desktop.
bool X11Kiosk::relaunchDesktop() {
    if (m_desktopCommand.isEmpty())
        return true;
    const QStringList args = m_desktopCommand.mid(1);
    if (!QProcess::startDetached(m_desktopCommand.first(), args))
        return false;
    m_desktopCommand.clear();
    return true;
}
