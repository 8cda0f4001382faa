/*
 * Reads window lists, states and types that the window manager and applications publish as EWMH
 * properties. The constructor fetches the atoms which the queries need, and each query then waits
 * for its reply from the X server. A failed query gives an empty list, so hasState and hasType
 * answer false both for a missing atom and for a window that is gone.
 */
#include "X11Ewmh.h"

#include <algorithm>

X11Ewmh::X11Ewmh(xcb_connection_t* connection) {
    if (connection)
        m_ok = xcb_ewmh_init_atoms_replies(&ewmh, xcb_ewmh_init_atoms(connection, &ewmh),
                                           nullptr) != 0;
}

X11Ewmh::~X11Ewmh() {
    // Wipes only what a successful initialisation filled in.
    if (m_ok)
        xcb_ewmh_connection_wipe(&ewmh);
}

namespace {
std::vector<xcb_window_t> windows(xcb_ewmh_connection_t* ewmh, xcb_get_property_cookie_t cookie) {
    std::vector<xcb_window_t> out;
    xcb_ewmh_get_windows_reply_t list;
    if (xcb_ewmh_get_windows_reply(ewmh, cookie, &list, nullptr)) {
        // The list points into the reply, so it is copied before the wipe frees it.
        out.assign(list.windows, list.windows + list.windows_len);
        xcb_ewmh_get_windows_reply_wipe(&list);
    }
    return out;
}

std::vector<xcb_atom_t> atoms(xcb_ewmh_connection_t* ewmh, xcb_get_property_cookie_t cookie) {
    std::vector<xcb_atom_t> out;
    xcb_ewmh_get_atoms_reply_t reply;
    if (xcb_ewmh_get_atoms_reply(ewmh, cookie, &reply, nullptr)) {
        out.assign(reply.atoms, reply.atoms + reply.atoms_len);
        xcb_ewmh_get_atoms_reply_wipe(&reply);
    }
    return out;
}
} // namespace

std::vector<xcb_window_t> X11Ewmh::clients() {
    // The 0 is the screen number.
    return windows(&ewmh, xcb_ewmh_get_client_list(&ewmh, 0));
}

std::vector<xcb_window_t> X11Ewmh::stacking() {
    return windows(&ewmh, xcb_ewmh_get_client_list_stacking(&ewmh, 0));
}

std::vector<xcb_atom_t> X11Ewmh::states(xcb_window_t window) {
    return atoms(&ewmh, xcb_ewmh_get_wm_state(&ewmh, window));
}

bool X11Ewmh::hasState(xcb_window_t window, xcb_atom_t state) {
    const std::vector<xcb_atom_t> all = states(window);
    return std::find(all.begin(), all.end(), state) != all.end();
}

bool X11Ewmh::hasType(xcb_window_t window, xcb_atom_t type) {
    const std::vector<xcb_atom_t> types = atoms(&ewmh, xcb_ewmh_get_wm_window_type(&ewmh, window));
    // A window may name several types; a match at any place counts.
    return std::find(types.begin(), types.end(), type) != types.end();
}
