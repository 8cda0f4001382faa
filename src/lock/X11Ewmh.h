#pragma once

#include <xcb/xcb.h>
#include <xcb/xcb_ewmh.h>

#include <vector>

// The EWMH atoms of a connection's default screen, and the questions the session lock and
// the kiosk guard ask the window manager. ok() is false without a connection or when the
// atoms could not be had; then nothing else may be used. The connection is borrowed.
class X11Ewmh {
public:
    explicit X11Ewmh(xcb_connection_t* connection);
    ~X11Ewmh();
    X11Ewmh(const X11Ewmh&) = delete;
    X11Ewmh& operator=(const X11Ewmh&) = delete;

    bool ok() const { return m_ok; }
    xcb_window_t root() const { return ewmh.screens[0]->root; }
    std::vector<xcb_window_t> clients();
    // Bottom first.
    std::vector<xcb_window_t> stacking();
    std::vector<xcb_atom_t> states(xcb_window_t window);
    bool hasState(xcb_window_t window, xcb_atom_t state);
    bool hasType(xcb_window_t window, xcb_atom_t type);

    xcb_ewmh_connection_t ewmh{};

private:
    bool m_ok = false;
};
