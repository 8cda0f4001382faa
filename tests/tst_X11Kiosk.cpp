// The kiosk lock on a real X server (Xvfb) with a real EWMH window manager (openbox).
#include "TestSupport.h"
#include "lock/KioskLock.h"
#include "lock/UnlockDialog.h"
#include "lock/X11Kiosk.h"
#include "util/TerminationSignals.h"

#include <QComboBox>
#include <QDir>
#include <QElapsedTimer>
#include <QLineEdit>
#include <QMainWindow>
#include <QMenu>
#include <QMenuBar>
#include <QProcess>
#include <QStandardPaths>
#include <QSysInfo>
#include <QUrl>

#include <xcb/xcb.h>
#include <xcb/xcb_ewmh.h>

#include <chrono>
#include <csignal>
#include <cstdio>
#include <functional>
#include <thread>

namespace {
// A client connection of the test's own, as another program on the display would have.
struct Client {
    xcb_connection_t* c = xcb_connect(nullptr, nullptr);
    xcb_ewmh_connection_t ewmh{};
    Client() { xcb_ewmh_init_atoms_replies(&ewmh, xcb_ewmh_init_atoms(c, &ewmh), nullptr); }
    ~Client() {
        xcb_ewmh_connection_wipe(&ewmh);
        xcb_disconnect(c);
    }
    xcb_window_t root() { return ewmh.screens[0]->root; }
    std::vector<xcb_atom_t> states(xcb_window_t w) {
        std::vector<xcb_atom_t> out;
        xcb_ewmh_get_atoms_reply_t r;
        if (xcb_ewmh_get_wm_state_reply(&ewmh, xcb_ewmh_get_wm_state(&ewmh, w), &r, nullptr)) {
            out.assign(r.atoms, r.atoms + r.atoms_len);
            xcb_ewmh_get_atoms_reply_wipe(&r);
        }
        return out;
    }
    bool hasState(xcb_window_t w, xcb_atom_t a) {
        const auto s = states(w);
        return std::find(s.begin(), s.end(), a) != s.end();
    }
    xcb_window_t named(const QByteArray& name) {
        xcb_ewmh_get_windows_reply_t list;
        xcb_window_t found = 0;
        if (xcb_ewmh_get_client_list_reply(&ewmh, xcb_ewmh_get_client_list(&ewmh, 0), &list,
                                           nullptr)) {
            for (uint32_t i = 0; i < list.windows_len && !found; ++i) {
                xcb_get_property_reply_t* r =
                    xcb_get_property_reply(c,
                                           xcb_get_property(c, 0, list.windows[i], XCB_ATOM_WM_NAME,
                                                            XCB_ATOM_STRING, 0, 64),
                                           nullptr);
                if (r && QByteArray(static_cast<char*>(xcb_get_property_value(r)),
                                    xcb_get_property_value_length(r)) == name)
                    found = list.windows[i];
                free(r);
            }
            xcb_ewmh_get_windows_reply_wipe(&list);
        }
        return found;
    }
    bool grabFails() {
        xcb_grab_keyboard_reply_t* r =
            xcb_grab_keyboard_reply(c,
                                    xcb_grab_keyboard(c, 1, root(), XCB_CURRENT_TIME,
                                                      XCB_GRAB_MODE_ASYNC, XCB_GRAB_MODE_ASYNC),
                                    nullptr);
        const bool fails = !r || r->status != XCB_GRAB_STATUS_SUCCESS;
        free(r);
        if (!fails)
            xcb_ungrab_keyboard(c, XCB_CURRENT_TIME);
        xcb_flush(c);
        return fails;
    }
    // Whether the window manager stacks `upper` above `lower`.
    bool stackedAbove(xcb_window_t upper, xcb_window_t lower) {
        xcb_ewmh_get_windows_reply_t list;
        int upperAt = -1, lowerAt = -1;
        if (xcb_ewmh_get_client_list_stacking_reply(
                &ewmh, xcb_ewmh_get_client_list_stacking(&ewmh, 0), &list, nullptr)) {
            for (uint32_t i = 0; i < list.windows_len; ++i) { // bottom first
                if (list.windows[i] == upper)
                    upperAt = int(i);
                if (list.windows[i] == lower)
                    lowerAt = int(i);
            }
            xcb_ewmh_get_windows_reply_wipe(&list);
        }
        return upperAt >= 0 && lowerAt >= 0 && upperAt > lowerAt;
    }
    bool supports(xcb_atom_t atom) {
        xcb_ewmh_get_atoms_reply_t r;
        if (!xcb_ewmh_get_supported_reply(&ewmh, xcb_ewmh_get_supported(&ewmh, 0), &r, nullptr))
            return false;
        const bool yes = std::find(r.atoms, r.atoms + r.atoms_len, atom) != r.atoms + r.atoms_len;
        xcb_ewmh_get_atoms_reply_wipe(&r);
        return yes;
    }
    uint32_t currentDesktop() {
        uint32_t d = 0;
        xcb_ewmh_get_current_desktop_reply(&ewmh, xcb_ewmh_get_current_desktop(&ewmh, 0), &d,
                                           nullptr);
        return d;
    }
    uint32_t desktopOf(xcb_window_t w) {
        uint32_t d = 0;
        xcb_ewmh_get_wm_desktop_reply(&ewmh, xcb_ewmh_get_wm_desktop(&ewmh, w), &d, nullptr);
        return d;
    }
    bool viewable(xcb_window_t w) {
        xcb_get_window_attributes_reply_t* r =
            xcb_get_window_attributes_reply(c, xcb_get_window_attributes(c, w), nullptr);
        const bool yes = r && r->map_state == XCB_MAP_STATE_VIEWABLE;
        free(r);
        return yes;
    }
    // What the kiosk must be after any change: mapped, full screen, above, on every desktop,
    // active, holding the keyboard, the session on the first desktop, the other client hidden.
    // Empty when it is so, else what is wrong.
    QString kioskBroken(xcb_window_t own, xcb_window_t other) {
        if (!viewable(own))
            return "not mapped";
        if (!hasState(own, ewmh._NET_WM_STATE_FULLSCREEN))
            return "not full screen";
        if (!hasState(own, ewmh._NET_WM_STATE_ABOVE) || hasState(own, ewmh._NET_WM_STATE_BELOW))
            return "not above";
        if (supports(ewmh._NET_WM_STATE_STICKY) && !hasState(own, ewmh._NET_WM_STATE_STICKY))
            return "not sticky";
        if (desktopOf(own) != 0xFFFFFFFF)
            return QString("on desktop %1, not every desktop").arg(desktopOf(own));
        if (currentDesktop() != 0)
            return "on another desktop";
        if (active() != own)
            return "not active";
        if (other && !hasState(other, ewmh._NET_WM_STATE_HIDDEN))
            return "another window shown";
        if (!grabFails())
            return "keyboard not grabbed";
        return {};
    }
    // The share of the screen's pixels in this rectangle that are not black, as another
    // program capturing the root window sees them.
    double litShare(const QRect& area) {
        xcb_get_image_reply_t* image = xcb_get_image_reply(
            c,
            xcb_get_image(c, XCB_IMAGE_FORMAT_Z_PIXMAP, root(), int16_t(area.x()),
                          int16_t(area.y()), uint16_t(area.width()), uint16_t(area.height()), ~0u),
            nullptr);
        if (!image)
            return 0;
        const auto* pixels = reinterpret_cast<const uint32_t*>(xcb_get_image_data(image));
        const int count = xcb_get_image_data_length(image) / 4;
        int lit = 0;
        for (int i = 0; i < count; ++i)
            lit += (pixels[i] & 0xFFFFFF) != 0;
        free(image);
        return count ? double(lit) / count : 0;
    }
    xcb_window_t active() {
        xcb_window_t w = 0;
        xcb_ewmh_get_active_window_reply(&ewmh, xcb_ewmh_get_active_window(&ewmh, 0), &w, nullptr);
        return w;
    }
};

QStringList helperCommand(const QString& kind, const QString& name) {
    return {qEnvironmentVariable("JW_BIN_DIR") + "/x11-test-window", kind, name, "with spaces",
            "--x"};
}

// Whether a process runs with exactly this command line.
bool running(const QStringList& command) {
    for (const QString& pid : QDir("/proc").entryList(QDir::Dirs)) {
        QFile file("/proc/" + pid + "/cmdline");
        if (!file.open(QIODevice::ReadOnly))
            continue;
        QStringList args;
        for (const QByteArray& a : file.readAll().split('\0'))
            args << QString::fromLocal8Bit(a);
        if (!args.isEmpty() && args.last().isEmpty())
            args.removeLast();
        if (args == command)
            return true;
    }
    return false;
}
} // namespace

