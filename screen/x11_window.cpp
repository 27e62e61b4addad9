// The program's window as the desktop sees it: full screen through the window
// manager, the window put back where it was after a switch, the focus taken
// back after a re-open, and the window's names, process id and icon.
//
// Everything goes through the library's own connection and windows, under
// its display lock, and only to windows that exist: an X error would reach
// the process-wide handler, which no one here replaces while the library's
// thread runs.
#include <allegro.h>
#include <xalleg.h>
#include <X11/Xatom.h>
#include <unistd.h>

#include <chrono>
#include <climits>
#include <cstring>
#include <thread>
#include <vector>

#include "screen/screen_local.h"

CWINDOW window;

namespace {

// The library's lock macros step a volatile count, which clang's C++20 mode
// flags as deprecated; the macros are the library's, not ours to change.
#if defined(__clang__)
#pragma clang diagnostic push
#pragma clang diagnostic ignored "-Wdeprecated-volatile"
#endif
struct DISPLAY_LOCK {
    DISPLAY_LOCK() { XLOCK(); }
    ~DISPLAY_LOCK() { XUNLOCK(); }
    DISPLAY_LOCK(const DISPLAY_LOCK&) = delete;
    DISPLAY_LOCK& operator=(const DISPLAY_LOCK&) = delete;
};
#if defined(__clang__)
#pragma clang diagnostic pop
#endif

// The managed top-level window, once the library's X11 system made it.
Window managed_window() { return _xwin.display ? _xwin.wm_window : 0; }

Atom atom(const char* name) { return XInternAtom(_xwin.display, name, False); }

// A window property of longs (atoms, windows, cardinals); empty when unset.
std::vector<unsigned long> long_property(Window w, const char* name, Atom type) {
    std::vector<unsigned long> values;
    Atom actual = 0;
    int format = 0;
    unsigned long count = 0, after = 0;
    unsigned char* data = nullptr;
    if (XGetWindowProperty(_xwin.display, w, atom(name), 0, 4096, False, type, &actual, &format, &count, &after,
                           &data) == Success &&
        data && format == 32) {
        const unsigned long* longs = reinterpret_cast<const unsigned long*>(data);
        values.assign(longs, longs + count);
    }
    if (data) XFree(data);
    return values;
}

// A window manager that follows the freedesktop hints runs: its check window
// is a live child of the root, and it names full screen among what it does.
bool manager_does_fullscreen() {
    Window root = DefaultRootWindow(_xwin.display);
    std::vector<unsigned long> check = long_property(root, "_NET_SUPPORTING_WM_CHECK", XA_WINDOW);
    if (check.size() != 1) return false;
    // A manager that died may leave the property behind with a stale window.
    Window parent = 0, *children = nullptr;
    unsigned n = 0;
    bool alive = false;
    if (XQueryTree(_xwin.display, root, &root, &parent, &children, &n)) {
        for (unsigned i = 0; i < n && !alive; ++i) alive = children[i] == check[0];
        if (children) XFree(children);
    }
    if (!alive) return false;
    Atom fullscreen = atom("_NET_WM_STATE_FULLSCREEN");
    for (unsigned long a : long_property(root, "_NET_SUPPORTED", XA_ATOM))
        if (a == fullscreen) return true;
    return false;
}

// A request to the manager about our window, as the freedesktop hints send it.
void send_to_manager(Window w, const char* message, long l0, long l1, long l2) {
    XEvent e{};
    e.xclient.type = ClientMessage;
    e.xclient.window = w;
    e.xclient.message_type = atom(message);
    e.xclient.format = 32;
    e.xclient.data.l[0] = l0;
    e.xclient.data.l[1] = l1;
    e.xclient.data.l[2] = l2;
    e.xclient.data.l[3] = 0;
    XSendEvent(_xwin.display, DefaultRootWindow(_xwin.display), False,
               SubstructureRedirectMask | SubstructureNotifyMask, &e);
}

bool viewable(Window w) {
    XWindowAttributes a{};
    return XGetWindowAttributes(_xwin.display, w, &a) && a.map_state == IsViewable;
}

// Polls `done` (under the lock) every few milliseconds for at most `limit`.
template <typename TEST>
bool wait_for(std::chrono::milliseconds limit, TEST done) {
    auto end = std::chrono::steady_clock::now() + limit;
    for (;;) {
        {
            DISPLAY_LOCK lock;
            if (done()) return true;
        }
        if (std::chrono::steady_clock::now() >= end) return false;
        std::this_thread::sleep_for(std::chrono::milliseconds(5));
    }
}

}  // namespace

// ---------------------------------------------------------------------------

bool wait_until_window_shown() {
    Window w = managed_window();
    if (!w) return false;
    return wait_for(std::chrono::milliseconds(1500), [w] { return viewable(w); });
}

