/*
 * Keeps one window in front through a loop that reacts to X events. Public calls change the wanted
 * state under m_mutex and wake the thread; run() sleeps on the guard's own X socket and an
 * eventfd, readEvents() turns events into the flags m_checkDue and m_grabDue, and check() compares
 * the real state with the wanted one and asks for what differs. Grabs alone travel on Qt's
 * connection. connectToDisplay() has to succeed before anything uses m_atoms or m_connection.
 */
#include "X11KioskGuard.h"

#include "X11Ewmh.h"

#include <QDeadlineTimer>

#include <algorithm>
#include <cerrno>
#include <cstdlib>
#include <cstring>

#include <poll.h>
#include <sys/eventfd.h>
#include <unistd.h>

namespace {
constexpr quint32 AllDesktops = 0xFFFFFFFF;
constexpr quint32 IconicState = 3; // ICCCM
// Restores follow each other no closer than this, so that a window manager that refuses a
// request cannot keep the guard busy.
constexpr qint64 MinRestoreIntervalMs = 20;
// A grab refused because another client holds the keyboard (or the window is not viewable
// yet) is tried again after this.
constexpr qint64 GrabRetryMs = 20;

// Monotonic, so setting the system clock neither stalls nor hurries the retries.
qint64 nowMs() {
    return QDeadlineTimer::current().deadline();
}

// Owns a reply that xcb allocated with malloc; a null one is fine. It must not be copied, as both
// copies would free the same reply.
template <class Reply> struct Freed {
    Reply* reply;
    ~Freed() { std::free(reply); }
    Reply* operator->() const { return reply; }
    explicit operator bool() const { return reply != nullptr; }
};

// Creates the atom if no client has named it yet. XCB_ATOM_NONE stands for a failed request.
xcb_atom_t internAtom(xcb_connection_t* c, const char* name) {
    Freed<xcb_intern_atom_reply_t> reply{xcb_intern_atom_reply(
        c, xcb_intern_atom(c, 0, uint16_t(std::strlen(name)), name), nullptr)};
    return reply ? reply->atom : xcb_atom_t(XCB_ATOM_NONE);
}

QByteArray hostName() {
    char host[256] = {};
    gethostname(host, sizeof host - 1);
    return QByteArray(host);
}
} // namespace

// Adds the ICCCM atoms to the EWMH ones, on the guard's connection. connectToDisplay() fills in
// the fields after construction, and icccmState() and iconify() depend on them.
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
        // WM_STATE holds the state and an icon window, four bytes each. Only the state is used, so
        // four bytes are enough.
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
        // Sent to the root with the redirect mask, which the window manager alone may select; that
        // is how the request reaches it. It may ignore the message, and nothing goes out until the
        // caller flushes.
        xcb_send_event(ewmh.connection, 0, root(),
                       XCB_EVENT_MASK_SUBSTRUCTURE_REDIRECT | XCB_EVENT_MASK_SUBSTRUCTURE_NOTIFY,
                       reinterpret_cast<const char*>(&event));
    }
    QByteArray clientMachine(xcb_window_t window) {
        Freed<xcb_get_property_reply_t> reply{xcb_get_property_reply(
            ewmh.connection,
            xcb_get_property(ewmh.connection, 0, window, XCB_ATOM_WM_CLIENT_MACHINE,
                             XCB_ATOM_STRING, 0, 64),
            nullptr)};
        if (!reply)
            return {};
        QByteArray machine(static_cast<const char*>(xcb_get_property_value(reply.reply)),
                           xcb_get_property_value_length(reply.reply));
        while (machine.endsWith('\0'))
            machine.chop(1);
        return machine;
    }
};

// Opens nothing yet. The connection comes with the first start(), holdKeyboard() or hideOthers(),
// the thread with one of the first two.
X11KioskGuard::X11KioskGuard(xcb_connection_t* windowConnection, quint32 window)
    : m_windowConnection(windowConnection), m_window(window), m_pid(getpid()), m_host(hostName()) {}

