#include "X11KioskGuard.h"

#include "X11Ewmh.h"

#include <QDeadlineTimer>
#include <QGuiApplication>
#include <QSocketNotifier>
#include <QWidget>
#include <QWindow>

#include <algorithm>
#include <cstdlib>
#include <cstring>

namespace {
constexpr quint32 AllDesktops = 0xFFFFFFFF;
constexpr quint32 IconicState = 3; // ICCCM
// Restores follow each other no closer than this, so that a window manager that refuses a
// request cannot keep the guard busy.
constexpr qint64 MinRestoreIntervalMs = 20;

qint64 nowMs() {
    return QDeadlineTimer::current().deadline();
}

template <class Reply> struct Freed {
    Reply* reply;
    ~Freed() { std::free(reply); }
    Reply* operator->() const { return reply; }
    explicit operator bool() const { return reply != nullptr; }
};

xcb_atom_t internAtom(xcb_connection_t* c, const char* name) {
    Freed<xcb_intern_atom_reply_t> reply{xcb_intern_atom_reply(
        c, xcb_intern_atom(c, 0, uint16_t(std::strlen(name)), name), nullptr)};
    return reply ? reply->atom : xcb_atom_t(XCB_ATOM_NONE);
}
} // namespace

struct X11KioskGuard::Atoms : X11Ewmh {
    using X11Ewmh::X11Ewmh;
    xcb_atom_t wmState = XCB_ATOM_NONE;
    xcb_atom_t wmChangeState = XCB_ATOM_NONE;
    // Window managers such as Openbox know only _NET_WM_DESKTOP for "on every desktop".
    bool stickySupported = false;

    // The ICCCM state, or 0 (withdrawn) when the window manager does not manage it.
    quint32 icccmState(xcb_window_t window) {
        Freed<xcb_get_property_reply_t> reply{xcb_get_property_reply(
            ewmh.connection, xcb_get_property(ewmh.connection, 0, window, wmState, wmState, 0, 2),
            nullptr)};
        if (!reply || xcb_get_property_value_length(reply.reply) < 4)
            return 0;
        return *static_cast<const quint32*>(xcb_get_property_value(reply.reply));
    }
    // ICCCM: asks the window manager to iconify the client.
    void iconify(xcb_window_t window) {
        xcb_client_message_event_t event{};
        event.response_type = XCB_CLIENT_MESSAGE;
        event.format = 32;
        event.window = window;
        event.type = wmChangeState;
        event.data.data32[0] = IconicState;
        xcb_send_event(ewmh.connection, 0, root(),
                       XCB_EVENT_MASK_SUBSTRUCTURE_REDIRECT | XCB_EVENT_MASK_SUBSTRUCTURE_NOTIFY,
                       reinterpret_cast<const char*>(&event));
    }
};

X11KioskGuard::X11KioskGuard(QWidget* window, std::function<void()> takeKeyboard)
    : m_window(window), m_takeKeyboard(std::move(takeKeyboard)) {
    m_checkTimer.setSingleShot(true);
    connect(&m_checkTimer, &QTimer::timeout, this, &X11KioskGuard::check);
}

X11KioskGuard::~X11KioskGuard() {
    stop();
    m_atoms.reset();
    if (m_connection)
        xcb_disconnect(m_connection);
}

bool X11KioskGuard::connectToDisplay() {
    if (m_atoms)
        return true;
    if (QGuiApplication::platformName() != QLatin1String("xcb") || !m_window)
        return false;
    if (!m_connection) {
        m_connection = xcb_connect(nullptr, nullptr);
        if (xcb_connection_has_error(m_connection)) {
            xcb_disconnect(m_connection);
            m_connection = nullptr;
            return false;
        }
    }
    auto atoms = std::make_unique<Atoms>(m_connection);
    if (!atoms->ok())
        return false;
    atoms->wmState = internAtom(m_connection, "WM_STATE");
    atoms->wmChangeState = internAtom(m_connection, "WM_CHANGE_STATE");
    xcb_ewmh_get_atoms_reply_t supported;
    if (xcb_ewmh_get_supported_reply(&atoms->ewmh, xcb_ewmh_get_supported(&atoms->ewmh, 0),
                                     &supported, nullptr)) {
        atoms->stickySupported =
            std::find(supported.atoms, supported.atoms + supported.atoms_len,
                      atoms->ewmh._NET_WM_STATE_STICKY) != supported.atoms + supported.atoms_len;
        xcb_ewmh_get_atoms_reply_wipe(&supported);
    }
    m_atoms = std::move(atoms);
    return true;
}