class TestX11Kiosk : public QObject {
    Q_OBJECT
private slots:
    void initTestCase();
    void cleanupTestCase();
    // The desktop helper a previous unlock started again is up before the next lock.
    void init() { QTRY_VERIFY_WITH_TIMEOUT(Client().named("desktop-helper"), 30000); }
    void cleanup() { QTRY_VERIFY(!m_window.isFullScreen()); }
    void lockAndUnlock();
    void stepsOneByOne();
    void unlockDialogWorksInTheLockedWindow();
    void hostileGuestCannotTakeTheScreen();
    void keyboardStaysTakenThroughPopups();
    void terminationSignalGivesTheSessionBack();
    void kioskMachineReboots();

private:
    QProcess m_desktop, m_other;
    QMainWindow m_window;
};

void TestX11Kiosk::initTestCase() {
    const QStringList desktop = helperCommand("--desktop", "desktop-helper");
    const QStringList other = helperCommand("--normal", "other-helper");
    m_desktop.start(desktop.first(), desktop.mid(1));
    m_other.start(other.first(), other.mid(1));
    QVERIFY(m_desktop.waitForStarted() && m_other.waitForStarted());
    Client client;
    // Two new X clients on a busy machine: their windows may take a while to be mapped.
    QTRY_VERIFY_WITH_TIMEOUT(client.named("desktop-helper") && client.named("other-helper"), 30000);
    m_window.setWindowTitle("jukebox-under-test");
    m_window.menuBar()->addMenu("&Jukebox");
    m_window.resize(400, 300);
    m_window.show();
    QVERIFY(QTest::qWaitForWindowExposed(&m_window));
}

