#include "X11Kiosk.h"

#include "X11Ewmh.h"
#include "X11KioskGuard.h"

#include <QDBusConnection>
#include <QDBusInterface>
#include <QDBusReply>
#include <QFile>
#include <QGuiApplication>
#include <QMenuBar>
#include <QProcess>
#include <QTimer>
#include <QWidget>
#include <QWindow>

#include <xcb/xcb.h>
#include <xcb/xcb_ewmh.h>

#include <csignal>
#include <sys/types.h>
#include <unistd.h>

namespace {
xcb_connection_t* connection() {
    if (QGuiApplication::platformName() != QLatin1String("xcb"))
        return nullptr;
    auto* x11 = qGuiApp->nativeInterface<QNativeInterface::QX11Application>();
    return x11 ? x11->connection() : nullptr;
}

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
    while (machine.endsWith('\0'))
        machine.chop(1);
    return machine;
}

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

X11Kiosk::X11Kiosk(QWidget* window) : m_window(window) {}

X11Kiosk::~X11Kiosk() {
    m_guard.reset();
    releaseKeyboard();
}

void X11Kiosk::setWindow(QWidget* window) {
    m_guard.reset();
    m_window = window;
}

bool X11Kiosk::takeScreen() {
    if (!connection() || !m_window)
        return false;
    QMenuBar* menuBar = m_window->findChild<QMenuBar*>();
    if (menuBar && !m_screenTaken)
        m_menuBarWasVisible = menuBar->isVisible();
    if (menuBar)
        menuBar->hide();
    setStaysOnTop(m_window, true);
    m_window->showFullScreen();
    m_window->raise();
    m_window->activateWindow();
    guard()->start();
    m_screenTaken = true;
    return true;
}

void X11Kiosk::releaseScreen() {
    if (!m_screenTaken || !m_window)
        return;
    if (m_guard)
        m_guard->stop();
    if (QMenuBar* menuBar = m_window->findChild<QMenuBar*>(); menuBar && m_menuBarWasVisible)
        menuBar->show();
    setStaysOnTop(m_window, false);
    m_window->showNormal();
    m_screenTaken = false;
}

void X11Kiosk::grabKeyboard() {
    if (!m_window)
        return;
    // Another client may hold the keyboard for a moment (a menu, a drag): taken again then.
    if (!m_grabTimer) {
        m_grabTimer = std::make_unique<QTimer>();
        m_grabTimer->setInterval(250);
        QObject::connect(m_grabTimer.get(), &QTimer::timeout, [this] { takeKeyboard(); });
        m_grabTimer->start();
    }
    takeKeyboard();
}

bool X11Kiosk::takeKeyboard() {
    xcb_connection_t* c = connection();
    if (!c || !m_window->isVisible())
        return false;
    const auto window = xcb_window_t(m_window->winId());
    xcb_grab_keyboard_reply_t* reply = xcb_grab_keyboard_reply(
        c,
        xcb_grab_keyboard(c, 1, window, XCB_CURRENT_TIME, XCB_GRAB_MODE_ASYNC, XCB_GRAB_MODE_ASYNC),
        nullptr);
    const bool grabbed = reply && reply->status == XCB_GRAB_STATUS_SUCCESS;
    free(reply);
    return grabbed;
}

void X11Kiosk::releaseKeyboard() {
    m_grabTimer.reset();
    if (xcb_connection_t* c = connection()) {
        xcb_ungrab_keyboard(c, XCB_CURRENT_TIME);
        xcb_flush(c);
    }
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
    const QDBusReply<QDBusUnixFileDescriptor> reply = logind.call(
        QStringLiteral("Inhibit"),
        QStringLiteral("shutdown:sleep:handle-power-key:handle-suspend-key:handle-hibernate-key:"
                       "handle-lid-switch"),
        QStringLiteral("Jukewarden"), QStringLiteral("The jukebox is locked as a kiosk"),
        QStringLiteral("block"));
    if (reply.isValid())
        m_inhibitor = reply.value();
}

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
        if (!xcb_ewmh_get_wm_pid_reply(&ewmh.ewmh, xcb_ewmh_get_wm_pid(&ewmh.ewmh, window), &pid,
                                       nullptr) ||
            pid == 0 || pid_t(pid) == getpid())
            continue;
        if (clientMachine(c, window) != QByteArray(host) || !ownedByUs(pid_t(pid)))
            continue;
        const QStringList command = commandLine(pid_t(pid));
        if (::kill(pid_t(pid), SIGTERM) != 0)
            return false;
        if (!command.isEmpty())
            m_desktopCommand = command;
        return true;
    }
    return true; // no desktop window: nothing to quit
}

X11KioskGuard* X11Kiosk::guard() {
    if (!m_guard)
        m_guard = std::make_unique<X11KioskGuard>(m_window, [this] {
            if (m_grabTimer)
                takeKeyboard();
        });
    return m_guard.get();
}

void X11Kiosk::hideOtherApplications() {
    if (m_window)
        guard()->hideOthers();
}

void X11Kiosk::showOtherApplications() {
    if (m_guard)
        m_guard->showHidden();
}

bool X11Kiosk::relaunchDesktop() {
    if (m_desktopCommand.isEmpty())
        return true;
    const QStringList args = m_desktopCommand.mid(1);
    if (!QProcess::startDetached(m_desktopCommand.first(), args))
        return false;
    m_desktopCommand.clear();
    return true;
}
