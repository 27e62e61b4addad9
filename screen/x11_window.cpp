// The program's window as the desktop sees it: full screen through the window
// manager on the monitor the window is on, the window put back where it was
// after a switch, the focus, and the window's names, process id and icon.
// Full screen never re-creates the window: the same window changes size.
//
// Everything goes through the library's own connection and windows, under
// its display lock, and only to windows that exist. A lost connection or a
// window of ours destroyed ends the program with one line, after the hook
// (the replay being recorded) has kept what it can.
#include <allegro.h>
#include <xalleg.h>
#include <X11/Xatom.h>
#include <X11/extensions/Xinerama.h>
#include <X11/extensions/Xrandr.h>
#include <unistd.h>

#include <atomic>
#include <chrono>
#include <climits>
#include <cstdio>
#include <cstring>
#include <thread>
#include <vector>

#include "screen/screen_local.h"
#include "screen/x11_lock.h"

CWINDOW window;

namespace {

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

bool manager_supports(const char* name) {
    Atom wanted = atom(name);
    for (unsigned long a : long_property(DefaultRootWindow(_xwin.display), "_NET_SUPPORTED", XA_ATOM))
        if (a == wanted) return true;
    return false;
}

// The monitors as RandR 1.5 lists them, or as Xinerama's screens: whichever
// knows more of them (a nested or older server may list one large monitor in
// RandR while Xinerama has each). Index i is the Xinerama index when Xinerama
// was used. Under the lock.
std::vector<SCREEN_AREA> list_monitors(bool& from_xinerama) {
    std::vector<SCREEN_AREA> randr, xinerama;
    Display* d = _xwin.display;
    int event = 0, error = 0, major = 0, minor = 0;
    if (XRRQueryExtension(d, &event, &error) && XRRQueryVersion(d, &major, &minor) &&
        (major > 1 || (major == 1 && minor >= 5))) {
        int n = 0;
        XRRMonitorInfo* m = XRRGetMonitors(d, DefaultRootWindow(d), True, &n);
        for (int i = 0; m && i < n; ++i) randr.push_back(SCREEN_AREA{m[i].x, m[i].y, m[i].width, m[i].height});
        if (m) XRRFreeMonitors(m);
    }
    if (XineramaQueryExtension(d, &event, &error) && XineramaIsActive(d)) {
        int n = 0;
        XineramaScreenInfo* s = XineramaQueryScreens(d, &n);
        for (int i = 0; s && i < n; ++i)
            xinerama.push_back(SCREEN_AREA{s[i].x_org, s[i].y_org, s[i].width, s[i].height});
        if (s) XFree(s);
    }
    from_xinerama = xinerama.size() > randr.size();
    std::vector<SCREEN_AREA> all = from_xinerama ? xinerama : randr;
    if (all.empty()) {
        Screen* root = DefaultScreenOfDisplay(d);
        all.push_back(SCREEN_AREA{0, 0, WidthOfScreen(root), HeightOfScreen(root)});
    }
    return all;
}

// The Xinerama index of a monitor for _NET_WM_FULLSCREEN_MONITORS; -1 when
// Xinerama does not list exactly that rectangle.
int xinerama_index(const SCREEN_AREA& m) {
    Display* d = _xwin.display;
    int event = 0, error = 0, found = -1, n = 0;
    if (!XineramaQueryExtension(d, &event, &error) || !XineramaIsActive(d)) return -1;
    XineramaScreenInfo* s = XineramaQueryScreens(d, &n);
    for (int i = 0; s && i < n && found < 0; ++i)
        if (s[i].x_org == m.x && s[i].y_org == m.y && s[i].width == m.w && s[i].height == m.h) found = i;
    if (s) XFree(s);
    return found;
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

// What a lost display ends with; the first thread to notice it ends the
// program, any other waits for that.
struct CDISPLAY_LOSS {
    std::atomic<void (*)()> before_exit{nullptr};
    std::atomic<bool> ending{false};
};
CDISPLAY_LOSS display_loss;

[[noreturn]] void end_for_lost_display(const char* what) {
    if (display_loss.ending.exchange(true))
        for (;;) pause();
    if (void (*hook)() = display_loss.before_exit.load()) hook();
    std::fprintf(stderr, "%s: the program ends\n", what);
    std::fflush(stderr);
    _exit(1);
}

// Xlib calls it when the connection breaks (the server went, or a client
// killed ours); returning would let Xlib end the program without a word.
int on_lost_connection(Display*) { end_for_lost_display("the connection to the display was lost"); }

// Our windows gone (destroyed by another client) end the program as a lost
// connection does. A window not ours that vanished while asked about (a
// manager's, say) is no fault of ours and is let pass.
int on_x_error(Display*, XErrorEvent* e) {
    bool gone = e->error_code == BadWindow || e->error_code == BadDrawable;
    bool ours = e->resourceid == _xwin.window || e->resourceid == _xwin.wm_window;
    if (gone && !ours) return 0;
    char what[96];
    std::snprintf(what, sizeof what, "the game's window was lost (X error %d on request %d)", int(e->error_code),
                  int(e->request_code));
    end_for_lost_display(what);
}

}  // namespace

// ---------------------------------------------------------------------------

void watch_for_lost_display() {
    if (!_xwin.display) return;
    DISPLAY_LOCK lock;
    XSetIOErrorHandler(on_lost_connection);
    XSetErrorHandler(on_x_error);
}

void set_display_loss_hook(void (*before_exit)()) { display_loss.before_exit.store(before_exit); }

bool wait_until_window_shown() {
    Window w = managed_window();
    if (!w) return false;
    return wait_for(std::chrono::milliseconds(1500), [w] { return viewable(w); });
}

bool ask_window_manager_for_fullscreen(bool on, const SCREEN_AREA& monitor, const SCREEN_AREA& window_place) {
    Window w = managed_window();
    if (!w) return false;
    // The manager only acts on a window it manages, that is one shown.
    if (on) wait_until_window_shown();
    DISPLAY_LOCK lock;
    Display* d = _xwin.display;
    if (!manager_does_fullscreen()) {
        // Nobody places the window: it covers the monitor itself, and goes
        // back to its place and size.
        const SCREEN_AREA& to = on ? monitor : window_place;
        if (to.w > 0 && to.h > 0) XMoveResizeWindow(d, w, to.x, to.y, unsigned(to.w), unsigned(to.h));
        XFlush(d);
        return false;
    }
    if (on && manager_supports("_NET_WM_FULLSCREEN_MONITORS")) {
        int i = xinerama_index(monitor);
        if (i >= 0) {
            XEvent e{};
            e.xclient.type = ClientMessage;
            e.xclient.window = w;
            e.xclient.message_type = atom("_NET_WM_FULLSCREEN_MONITORS");
            e.xclient.format = 32;
            // top, bottom, left, right edge monitors; 1 says a program asks.
            for (int k = 0; k < 4; ++k) e.xclient.data.l[k] = i;
            e.xclient.data.l[4] = 1;
            XSendEvent(d, DefaultRootWindow(d), False, SubstructureRedirectMask | SubstructureNotifyMask, &e);
        }
    }
    // 1 adds the state, 0 removes it; 1 at the end says a program asks.
    send_to_manager(w, "_NET_WM_STATE", on ? 1 : 0, long(atom("_NET_WM_STATE_FULLSCREEN")), 1);
    XFlush(d);
    return true;
}

void let_window_grow(bool grow, int w, int h) {
    Window win = managed_window();
    if (!win) return;
    DISPLAY_LOCK lock;
    XSizeHints* hints = XAllocSizeHints();
    if (!hints) return;
    long supplied = 0;
    XGetWMNormalHints(_xwin.display, win, hints, &supplied);
    hints->min_width = hints->max_width = hints->base_width = w;
    hints->min_height = hints->max_height = hints->base_height = h;
    hints->flags |= PMinSize | PBaseSize;
    if (grow)
        hints->flags &= ~PMaxSize;
    else
        hints->flags |= PMaxSize;
    XSetWMNormalHints(_xwin.display, win, hints);
    XFree(hints);
    XFlush(_xwin.display);
}

bool monitor_at(int x, int y, SCREEN_AREA& out) {
    if (!_xwin.display) return false;
    DISPLAY_LOCK lock;
    bool from_xinerama = false;
    std::vector<SCREEN_AREA> all = list_monitors(from_xinerama);
    // Off every monitor: the nearest one by its centre.
    long best = -1;
    for (const SCREEN_AREA& m : all) {
        if (x >= m.x && x < m.x + m.w && y >= m.y && y < m.y + m.h) {
            out = m;
            return true;
        }
        long dx = long(m.x + m.w / 2 - x), dy = long(m.y + m.h / 2 - y);
        if (best < 0 || dx * dx + dy * dy < best) {
            best = dx * dx + dy * dy;
            out = m;
        }
    }
    return true;
}

bool pointer_position(int& x, int& y) {
    if (!_xwin.display) return false;
    DISPLAY_LOCK lock;
    Window root = 0, child = 0;
    int wx = 0, wy = 0;
    unsigned mask = 0;
    return XQueryPointer(_xwin.display, DefaultRootWindow(_xwin.display), &root, &child, &x, &y, &wx, &wy, &mask);
}

bool window_area(SCREEN_AREA& out) {
    Window w = managed_window();
    if (!w) return false;
    DISPLAY_LOCK lock;
    Window root = 0, child = 0;
    int x = 0, y = 0;
    unsigned width = 0, height = 0, border = 0, depth = 0;
    if (!XGetGeometry(_xwin.display, w, &root, &x, &y, &width, &height, &border, &depth)) return false;
    if (!XTranslateCoordinates(_xwin.display, w, root, 0, 0, &x, &y, &child)) return false;
    out = SCREEN_AREA{x, y, int(width), int(height)};
    return true;
}

bool window_size(int& w, int& h) {
    Window win = managed_window();
    if (!win) return false;
    DISPLAY_LOCK lock;
    Window root = 0;
    int x = 0, y = 0;
    unsigned width = 0, height = 0, border = 0, depth = 0;
    if (!XGetGeometry(_xwin.display, win, &root, &x, &y, &width, &height, &border, &depth)) return false;
    w = int(width);
    h = int(height);
    return true;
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