void ask_window_manager_for_fullscreen(bool on) {
    Window w = managed_window();
    if (!w) return;
    // The manager only acts on a window it manages, that is one shown.
    if (on) wait_until_window_shown();
    DISPLAY_LOCK lock;
    if (!manager_does_fullscreen()) {
        // Nobody places the window: the desktop-sized one goes to the origin.
        if (on) XMoveWindow(_xwin.display, w, 0, 0);
        XFlush(_xwin.display);
        return;
    }
    // 1 adds the state, 0 removes it; 1 at the end says a program asks.
    send_to_manager(w, "_NET_WM_STATE", on ? 1 : 0, long(atom("_NET_WM_STATE_FULLSCREEN")), 1);
    XFlush(_xwin.display);
}

bool get_window_position(int& x, int& y) {
    Window w = managed_window();
    if (!w) return false;
    DISPLAY_LOCK lock;
    if (!viewable(w)) return false;
    Window child = 0;
    return XTranslateCoordinates(_xwin.display, w, DefaultRootWindow(_xwin.display), 0, 0, &x, &y, &child);
}

// A manager places the frame where the window asks to be (its top left
// corner stays put), so the frame's edges come off the inside's position.
void move_window(int x, int y) {
    Window w = managed_window();
    if (!w) return;
    DISPLAY_LOCK lock;
    std::vector<unsigned long> frame = long_property(w, "_NET_FRAME_EXTENTS", XA_CARDINAL);
    int left = frame.size() == 4 ? int(frame[0]) : 0, top = frame.size() == 4 ? int(frame[2]) : 0;
    XMoveWindow(_xwin.display, w, x - left, y - top);
    XFlush(_xwin.display);
}

bool window_has_focus() {
    Window w = managed_window();
    if (!w) return false;
    DISPLAY_LOCK lock;
    Window focus = 0;
    int revert = 0;
    XGetInputFocus(_xwin.display, &focus, &revert);
    return focus == w || (focus == _xwin.window && focus != 0);
}

// A manager gives the focus when asked (1: a program asks); without one the
// focus is set directly, which needs the window shown.
bool take_focus() {
    Window w = managed_window();
    if (!w) return false;
    {
        DISPLAY_LOCK lock;
        if (manager_does_fullscreen())
            send_to_manager(w, "_NET_ACTIVE_WINDOW", 1, CurrentTime, 0);
        else if (viewable(w))
            XSetInputFocus(_xwin.display, w, RevertToParent, CurrentTime);
        XFlush(_xwin.display);
    }
    return wait_for(std::chrono::milliseconds(500), [w] {
        Window focus = 0;
        int revert = 0;
        XGetInputFocus(_xwin.display, &focus, &revert);
        return focus == w || focus == _xwin.window;
    });
}

void set_window_class(const char* instance, const char* wm_class) {
    // Kept by the library for windows it makes again.
    xwin_set_window_name(instance, wm_class);
    Window w = managed_window();
    if (!w) return;
    DISPLAY_LOCK lock;
    XClassHint hint{const_cast<char*>(instance), const_cast<char*>(wm_class)};
    XSetClassHint(_xwin.display, w, &hint);
    XFlush(_xwin.display);
}

void set_window_icon_pixels(const uint32_t* argb, const int* sizes, int count) {
    window.icon_property.clear();
    for (int i = 0; i < count; ++i) {
        int s = sizes[i];
        if (s <= 0 || s > 1024) continue;
        window.icon_property.push_back(static_cast<unsigned long>(s));
        window.icon_property.push_back(static_cast<unsigned long>(s));
        window.icon_property.insert(window.icon_property.end(), argb, argb + size_t(s) * size_t(s));
        argb += size_t(s) * size_t(s);
    }
    dress_window();
}

void dress_window() {
    Window w = managed_window();
    if (!w) return;
    DISPLAY_LOCK lock;
    Display* d = _xwin.display;
    // The process id means something only with the machine's name beside it.
    char host[HOST_NAME_MAX + 1] = {};
    if (gethostname(host, sizeof host - 1) == 0) {
        XTextProperty machine{reinterpret_cast<unsigned char*>(host), XA_STRING, 8, std::strlen(host)};
        XSetWMClientMachine(d, w, &machine);
    }
    unsigned long pid = static_cast<unsigned long>(getpid());
    XChangeProperty(d, w, atom("_NET_WM_PID"), XA_CARDINAL, 32, PropModeReplace,
                    reinterpret_cast<unsigned char*>(&pid), 1);
    if (!window.icon_property.empty())
        XChangeProperty(d, w, atom("_NET_WM_ICON"), XA_CARDINAL, 32, PropModeReplace,
                        reinterpret_cast<unsigned char*>(window.icon_property.data()),
                        int(window.icon_property.size()));
    XFlush(d);
}
