// The window's own picture while the window is larger than the library's
// screen (full screen): an image of the window's size that the scaled
// presentation writes into and sends to the drawing window itself. The
// library's screen keeps the window's size, so switching never re-opens the
// display; the drawing window is stretched over the larger window and the
// library's own redrawing is routed here while the surface is in use.
#include <allegro.h>
#include <xalleg.h>

#include "screen/screen_local.h"
#include "screen/x11_lock.h"

namespace {

// Made and dropped on the main thread under the display lock; the library's
// thread reads it under the same lock when part of the window is exposed.
struct CSURFACE {
    BITMAP* bitmap = nullptr;
    XImage* image = nullptr;
    void (*library_redrawer)(int, int, int, int) = nullptr;
};
CSURFACE surface;

void put(int x, int y, int w, int h) {
    if (!surface.image || w <= 0 || h <= 0) return;
    XPutImage(_xwin.display, _xwin.window, _xwin.gc, surface.image, x, y, x, y, unsigned(w), unsigned(h));
}

// Library thread, lock held.
void redraw_exposed(int x, int y, int w, int h) {
    if (surface.image) {
        put(x, y, w, h);
        XFlush(_xwin.display);
    } else if (surface.library_redrawer) {
        surface.library_redrawer(x, y, w, h);
    }
}

void release() {
    if (surface.image) {
        // The pixels belong to the bitmap.
        surface.image->data = nullptr;
        XDestroyImage(surface.image);
    }
    if (surface.bitmap) destroy_bitmap(surface.bitmap);
    surface.image = nullptr;
    surface.bitmap = nullptr;
}

}  // namespace

BITMAP* use_window_surface(int w, int h, int depth) {
    if (!_xwin.display || !_xwin.window || w <= 0 || h <= 0 || (depth != 32 && depth != 16 && depth != 15))
        return nullptr;
    if (surface.bitmap && surface.bitmap->w == w && surface.bitmap->h == h &&
        bitmap_color_depth(surface.bitmap) == depth)
        return surface.bitmap;
    BITMAP* b = create_bitmap_ex(depth, w, h);
    if (!b) return nullptr;
    clear_bitmap(b);
    DISPLAY_LOCK lock;
    release();
    int bytes = depth == 32 ? 4 : 2;
    // The screen's pixels are already in the window's format (the library
    // matched its colour shifts to the visual), so the rows go as they are.
    XImage* image = XCreateImage(_xwin.display, _xwin.visual, unsigned(_xwin.window_depth), ZPixmap, 0,
                                 reinterpret_cast<char*>(b->line[0]), unsigned(w), unsigned(h), bytes * 8, w * bytes);
    if (!image || image->bits_per_pixel != bytes * 8) {
        if (image) {
            image->data = nullptr;
            XDestroyImage(image);
        }
        destroy_bitmap(b);
        return nullptr;
    }
    surface.bitmap = b;
    surface.image = image;
    if (_xwin_window_redrawer != redraw_exposed) {
        surface.library_redrawer = _xwin_window_redrawer;
        _xwin_window_redrawer = redraw_exposed;
    }
    XResizeWindow(_xwin.display, _xwin.window, unsigned(w), unsigned(h));
    put(0, 0, w, h);
    XFlush(_xwin.display);
    return b;
}

void show_window_surface(int x, int y, int w, int h) {
    DISPLAY_LOCK lock;
    put(x, y, w, h);
    XFlush(_xwin.display);
}

void drop_window_surface(int screen_w, int screen_h) {
    if (!surface.bitmap && !surface.library_redrawer) return;
    DISPLAY_LOCK lock;
    release();
    if (_xwin.display && _xwin.window && screen_w > 0 && screen_h > 0)
        XResizeWindow(_xwin.display, _xwin.window, unsigned(screen_w), unsigned(screen_h));
    if (surface.library_redrawer) _xwin_window_redrawer = surface.library_redrawer;
    surface.library_redrawer = nullptr;
    if (_xwin.display) XFlush(_xwin.display);
}
