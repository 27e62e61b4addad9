// Asks the desktop's window manager to show the program's window full screen
// (no borders, above the panels), through its own connection to the X server.
// Without a window manager nothing happens, and a window of the desktop's
// size at the origin covers the screen all the same.
#include <X11/Xatom.h>
#include <X11/Xlib.h>
#include <X11/Xutil.h>

#include <cstring>

// The library's X11 state. It begins with the display connection, the lock
// count, the screen number and the drawing window; its header is not
// installed, so the window is read at that place and checked before use.
extern "C" char _xwin[] __attribute__((weak));

void ask_window_manager_for_fullscreen(bool on, int width, int height);

namespace {

int ignore_errors(Display*, XErrorEvent*) { return 0; }

// The top-level window of the program: the drawing window's nearest ancestor
// (or itself) that carries a class hint.
Window client_window(Display* d, Window w) {
    for (int depth = 0; w && depth < 8; ++depth) {
        XClassHint hint{};
        if (XGetClassHint(d, w, &hint)) {
            XFree(hint.res_name);
            XFree(hint.res_class);
            return w;
        }
        Window root = 0, parent = 0, *children = nullptr;
        unsigned n = 0;
        if (!XQueryTree(d, w, &root, &parent, &children, &n)) return 0;
        if (children) XFree(children);
        if (parent == root) return w;
        w = parent;
    }
    return 0;
}

}  // namespace

// `width` x `height`: the size the library opened, which the window must have.
void ask_window_manager_for_fullscreen(bool on, int width, int height) {
    if (!_xwin) return;
    Window drawing = 0;
    std::memcpy(&drawing, _xwin + 16, sizeof drawing);
    if (!drawing) return;
    Display* d = XOpenDisplay(nullptr);
    if (!d) return;
    XErrorHandler previous = XSetErrorHandler(ignore_errors);
    XWindowAttributes a{};
    // Only a window of exactly the opened size is ours.
    if (XGetWindowAttributes(d, drawing, &a) && a.width == width && a.height == height) {
        if (Window w = client_window(d, drawing)) {
            XEvent e{};
            e.xclient.type = ClientMessage;
            e.xclient.window = w;
            e.xclient.message_type = XInternAtom(d, "_NET_WM_STATE", False);
            e.xclient.format = 32;
            e.xclient.data.l[0] = on ? 1 : 0;  // add or remove
            e.xclient.data.l[1] = long(XInternAtom(d, "_NET_WM_STATE_FULLSCREEN", False));
            e.xclient.data.l[3] = 1;  // from a normal application
            XSendEvent(d, DefaultRootWindow(d), False, SubstructureRedirectMask | SubstructureNotifyMask, &e);
            XSync(d, False);
        }
    }
    XSetErrorHandler(previous);
    XCloseDisplay(d);
}