void TestX11Kiosk::cleanupTestCase() {
    for (QProcess* p : {&m_desktop, &m_other}) {
        p->kill();
        p->waitForFinished();
    }
    QProcess::execute("pkill", {"-f", "x11-test-window --desktop desktop-helper"});
}

void TestX11Kiosk::lockAndUnlock() {
    X11Kiosk system(&m_window);
    KioskLock lock(&system);
    Client client;
    const auto own = xcb_window_t(m_window.winId());
    QVERIFY(!client.grabFails());

    QVERIFY(lock.lock());
    QTRY_VERIFY(client.hasState(own, client.ewmh._NET_WM_STATE_FULLSCREEN));
    QTRY_VERIFY(client.hasState(own, client.ewmh._NET_WM_STATE_ABOVE));
    QVERIFY(!m_window.menuBar()->isVisible());
    QTRY_VERIFY(client.grabFails());                       // the keyboard is ours
    QTRY_COMPARE(m_desktop.state(), QProcess::NotRunning); // the desktop helper quit
    QCOMPARE(system.desktopCommand(), helperCommand("--desktop", "desktop-helper"));
    const xcb_window_t other = client.named("other-helper");
    QTRY_VERIFY(client.hasState(other, client.ewmh._NET_WM_STATE_HIDDEN));
    // Keys that would switch or close go to the grabbing jukebox and change nothing.
    for (const char* keys : {"alt+Tab", "alt+F4", "ctrl+q"})
        QProcess::execute("xdotool", {"key", keys});
    QTest::qWait(300);
    QVERIFY(m_window.isVisible());
    QVERIFY(client.hasState(other, client.ewmh._NET_WM_STATE_HIDDEN));
    QVERIFY(client.grabFails());

    QVERIFY(lock.unlock());
    QTRY_VERIFY(running(helperCommand("--desktop", "desktop-helper"))); // same arguments
    QTRY_VERIFY(!client.hasState(own, client.ewmh._NET_WM_STATE_FULLSCREEN));
    QVERIFY(!client.hasState(own, client.ewmh._NET_WM_STATE_ABOVE));
    QTRY_VERIFY(!client.grabFails());
    QVERIFY(m_window.menuBar()->isVisible());
}