bool X11KioskGuard::start() {
    if (isRunning())
        return true;
    if (!connectToDisplay())
        return false;
    xcb_connection_t* c = m_connection;
    xcb_ewmh_connection_t* ewmh = &m_atoms->ewmh;
    uint32_t desktop = 0;
    if (xcb_ewmh_get_current_desktop_reply(ewmh, xcb_ewmh_get_current_desktop(ewmh, 0), &desktop,
                                           nullptr))
        m_desktop = desktop;
    const uint32_t rootEvents = XCB_EVENT_MASK_PROPERTY_CHANGE;
    xcb_change_window_attributes(c, m_atoms->root(), XCB_CW_EVENT_MASK, &rootEvents);
    const uint32_t ownEvents = XCB_EVENT_MASK_STRUCTURE_NOTIFY | XCB_EVENT_MASK_PROPERTY_CHANGE;
    xcb_change_window_attributes(c, xcb_window_t(m_window->winId()), XCB_CW_EVENT_MASK, &ownEvents);
    xcb_flush(c);
    m_notifier =
        std::make_unique<QSocketNotifier>(xcb_get_file_descriptor(c), QSocketNotifier::Read);
    connect(m_notifier.get(), &QSocketNotifier::activated, this, &X11KioskGuard::readEvents);
    m_lastActive = 0;
    m_lastRestoreAt = -1;
    check();
    return true;
}

void X11KioskGuard::stop() {
    if (!isRunning())
        return;
    m_notifier.reset();
    m_checkTimer.stop();
    xcb_connection_t* c = m_connection;
    xcb_ewmh_connection_t* ewmh = &m_atoms->ewmh;
    const uint32_t none = 0;
    const auto own = xcb_window_t(m_window->winId());
    xcb_change_window_attributes(c, m_atoms->root(), XCB_CW_EVENT_MASK, &none);
    xcb_change_window_attributes(c, own, XCB_CW_EVENT_MASK, &none);
    xcb_ewmh_request_change_wm_state(ewmh, 0, own, XCB_EWMH_WM_STATE_REMOVE,
                                     ewmh->_NET_WM_STATE_STICKY, 0,
                                     XCB_EWMH_CLIENT_SOURCE_TYPE_OTHER);
    xcb_ewmh_request_change_wm_desktop(ewmh, 0, own, m_desktop, XCB_EWMH_CLIENT_SOURCE_TYPE_OTHER);
    xcb_flush(c);
    // Drop what arrived meanwhile: it belongs to the watch that just ended.
    while (xcb_generic_event_t* event = xcb_poll_for_event(c))
        std::free(event);
}

void X11KioskGuard::readEvents() {
    if (!m_connection)
        return;
    bool relevant = false;
    const auto own = xcb_window_t(m_window->winId());
    while (xcb_generic_event_t* event = xcb_poll_for_event(m_connection)) {
        switch (event->response_type & 0x7f) {
        case XCB_PROPERTY_NOTIFY: {
            const auto* e = reinterpret_cast<xcb_property_notify_event_t*>(event);
            const xcb_ewmh_connection_t& a = m_atoms->ewmh;
            if (e->window == own)
                relevant = relevant || e->atom == a._NET_WM_STATE || e->atom == a._NET_WM_DESKTOP ||
                           e->atom == m_atoms->wmState;
            else
                relevant = relevant || e->atom == a._NET_CURRENT_DESKTOP ||
                           e->atom == a._NET_ACTIVE_WINDOW ||
                           e->atom == a._NET_CLIENT_LIST_STACKING || e->atom == a._NET_CLIENT_LIST;
            break;
        }
        case XCB_UNMAP_NOTIFY:
        case XCB_MAP_NOTIFY:
        case XCB_REPARENT_NOTIFY:
            relevant = true;
            break;
        default:
            break;
        }
        std::free(event);
    }
    if (relevant && isRunning())
        scheduleCheck();
}

void X11KioskGuard::scheduleCheck() {
    if (m_checkTimer.isActive())
        return;
    const qint64 since = m_lastRestoreAt < 0 ? MinRestoreIntervalMs : nowMs() - m_lastRestoreAt;
    m_checkTimer.start(
        int(std::clamp<qint64>(MinRestoreIntervalMs - since, 0, MinRestoreIntervalMs)));
}