X11KioskGuard::~X11KioskGuard() {
    // Both still need the connections and atoms, so they come before anything is taken down.
    stop();
    releaseKeyboard();
    if (m_watch.running()) {
        m_watch.requestStop();
        // The thread may be asleep in poll() without a timeout and would not see the stop request
        // until woken.
        wake();
        m_watch.finish();
    }
    if (m_wakeFd >= 0)
        ::close(m_wakeFd);
    // The descriptor and the connection are both polled by the thread and may go only now that it
    // has finished. The atoms borrow the connection and go before it.
    m_atoms.reset();
    if (m_connection)
        xcb_disconnect(m_connection);
}

// Called with m_mutex held. m_atoms is set only once everything has been fetched, so a non-null
// value means ready. If the atoms cannot be had, the connection is kept for the next attempt.
bool X11KioskGuard::connectToDisplay() {
    if (m_atoms)
        return true;
    if (!m_windowConnection || !m_window)
        return false;
    if (!m_connection) {
        m_connection = xcb_connect(nullptr, nullptr);
        // xcb_connect() never returns null: a failed connection is an object in an error state,
        // which has to be disconnected too.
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
    // What the guard hears of: desktop switches, stacking and focus on the root; its own
    // window's state, mapping and focus (a released grab shows as a focus event).
    const uint32_t rootEvents = XCB_EVENT_MASK_PROPERTY_CHANGE | XCB_EVENT_MASK_FOCUS_CHANGE;
    xcb_change_window_attributes(m_connection, m_atoms->root(), XCB_CW_EVENT_MASK, &rootEvents);
    watchWindow();
    return true;
}

void X11KioskGuard::watchWindow() {
    // X keeps an event mask for each client, so selecting on the guard's connection leaves Qt's
    // own selection on the window as it is.
    const uint32_t ownEvents = XCB_EVENT_MASK_STRUCTURE_NOTIFY | XCB_EVENT_MASK_PROPERTY_CHANGE |
                               XCB_EVENT_MASK_FOCUS_CHANGE;
    xcb_change_window_attributes(m_connection, m_window, XCB_CW_EVENT_MASK, &ownEvents);
    xcb_flush(m_connection);
}

void X11KioskGuard::wakeThread() {
    if (!m_watch.running()) {
        // The descriptor must exist before the thread starts, because run() polls it.
        if (m_wakeFd < 0)
            m_wakeFd = ::eventfd(0, EFD_CLOEXEC | EFD_NONBLOCK);
        m_watch = Executor::Job::start([this](std::stop_token stop) { run(stop); });
    }
    wake();
}

// The eventfd adds up what is written, so several wakes before the thread reads become one round.
// A write that would overflow the counter fails without blocking, and the thread is due to wake
// anyway.
void X11KioskGuard::wake() {
    if (m_wakeFd < 0)
        return;
    const uint64_t one = 1;
    [[maybe_unused]] const ssize_t written = ::write(m_wakeFd, &one, sizeof one);
}

bool X11KioskGuard::start() {
    {
        const std::lock_guard lock(m_mutex);
        if (m_screenHeld)
            return true;
        if (!connectToDisplay())
            return false;
        xcb_ewmh_connection_t* ewmh = &m_atoms->ewmh;
        uint32_t desktop = 0;
        // If the window manager does not answer, the desktop known before stays.
        if (xcb_ewmh_get_current_desktop_reply(ewmh, xcb_ewmh_get_current_desktop(ewmh, 0),
                                               &desktop, nullptr))
            m_desktop = desktop;
        m_screenHeld = true;
        m_lastActive = 0;
        // -1 stands for no restore yet, which lets the first check run without waiting out the
        // interval.
        m_lastRestoreAt = -1;
        m_checkDue = true;
    }
    wakeThread();
    return true;
}

// Clearing m_screenHeld under the lock keeps the thread from restoring what is undone here. The
// window goes back to m_desktop, where the kiosk stood. Full screen and "above" are left to the
// caller, and clients stay iconified until showHidden().
void X11KioskGuard::stop() {
    const std::lock_guard lock(m_mutex);
    if (!m_screenHeld)
        return;
    m_screenHeld = false;
    m_checkDue = false;
    xcb_ewmh_connection_t* ewmh = &m_atoms->ewmh;
    xcb_ewmh_request_change_wm_state(ewmh, 0, m_window, XCB_EWMH_WM_STATE_REMOVE,
                                     ewmh->_NET_WM_STATE_STICKY, 0,
                                     XCB_EWMH_CLIENT_SOURCE_TYPE_OTHER);
    xcb_ewmh_request_change_wm_desktop(ewmh, 0, m_window, m_desktop,
                                       XCB_EWMH_CLIENT_SOURCE_TYPE_OTHER);
    xcb_flush(m_connection);
}

// A new X window has neither our event selection nor the grab, so both are renewed, the grab by
// the thread in its next round. Before the first connection only the id is kept, and
// connectToDisplay() selects its events later.
void X11KioskGuard::setWindow(quint32 window) {
    {
        const std::lock_guard lock(m_mutex);
        if (window == m_window)
            return;
        m_window = window;
        m_lastActive = 0;
        if (!m_atoms)
            return;
        watchWindow();
        m_checkDue = m_screenHeld;
        if (m_keyboardHeld) {
            m_grabDue = true;
            m_nextGrabAt = nowMs();
        }
    }
    wake();
}

bool X11KioskGuard::isRunning() const {
    const std::lock_guard lock(m_mutex);
    return m_screenHeld;
}

bool X11KioskGuard::holdKeyboard() {
    bool grabbed;
    {
        const std::lock_guard lock(m_mutex);
        if (!m_windowConnection || !connectToDisplay())
            return false;
        // Set before the grab is tried, so that a refusal leaves it wanted and the thread goes on
        // trying. Without a display the call has returned by now and nothing is held.
        m_keyboardHeld = true;
        grabbed = grabKeyboard();
    }
    wakeThread();
    return grabbed;
}

void X11KioskGuard::releaseKeyboard() {
    const std::lock_guard lock(m_mutex);
    if (!m_keyboardHeld)
        return;
    // Both flags are cleared before the ungrab, or the thread would take the keyboard back. The
    // ungrab must use the connection that grabbed, since X lets no other client end a grab.
    m_keyboardHeld = false;
    m_grabDue = false;
    xcb_ungrab_keyboard(m_windowConnection, XCB_CURRENT_TIME);
    xcb_flush(m_windowConnection);
}

bool X11KioskGuard::holdsKeyboard() const {
    const std::lock_guard lock(m_mutex);
    return m_keyboardHeld;
}

void X11KioskGuard::grabAgainNow() {
    // No lock: this must go out in the same breath as the ungrab it follows. xcb keeps the
    // order of requests on a connection; the guard's thread checks the outcome.
    if (!m_windowConnection)
        return;
    // Nobody waits for this answer; without the discard xcb would keep it in memory for a caller
    // that never comes. m_window is atomic, which allows reading it here without the lock.
    xcb_discard_reply(m_windowConnection,
                      xcb_grab_keyboard(m_windowConnection, 1, m_window, XCB_CURRENT_TIME,
                                        XCB_GRAB_MODE_ASYNC, XCB_GRAB_MODE_ASYNC)
                          .sequence);
    xcb_flush(m_windowConnection);
}

// Waits for the server's answer, with m_mutex held, and plans what follows: refused at 5000 ms,
// the next try is due at 5020; granted, none is due. Asking while we already hold the grab does no
// harm, as X lets the same client grab anew. The 1 (owner_events) lets keys reach our other
// windows, such as a dialog, as usual.
bool X11KioskGuard::grabKeyboard() {
    Freed<xcb_grab_keyboard_reply_t> reply{
        xcb_grab_keyboard_reply(m_windowConnection,
                                xcb_grab_keyboard(m_windowConnection, 1, m_window, XCB_CURRENT_TIME,
                                                  XCB_GRAB_MODE_ASYNC, XCB_GRAB_MODE_ASYNC),
                                nullptr)};
    const bool grabbed = reply && reply->status == XCB_GRAB_STATUS_SUCCESS;
    m_grabDue = !grabbed;
    m_nextGrabAt = grabbed ? -1 : nowMs() + GrabRetryMs;
    return grabbed;
}

// Each round works out how long it may sleep, sleeps without the lock so that public calls are not
// held up, then does what is due with the lock held. With nothing due the timeout stays -1 and
// only an event or a wake ends the sleep.
void X11KioskGuard::run(std::stop_token stop) {
    const int xfd = xcb_get_file_descriptor(m_connection);
    while (!stop.stop_requested()) {
        int timeout = -1;
        {
            const std::lock_guard lock(m_mutex);
            const qint64 now = nowMs();
            if (m_checkDue && m_screenHeld) {
                // With a restore at 1000 and a check due at 1005, the check may run at 1020 and
                // the sleep is 15 ms; a grab due in 5 ms shortens it to 5. The clamp matters for
                // times already past, since poll() takes a negative timeout as endless.
                const qint64 at =
                    m_lastRestoreAt < 0 ? now : m_lastRestoreAt + MinRestoreIntervalMs;
                timeout = int(std::clamp<qint64>(at - now, 0, MinRestoreIntervalMs));
            }
            if (m_grabDue && m_keyboardHeld) {
                const int grabIn = int(std::clamp<qint64>(m_nextGrabAt - now, 0, GrabRetryMs));
                timeout = timeout < 0 ? grabIn : std::min(timeout, grabIn);
            }
        }
        pollfd fds[2] = {{xfd, POLLIN, 0}, {m_wakeFd, POLLIN, 0}};
        // A signal only cuts the sleep short: revents is still zero and the round goes on.
        if (::poll(fds, 2, timeout) < 0 && errno != EINTR)
            return;
        if (fds[1].revents & POLLIN) {
            uint64_t count = 0;
            // Reading sets the counter back to zero; otherwise poll() would return at once from
            // then on.
            [[maybe_unused]] const ssize_t got = ::read(m_wakeFd, &count, sizeof count);
        }
        if (stop.stop_requested())
            return;
        const std::lock_guard lock(m_mutex);
        if (xcb_connection_has_error(m_connection))
            return; // the display is gone, and with it whatever there was to guard
        // Events come first, so that a lost grab they report is taken again in this same round.
        readEvents();
        const qint64 now = nowMs();
        // The times are compared again because an event or a wake may have ended the sleep early.
        if (m_keyboardHeld && m_grabDue && now >= m_nextGrabAt)
            grabKeyboard();
        if (m_screenHeld && m_checkDue &&
            (m_lastRestoreAt < 0 || now >= m_lastRestoreAt + MinRestoreIntervalMs)) {
            // Cleared before the check, so that the events read after it can make another one due.
            m_checkDue = false;
            check();
            // Events that came while waiting for the replies are queued already, and the
            // socket will not signal them again.
            readEvents();
        }
    }
}

void X11KioskGuard::readEvents() {
    while (xcb_generic_event_t* event = xcb_poll_for_event(m_connection)) {
        // The top bit only marks events sent by another client. Errors, such as a request for a
        // window that has just gone, arrive as type 0 and fall through to the default.
        switch (event->response_type & 0x7f) {
        case XCB_PROPERTY_NOTIFY: {
            const auto* e = reinterpret_cast<xcb_property_notify_event_t*>(event);
            const xcb_ewmh_connection_t& a = m_atoms->ewmh;
            // Properties of the kiosk's window say what happened to it, the root's what the
            // session did. The old flag is kept in both cases, so an unrelated property cannot
            // cancel a check already due.
            if (e->window == m_window)
                m_checkDue = m_checkDue || e->atom == a._NET_WM_STATE ||
                             e->atom == a._NET_WM_DESKTOP || e->atom == m_atoms->wmState;
            else
                m_checkDue = m_checkDue || e->atom == a._NET_CURRENT_DESKTOP ||
                             e->atom == a._NET_ACTIVE_WINDOW ||
                             e->atom == a._NET_CLIENT_LIST_STACKING ||
                             e->atom == a._NET_CLIENT_LIST;
            break;
        }
        case XCB_FOCUS_IN:
        case XCB_FOCUS_OUT: {
            // Focus-in and focus-out events share one layout, so one cast serves both.
            const auto* e = reinterpret_cast<xcb_focus_in_event_t*>(event);
            // The grab was let go of (a popup closed, another client's grab ended, the window
            // was unmapped): taken again at once.
            if (e->mode == XCB_NOTIFY_MODE_UNGRAB && m_keyboardHeld) {
                m_grabDue = true;
                m_nextGrabAt = nowMs();
            }
            // Our own grabs cause focus events too. This settles by itself: a check that finds all
            // in order changes nothing and grabs nothing.
            m_checkDue = true;
            break;
        }
        case XCB_UNMAP_NOTIFY:
        case XCB_MAP_NOTIFY:
        case XCB_REPARENT_NOTIFY:
            m_checkDue = true;
            if (m_keyboardHeld) { // an unmapped window loses its grab
                m_grabDue = true;
                m_nextGrabAt = nowMs();
            }
            break;
        default:
            break;
        }
        std::free(event);
    }
}

// Dialogs and other top-level windows of this process count as ours. The pid alone does not prove
// it, as a client on another host may have the same number. A window that gives no pid is a
// stranger's.
bool X11KioskGuard::isOurs(quint32 window) {
    if (window == m_window)
        return true;
    uint32_t pid = 0;
    if (!xcb_ewmh_get_wm_pid_reply(&m_atoms->ewmh, xcb_ewmh_get_wm_pid(&m_atoms->ewmh, window),
                                   &pid, nullptr) ||
        qint64(pid) != m_pid)
        return false;
    return m_atoms->clientMachine(window) == m_host;
}

// Reads the real state piece by piece and asks only for what differs, with acted noting whether
// anything was asked. Runs with m_mutex held. The window comes first, then the others' windows,
// then the focus.
void X11KioskGuard::check() {
    xcb_connection_t* c = m_connection;
    xcb_ewmh_connection_t* ewmh = &m_atoms->ewmh;
    const xcb_window_t own = m_window;
    bool acted = false;

    uint32_t desktop = 0;
    // Goes back to the desktop noted by start(). An unanswered query is no reason to switch.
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
    // Unmapped alone does not mean withdrawn, because an iconified window is unmapped too; that
    // one is handled in the other branch.
    if (attributes && attributes->map_state == XCB_MAP_STATE_UNMAPPED && icccm != IconicState) {
        // Withdrawn: the window manager let go of it. Say what it must be before mapping.
        xcb_atom_t wanted[] = {ewmh->_NET_WM_STATE_FULLSCREEN, ewmh->_NET_WM_STATE_ABOVE,
                               ewmh->_NET_WM_STATE_STICKY};
        // For a withdrawn window the properties are written directly, as the window manager reads
        // them when it is mapped; a managed window needs the requests used below. Sticky stands
        // last in the array, so a count of 2 leaves it out.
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
            // Full screen missing gives false against true and is added; "below" present gives
            // true against false and is removed. Sticky is skipped where unsupported, since it
            // would never show up among the states and every check would ask for it again.
            if (has(atom) == on ||
                (atom == ewmh->_NET_WM_STATE_STICKY && !m_atoms->stickySupported))
                continue;
            xcb_ewmh_request_change_wm_state(ewmh, 0, own,
                                             on ? XCB_EWMH_WM_STATE_ADD : XCB_EWMH_WM_STATE_REMOVE,
                                             atom, 0, XCB_EWMH_CLIENT_SOURCE_TYPE_OTHER);
            acted = true;
        }
        uint32_t ownDesktop = 0;
        // A missing answer counts as the wrong desktop. This also pins the window where sticky is
        // not supported.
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
    // The list runs from bottom to top, so whatever follows our window stands above it. With A,
    // own, B both A and B are iconified, but only B calls for restacking. Our own dialogs are
    // passed over and stay where they are.
    for (xcb_window_t window : m_atoms->stacking()) {
        if (window == own) {
            seenOwn = true;
            continue;
        }
        if (!isHideable(window) || m_atoms->hasState(window, ewmh->_NET_WM_STATE_HIDDEN) ||
            isOurs(window))
            continue;
        hide(window);
        acted = true;
        above = above || seenOwn;
    }
    if (above) {
        xcb_ewmh_request_restack_window(ewmh, 0, own, XCB_NONE, XCB_STACK_MODE_ABOVE);
        acted = true;
    }

    // Stays 0 when no window is active or the query fails, and the focus is then asked for as
    // well.
    xcb_window_t active = 0;
    xcb_ewmh_get_active_window_reply(ewmh, xcb_ewmh_get_active_window(ewmh, 0), &active, nullptr);
    if (active && isOurs(active)) {
        m_lastActive = active;
    } else {
        // Focus goes back to the window of ours that had it last, so an open dialog is not left
        // behind the main window. It is tested again because it may have closed since; then the
        // kiosk's window gets the focus.
        const xcb_window_t target = m_lastActive && isOurs(m_lastActive) ? m_lastActive : own;
        xcb_ewmh_request_change_active_window(ewmh, 0, target, XCB_EWMH_CLIENT_SOURCE_TYPE_OTHER,
                                              XCB_CURRENT_TIME, active);
        acted = true;
    }
    // Sent before the grab, which takes the other connection and is refused while the window is
    // not viewable.
    xcb_flush(c);
    // Being unmapped may have cost the window its grab, so it is asked for again after a restore.
    if (m_keyboardHeld && acted)
        grabKeyboard();
    // Only a check that changed something starts the waiting interval; after an idle one the next
    // may follow at once.
    if (acted)
        m_lastRestoreAt = nowMs();
}

// A single pass that does not need the screen held. The clients are remembered in m_hidden,
// together with those that check() iconifies later.
void X11KioskGuard::hideOthers() {
    const std::lock_guard lock(m_mutex);
    if (!connectToDisplay())
        return;
    for (xcb_window_t window : m_atoms->clients()) {
        if (window != m_window && isHideable(window) && !isOurs(window))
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
    // check() may iconify the same client many times, but it is listed once. The callers flush.
    if (std::find(m_hidden.begin(), m_hidden.end(), window) == m_hidden.end())
        m_hidden.push_back(window);
}

// Belongs after stop(): while the screen is held, the next check would iconify these clients
// again.
void X11KioskGuard::showHidden() {
    const std::lock_guard lock(m_mutex);
    // Nothing can have been hidden without the atoms.
    if (!m_atoms) {
        m_hidden.clear();
        return;
    }
    for (xcb_window_t window : m_hidden) {
        // A client that has closed reads as 0 and one already brought back is no longer iconic, so
        // both are left alone.
        if (m_atoms->icccmState(window) == IconicState)
            xcb_map_window(m_connection, window); // ICCCM: back to the normal state
    }
    m_hidden.clear();
    xcb_flush(m_connection);
}