// Each step on its own, and each given back: the screen, the keyboard, the session end.
void TestX11Kiosk::stepsOneByOne() {
    X11Kiosk kiosk(&m_window);
    Client client;
    QVERIFY(kiosk.takeScreen());
    QVERIFY(kiosk.takeScreen()); // again: still as taken the first time
    QTRY_VERIFY(m_window.isFullScreen());
    QVERIFY(!m_window.menuBar()->isVisible());
    QVERIFY(!client.grabFails()); // the keyboard is a step of its own
    kiosk.grabKeyboard();
    QTRY_VERIFY(client.grabFails());
    kiosk.releaseKeyboard();
    QTRY_VERIFY(!client.grabFails());
    kiosk.inhibitSessionEnd(); // where logind answers; here there is none, and nothing breaks
    kiosk.allowSessionEnd();
    QVERIFY(!kiosk.sessionEndInhibited());
    kiosk.releaseScreen();
    QTRY_VERIFY(!m_window.isFullScreen());
    QVERIFY(m_window.menuBar()->isVisible());
}

// The administrator types into the jukebox's own dialog, a panel over the full-screen window
// and no window of its own (nothing to maximise, move or stack), while the keyboard stays
// taken from every other program.
void TestX11Kiosk::unlockDialogWorksInTheLockedWindow() {
    X11Kiosk system(&m_window);
    KioskLock lock(&system);
    Client client;
    QVERIFY(lock.lock());
    QTRY_VERIFY(client.grabFails());
    UnlockDialog dialog(&m_window);
    dialog.setAdministrators({"Admin"});
    dialog.ask("Password:", false);
    dialog.show();
    QVERIFY(!dialog.isWindow());
    QTRY_COMPARE(dialog.geometry(), m_window.rect());
    QTRY_VERIFY(m_window.isActiveWindow());
    // What the screen shows where the panel stands is the panel, not a black box.
    auto* panel = dialog.findChild<QWidget*>("panel");
    const QRect onScreen(panel->mapToGlobal(QPoint(0, 0)), panel->size());
    QTRY_VERIFY2(client.litShare(onScreen) > 0.9,
                 qPrintable(QString::number(client.litShare(onScreen))));
    // Maximise, move and resize requests from outside reach only the full-screen window,
    // which the guard keeps as it is.
    const QString hex = "0x" + QString::number(m_window.winId(), 16);
    QProcess::execute("wmctrl", {"-i", "-r", hex, "-e", "0,300,300,200,200"});
    QTRY_VERIFY(client.kioskBroken(xcb_window_t(m_window.winId()), 0).isEmpty());
    QTRY_COMPARE(dialog.geometry(), m_window.rect());
    QProcess::execute("xdotool", {"type", "--delay", "30", "pa55"});
    auto* field = dialog.findChild<QLineEdit*>("responseField");
    QTRY_COMPARE(field->text(), QString("pa55"));
    QCOMPARE(dialog.takeResponse(), QByteArray("pa55"));
    QVERIFY(field->text().isEmpty());
    QVERIFY(client.grabFails());
    dialog.reject();
    QVERIFY(lock.unlock());
}