void X11KioskGuard::check() {
    if (!isRunning())
        return;
    xcb_connection_t* c = m_connection;
    xcb_ewmh_connection_t* ewmh = &m_atoms->ewmh;
    const auto own = xcb_window_t(m_window->winId());
    std::vector<xcb_window_t> ours;
    for (QWindow* window : QGuiApplication::topLevelWindows()) {
        if (window->handle() && window->isVisible())
            ours.push_back(xcb_window_t(window->winId()));
    }
    ours.push_back(own);
    const auto isOurs = [&](xcb_window_t w) {
        return std::find(ours.begin(), ours.end(), w) != ours.end();
    };
    bool acted = false;

    uint32_t desktop = 0;
    if (xcb_ewmh_get_current_desktop_reply(ewmh, xcb_ewmh_get_current_desktop(ewmh, 0), &desktop,
                                           nullptr) &&
        desktop != m_desktop) {
        xcb_ewmh_request_change_current_desktop(ewmh, 0, m_desktop, XCB_CURRENT_TIME);
        acted = true;
    }

    Freed<xcb_get_window_attributes_reply_t> attributes{
        xcb_get_window_attributes_reply(c, xcb_get_window_attributes(c, own), nullptr)};
    const quint32 icccm = m_atoms->icccmState(own);
    const std::vector<xcb_atom_t> states = m_atoms->states(own);
    const auto has = [&](xcb_atom_t atom) {
        return std::find(states.begin(), states.end(), atom) != states.end();
    };
    if (attributes && attributes->map_state == XCB_MAP_STATE_UNMAPPED && icccm != IconicState) {
        // Withdrawn: the window manager let go of it. Say what it must be before mapping.
        xcb_atom_t wanted[] = {ewmh->_NET_WM_STATE_FULLSCREEN, ewmh->_NET_WM_STATE_ABOVE,
                               ewmh->_NET_WM_STATE_STICKY};
        xcb_ewmh_set_wm_state(ewmh, own, m_atoms->stickySupported ? 3 : 2, wanted);
        xcb_ewmh_set_wm_desktop(ewmh, own, AllDesktops);
        xcb_map_window(c, own);
        acted = true;
    } else {
        if (icccm == IconicState || has(ewmh->_NET_WM_STATE_HIDDEN)) {
            xcb_map_window(c, own); // ICCCM: mapping an iconic window shows it again
            acted = true;
        }
        const std::pair<xcb_atom_t, bool> wanted[] = {{ewmh->_NET_WM_STATE_FULLSCREEN, true},
                                                      {ewmh->_NET_WM_STATE_ABOVE, true},
                                                      {ewmh->_NET_WM_STATE_STICKY, true},
                                                      {ewmh->_NET_WM_STATE_BELOW, false}};
        for (const auto& [atom, on] : wanted) {
            if (has(atom) == on ||
                (atom == ewmh->_NET_WM_STATE_STICKY && !m_atoms->stickySupported))
                continue;
            xcb_ewmh_request_change_wm_state(ewmh, 0, own,
                                             on ? XCB_EWMH_WM_STATE_ADD : XCB_EWMH_WM_STATE_REMOVE,
                                             atom, 0, XCB_EWMH_CLIENT_SOURCE_TYPE_OTHER);
            acted = true;
        }
        uint32_t ownDesktop = 0;
        if (!xcb_ewmh_get_wm_desktop_reply(ewmh, xcb_ewmh_get_wm_desktop(ewmh, own), &ownDesktop,
                                           nullptr) ||
            ownDesktop != AllDesktops) {
            xcb_ewmh_request_change_wm_desktop(ewmh, 0, own, AllDesktops,
                                               XCB_EWMH_CLIENT_SOURCE_TYPE_OTHER);
            acted = true;
        }
    }

    // Nobody else's window is shown, and none stands above the kiosk.
    bool above = false, seenOwn = false;
    for (xcb_window_t window : m_atoms->stacking()) {
        if (window == own) {
            seenOwn = true;
            continue;
        }
        if (isOurs(window) || !isHideable(window) ||
            m_atoms->hasState(window, ewmh->_NET_WM_STATE_HIDDEN))
            continue;
        hide(window);
        acted = true;
        above = above || seenOwn;
    }
    if (above) {
        xcb_ewmh_request_restack_window(ewmh, 0, own, XCB_NONE, XCB_STACK_MODE_ABOVE);
        acted = true;
    }

    xcb_window_t active = 0;
    xcb_ewmh_get_active_window_reply(ewmh, xcb_ewmh_get_active_window(ewmh, 0), &active, nullptr);
    if (active && isOurs(active)) {
        m_lastActive = active;
    } else {
        const xcb_window_t target = isOurs(m_lastActive) ? m_lastActive : own;
        xcb_ewmh_request_change_active_window(ewmh, 0, target, XCB_EWMH_CLIENT_SOURCE_TYPE_OTHER,
                                              XCB_CURRENT_TIME, active);
        acted = true;
    }
    xcb_flush(c);
    if (m_takeKeyboard)
        m_takeKeyboard();
    if (acted) {
        m_lastRestoreAt = nowMs();
        emit restoring();
    }
    // Events that came in while waiting for the replies above are queued already, and the
    // socket will not signal them again.
    readEvents();
}

void X11KioskGuard::hideOthers() {
    if (!connectToDisplay())
        return;
    const auto own = xcb_window_t(m_window->winId());
    for (xcb_window_t window : m_atoms->clients()) {
        if (window != own && isHideable(window))
            hide(window);
    }
    xcb_flush(m_connection);
}

bool X11KioskGuard::isHideable(quint32 window) {
    return !m_atoms->hasType(window, m_atoms->ewmh._NET_WM_WINDOW_TYPE_DESKTOP) &&
           !m_atoms->hasType(window, m_atoms->ewmh._NET_WM_WINDOW_TYPE_DOCK);
}

void X11KioskGuard::hide(quint32 window) {
    m_atoms->iconify(window);
    if (std::find(m_hidden.begin(), m_hidden.end(), window) == m_hidden.end())
        m_hidden.push_back(window);
}

void X11KioskGuard::showHidden() {
    if (!m_atoms) {
        m_hidden.clear();
        return;
    }
    for (xcb_window_t window : m_hidden) {
        if (m_atoms->icccmState(window) == IconicState)
            xcb_map_window(m_connection, window); // ICCCM: back to the normal state
    }
    m_hidden.clear();
    xcb_flush(m_connection);
}