// Whatever a guest (or another program) does to the locked window with the mouse or from
// outside, the kiosk is back at once. The time from the change to restored is printed.
void TestX11Kiosk::hostileGuestCannotTakeTheScreen() {
    X11Kiosk system(&m_window);
    KioskLock lock(&system);
    Client client;
    const auto own = xcb_window_t(m_window.winId());
    const xcb_window_t other = client.named("other-helper");
    QVERIFY(other);
    const QString id = QString::number(own);
    const QString hex = "0x" + QString::number(own, 16);
    QVERIFY(lock.lock());
    QTRY_VERIFY2(client.kioskBroken(own, other).isEmpty(),
                 qPrintable(client.kioskBroken(own, other)));

    const QString centre = "512 384";
    const QList<std::pair<const char*, QStringList>> attacks = {
        {"alt+wheel down",
         {"xdotool", "mousemove", "512", "384", "keydown", "alt", "click", "5", "keyup", "alt"}},
        {"alt+wheel up",
         {"xdotool", "mousemove", "512", "384", "keydown", "alt", "click", "4", "keyup", "alt"}},
        {"ctrl+alt+wheel",
         {"xdotool", "mousemove", "512", "384", "keydown", "ctrl", "keydown", "alt", "click", "5",
          "keyup", "alt", "keyup", "ctrl"}},
        {"switch desktop", {"wmctrl", "-s", "2"}},
        {"remove full screen", {"wmctrl", "-i", "-r", hex, "-b", "remove,fullscreen"}},
        {"remove above", {"wmctrl", "-i", "-r", hex, "-b", "remove,above"}},
        {"add below", {"wmctrl", "-i", "-r", hex, "-b", "add,below"}},
        {"remove sticky", {"wmctrl", "-i", "-r", hex, "-b", "remove,sticky"}},
        {"move to another desktop", {"wmctrl", "-i", "-r", hex, "-t", "1"}},
        {"iconify", {"xdotool", "windowminimize", id}},
        {"unmap", {"xdotool", "windowunmap", id}},
        {"another window activated", {"wmctrl", "-i", "-a", "0x" + QString::number(other, 16)}},
    };
    // The window's thread is kept busy for the whole table, as a reload or a sort would keep
    // it: it handles no event until every attack has been undone without it.
    QElapsedTimer busy;
    busy.start();
    for (const auto& [name, command] : attacks) {
        QCOMPARE(QProcess::execute(command.first(), command.mid(1)), 0);
        QElapsedTimer restoring;
        restoring.start();
        QString broken = client.kioskBroken(own, other);
        while (!broken.isEmpty() && restoring.elapsed() < 2000) {
            std::this_thread::sleep_for(std::chrono::milliseconds(1));
            broken = client.kioskBroken(own, other);
        }
        QVERIFY2(broken.isEmpty(), qPrintable(QString("%1: %2").arg(name, broken)));
        qInfo("%s: restored within %lld ms, the window's thread busy", name, restoring.elapsed());
    }
    qInfo("the window's thread was busy for %lld ms", busy.elapsed());
    QTRY_VERIFY(m_window.isVisible());
    QVERIFY(lock.unlock());
    // Unlocked, nothing is held any more: the window leaves the other desktops, and the
    // hidden window comes back.
    QTRY_COMPARE(client.desktopOf(own), 0u);
    QTRY_VERIFY(!client.hasState(other, client.ewmh._NET_WM_STATE_HIDDEN));
    QProcess::execute("wmctrl", {"-s", "1"});
    QTest::qWait(200);
    QCOMPARE(client.currentDesktop(), 1u);
    QProcess::execute("wmctrl", {"-s", "0"});
    QTRY_COMPARE(client.currentDesktop(), 0u);
}

// A popup of ours grabs the keyboard while open and lets go as it closes; from then on no other
// client may have the keyboard for even a moment.
void TestX11Kiosk::keyboardStaysTakenThroughPopups() {
    X11Kiosk system(&m_window);
    KioskLock lock(&system);
    Client client;
    QVERIFY(lock.lock());
    QTRY_VERIFY(client.grabFails());
    QMenu menu(&m_window);
    menu.addAction("Copy");
    menu.addAction("Select All");
    QComboBox box(&m_window);
    box.addItems({"one", "two"});
    box.show();
    const QList<std::pair<const char*, std::function<void(bool)>>> popups = {
        {"context menu, Escape",
         [&](bool open) {
             if (open)
                 menu.popup(m_window.geometry().center());
             else
                 QTest::keyClick(&menu, Qt::Key_Escape);
         }},
        {"context menu, closed",
         [&](bool open) {
             if (open)
                 menu.popup({100, 100});
             else
                 menu.close();
         }},
        {"combo box list",
         [&](bool open) {
             if (open)
                 box.showPopup();
             else
                 box.hidePopup();
         }},
    };
    for (const auto& [name, toggle] : popups) {
        toggle(true);
        QTRY_VERIFY2(QApplication::activePopupWidget(), name);
        QTest::qWait(50);
        toggle(false);
        QTRY_VERIFY2(!QApplication::activePopupWidget(), name);
        // Tried at once and for a while after, without letting the window's thread run.
        for (int i = 0; i < 200; ++i) {
            QVERIFY2(client.grabFails(),
                     qPrintable(QString("%1: free after %2 ms").arg(name).arg(i)));
            std::this_thread::sleep_for(std::chrono::milliseconds(1));
        }
    }
    QVERIFY(lock.unlock());
    QTRY_VERIFY(!client.grabFails());
}

// SIGTERM while locked, handled as the program does: the hidden window is shown again, the
// desktop helper runs again and the keyboard is free, before anything ends.
void TestX11Kiosk::terminationSignalGivesTheSessionBack() {
    X11Kiosk system(&m_window);
    KioskLock lock(&system);
    Client client;
    const xcb_window_t other = client.named("other-helper");
    QVERIFY(lock.lock());
    QTRY_VERIFY(client.hasState(other, client.ewmh._NET_WM_STATE_HIDDEN));
    QTRY_VERIFY(!running(helperCommand("--desktop", "desktop-helper")));
    QTRY_VERIFY(client.grabFails());
    TerminationSignals termination;
    connect(&termination, &TerminationSignals::received, &m_window, [&] { lock.unlock(); });
    QCOMPARE(::raise(SIGTERM), 0);
    QTRY_VERIFY(!lock.locked());
    QTRY_VERIFY(!client.hasState(other, client.ewmh._NET_WM_STATE_HIDDEN));
    QTRY_VERIFY(running(helperCommand("--desktop", "desktop-helper")));
    QTRY_VERIFY(!client.grabFails());
}

namespace {
// The real program, started as a session's autostart would start it.
struct RunningJukebox {
    QProcess process;
    explicit RunningJukebox(const QStringList& arguments = {}) {
        QProcessEnvironment env = QProcessEnvironment::systemEnvironment();
        env.remove("DBUS_SESSION_BUS_ADDRESS");
        env.insert("JUKEWARDEN_AUDIO_SINK", "audioconvert ! audio/x-raw,format=S16LE ! wavenc ! "
                                            "filesink location=" +
                                                QDir::home().filePath("played.wav"));
        process.setProcessEnvironment(env);
        process.setProcessChannelMode(QProcess::ForwardedErrorChannel);
        process.start(qEnvironmentVariable("JW_BIN_DIR") + "/jukewarden", arguments);
    }
    ~RunningJukebox() {
        if (process.state() != QProcess::NotRunning) {
            process.kill();
            process.waitForFinished();
        }
    }
    void terminate() {
        ::kill(pid_t(process.processId()), SIGTERM);
        if (!process.waitForFinished(10000))
            qWarning("the jukebox did not end on SIGTERM");
    }
};

// The window's frame on the screen, as the window manager placed it.
QRect frameOf(Client& client, xcb_window_t window) {
    xcb_get_geometry_reply_t* geometry =
        xcb_get_geometry_reply(client.c, xcb_get_geometry(client.c, window), nullptr);
    xcb_translate_coordinates_reply_t* at = xcb_translate_coordinates_reply(
        client.c, xcb_translate_coordinates(client.c, window, client.root(), 0, 0), nullptr);
    QRect rect;
    if (geometry && at)
        rect = QRect(at->dst_x, at->dst_y, geometry->width, geometry->height);
    free(geometry);
    free(at);
    return rect;
}
} // namespace

// A kiosk machine that reboots comes up locked and playing with nobody at it, and no alert
// waits for a click. Ended while locked, it keeps the window's last normal frame, and a frame
// stored on a larger screen comes back inside this one.
void TestX11Kiosk::kioskMachineReboots() {
    const QString conf = QDir::home().filePath(".config/Jukewarden/Jukewarden.conf");
    const QString state = QDir::home().filePath("Jukewarden/state.conf");
    QDir().mkpath(QFileInfo(conf).path());
    const QString data = qEnvironmentVariable("JW_TEST_DATA");
    QTemporaryDir dir;
    const QString library =
        writeFile(dir, "library.xml",
                  libraryXml(trackXml(1, "Beep", "Tone", "Demo", "1000",
                                      QUrl::fromLocalFile(data + "/tone-xing.mp3").toEncoded()) +
                             trackXml(2, "Boop", "Tone", "Demo", "1200",
                                      QUrl::fromLocalFile(data + "/tone.m4a").toEncoded())));
    // The donation reminder is on whenever the jukebox starts locked: it must not show.
    const auto settings = [&](bool lockAtStart) {
        QFile file(conf);
        QVERIFY(file.open(QIODevice::WriteOnly | QIODevice::Truncate));
        file.write("[General]\npath=" + library.toUtf8() +
                   "\nplayEmpty=1\nfavoriteMusic=tone\nbeg=" + (lockAtStart ? "1" : "0") +
                   "\nlockAtStart=" + (lockAtStart ? "1" : "0") + "\n");
    };
    const auto windowOf = [](Client& client, qint64 pid) -> xcb_window_t {
        xcb_ewmh_get_windows_reply_t list;
        xcb_window_t found = 0;
        int count = 0;
        if (xcb_ewmh_get_client_list_reply(&client.ewmh, xcb_ewmh_get_client_list(&client.ewmh, 0),
                                           &list, nullptr)) {
            for (uint32_t i = 0; i < list.windows_len; ++i) {
                uint32_t owner = 0;
                if (xcb_ewmh_get_wm_pid_reply(&client.ewmh,
                                              xcb_ewmh_get_wm_pid(&client.ewmh, list.windows[i]),
                                              &owner, nullptr) &&
                    qint64(owner) == pid) {
                    found = list.windows[i];
                    ++count;
                }
            }
            xcb_ewmh_get_windows_reply_wipe(&list);
        }
        return count == 1 ? found : 0; // one window: no alert beside it
    };
    Client client;
    const xcb_window_t other = client.named("other-helper");

    // Unlocked, the owner makes the window larger than this screen and ends the jukebox.
    settings(false);
    {
        RunningJukebox jukebox;
        xcb_window_t own = 0;
        QTRY_VERIFY_WITH_TIMEOUT((own = windowOf(client, jukebox.process.processId())) != 0, 15000);
        QProcess::execute("xdotool", {"windowsize", QString::number(own), "1280", "800"});
        QTest::qWait(300);
        jukebox.terminate();
    }
    QVERIFY(QFile::exists(state));

    // The reboot: locked at once, music from the favourites, nothing waiting for a click.
    settings(true);
    QFile::remove(QDir::home().filePath("played.wav"));
    QByteArray stored;
    {
        QFile file(state);
        QVERIFY(file.open(QIODevice::ReadOnly));
        stored = file.readAll();
    }
    {
        RunningJukebox jukebox;
        xcb_window_t own = 0;
        QTRY_VERIFY_WITH_TIMEOUT((own = windowOf(client, jukebox.process.processId())) != 0, 15000);
        QTRY_VERIFY2_WITH_TIMEOUT(client.kioskBroken(own, other).isEmpty(),
                                  qPrintable(client.kioskBroken(own, other)), 10000);
        QTRY_VERIFY_WITH_TIMEOUT(QFileInfo(QDir::home().filePath("played.wav")).size() > 4096,
                                 10000);
        QTest::qWait(1500); // a reminder would have come by now
        QCOMPARE(windowOf(client, jukebox.process.processId()), own);
        QVERIFY(client.kioskBroken(own, other).isEmpty());
        // A guest's way out through a context menu and the window manager's keys: the
        // search field, its menu (by the Menu key and Shift+F10), Escape, a reload, then the
        // window manager's and a desktop's shortcuts. The keyboard is never free meanwhile.
        for (const QStringList& keys :
             {QStringList{"ctrl+f", "Menu", "Escape", "ctrl+r", "alt+Tab"},
              QStringList{"ctrl+f", "shift+F10", "Escape", "alt+space", "super+d", "alt+F4"}}) {
            QCOMPARE(QProcess::execute("xdotool", QStringList{"key", "--delay", "40"} + keys), 0);
            for (int i = 0; i < 100; ++i) {
                QVERIFY2(client.grabFails(), qPrintable(keys.join(' ')));
                std::this_thread::sleep_for(std::chrono::milliseconds(2));
            }
            QVERIFY2(client.kioskBroken(own, other).isEmpty(),
                     qPrintable(client.kioskBroken(own, other)));
        }
        QCOMPARE(jukebox.process.state(), QProcess::Running);
        jukebox.terminate();
        QCOMPARE(jukebox.process.exitCode(), 128 + SIGTERM);
    }
    QTRY_VERIFY(!client.grabFails()); // the session was given back
    {
        QFile file(state);
        QVERIFY(file.open(QIODevice::ReadOnly));
        QCOMPARE(file.readAll(), stored); // the full-screen frame was not kept
    }

    // Started again unlocked: a window that fits the screen.
    settings(false);
    {
        RunningJukebox jukebox;
        xcb_window_t own = 0;
        QTRY_VERIFY_WITH_TIMEOUT((own = windowOf(client, jukebox.process.processId())) != 0, 15000);
        QTest::qWait(500);
        const QRect frame = frameOf(client, own);
        QVERIFY2(QRect(0, 0, 1024, 768).contains(frame), qPrintable(QString("%1,%2 %3x%4")
                                                                        .arg(frame.x())
                                                                        .arg(frame.y())
                                                                        .arg(frame.width())
                                                                        .arg(frame.height())));
        jukebox.terminate();
    }
}

// A display of the test's own: Xvfb with a window manager (openbox, or the one that
// JW_WINDOW_MANAGER names: metacity), before the application connects to it.
int main(int argc, char** argv) {
    // The jukeboxes this test starts keep GStreamer's plugin registry of the user running it,
    // rather than scanning every plugin again in the test's own home.
    if (!qEnvironmentVariableIsSet("GST_REGISTRY")) {
        const QString cache = qEnvironmentVariableIsSet("XDG_CACHE_HOME")
                                  ? qEnvironmentVariable("XDG_CACHE_HOME")
                                  : QDir::homePath() + "/.cache";
        qputenv("GST_REGISTRY",
                (cache + "/gstreamer-1.0/registry." + QSysInfo::currentCpuArchitecture() + ".bin")
                    .toLocal8Bit());
    }
    QTemporaryDir home;
    qputenv("HOME", home.path().toLocal8Bit());
    qputenv("XDG_CONFIG_HOME", (home.path() + "/.config").toLocal8Bit());
    qputenv("XDG_RUNTIME_DIR", home.path().toLocal8Bit());
    qputenv("XDG_STATE_HOME", home.path().toLocal8Bit());
    int display = 50 + int(getpid() % 40);
    while (QFile::exists(QString("/tmp/.X11-unix/X%1").arg(display)) ||
           QFile::exists(QString("/tmp/.X%1-lock").arg(display)))
        ++display;
    const QString name = QString(":%1").arg(display);
    QProcess xvfb, manager;
    xvfb.start("Xvfb", {name, "-screen", "0", "1024x768x24", "-nolisten", "tcp"});
    if (!xvfb.waitForStarted())
        qFatal("Xvfb did not start");
    for (int i = 0; i < 100 && !QFile::exists(QString("/tmp/.X11-unix/X%1").arg(display)); ++i)
        QThread::msleep(100);
    qputenv("DISPLAY", name.toLocal8Bit());
    qputenv("QT_QPA_PLATFORM", "xcb");
    const QString wm = qEnvironmentVariableIsSet("JW_WINDOW_MANAGER")
                           ? qEnvironmentVariable("JW_WINDOW_MANAGER")
                           : QStringLiteral("openbox");
    if (QStandardPaths::findExecutable(wm).isEmpty()) {
        std::printf("%s is not installed: skipped\n", qPrintable(wm));
        xvfb.terminate();
        xvfb.waitForFinished();
        return 77;
    }
    manager.start(wm, wm == QLatin1String("openbox") ? QStringList{"--sm-disable"}
                                                     : QStringList{"--sm-disable", "--replace"});
    if (!manager.waitForStarted())
        qFatal("%s did not start", qPrintable(wm));
    {
        Client client;
        xcb_window_t check = 0;
        for (int i = 0; i < 100 && !check; ++i) {
            xcb_ewmh_get_supporting_wm_check_reply(
                &client.ewmh, xcb_ewmh_get_supporting_wm_check(&client.ewmh, client.root()), &check,
                nullptr);
            if (!check)
                QThread::msleep(100);
        }
        if (!check)
            qFatal("no window manager came up");
    }
    int result;
    {
        QApplication app(argc, argv);
        TestX11Kiosk test;
        result = QTest::qExec(&test, argc, argv);
    }
    manager.terminate();
    manager.waitForFinished();
    xvfb.terminate();
    xvfb.waitForFinished();
    return result;
}

#include "tst_X11Kiosk.moc"
