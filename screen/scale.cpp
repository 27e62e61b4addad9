// Scaled presenting: the game's frame stays game_width x game_height in the
// back buffer, while the display is K times larger, with whole-pixel squares.
// In full screen the window grows to its monitor and the picture is drawn on
// the window's own surface at the largest K that fits, centred on black; the
// library's screen keeps the window's size, so no switch re-opens it.
//
// An 8-bit game on a deeper desktop gets a display of the desktop's depth and
// its frame is expanded here through the current palette, row by changed row:
// letting the library stretch the 8-bit frame and then convert K * K times the
// pixels to the X server's format cost more than twice as much.
#include <allegro.h>

#include <algorithm>
#include <chrono>
#include <cstring>

#include "devices/devices_local.h"
#include "screen/screen_local.h"

// The X11 driver's screen is a plain buffer that this call sends to the
// server; with it, rows are written straight into the screen. Weak, so other
// builds of the library fall back to blitting.
extern "C" void _xwin_update_screen(int x, int y, int w, int h) __attribute__((weak));

CDISPLAY_CHOICE display_choice;
CDISPLAY display;

namespace {

// The configuration the scaled display was opened with: forgotten with it.
struct COPENED_DISPLAY {
    int w = 0, h = 0, scale = 0;
    bool fullscreen = false;
};
COPENED_DISPLAY opened;

// What was last shown on a scaled display: dropped with the screen buffers
// and whenever a display is opened.
struct CSHOWN_FRAME {
    // The frame last shown (game depth, game size), to find the rows that
    // changed and to show again with another palette during fades.
    BITMAP* frame = nullptr;
    // Display-size staging bitmap for drivers whose screen is not written directly.
    BITMAP* expand_buffer = nullptr;
    PALETTE palette = {};
    bool redraw_all = true;
    // The frame goes to the window's own surface (full screen), not the screen.
    BITMAP* surface = nullptr;
    uint32_t colour32[256] = {};
    uint16_t colour16[256] = {};
};
CSHOWN_FRAME shown;

void drop_bitmap(BITMAP*& b) {
    if (b) destroy_bitmap(b);
    b = nullptr;
}

// What the display would be opened as now for a game-size display of w x h.
struct WANTED {
    bool scaled = false;
    bool fullscreen = false;
    int scale = 1;
    int width = 0, height = 0;
};

// The K asked for, lowered to the largest whose window fits a known desktop.
int window_scale(int w, int h, int desktop_w, int desktop_h) {
    if (display_choice.scale_request == 0) return choose_display_scale(desktop_w, desktop_h, w, h);
    if (desktop_w <= 0 || desktop_h <= 0) return display_choice.scale_request;
    return std::min(display_choice.scale_request, fullscreen_scale(desktop_w, desktop_h, w, h));
}

// The window is always opened at its windowed size; full screen follows as a
// change of that window. With the display keys on, even K = 1 is presented
// here, so that full screen can enlarge the picture later.
WANTED wanted_display(int w, int h, int desktop_w, int desktop_h) {
    WANTED d;
    if (w <= 0 || h <= 0) return d;
    d.scale = window_scale(w, h, desktop_w, desktop_h);
    d.scaled = d.scale > 1 || display_choice.keys_enabled || display_choice.fullscreen_request;
    d.width = w * d.scale;
    d.height = h * d.scale;
    return d;
}

// The library's pixel formats as they were before any scaled display: after a
// true-colour display the library's 8-bit window would convert its palette
// with the true-colour display's format and show red and blue swapped.
// The library's globals, saved once for the whole run: never reset.
struct CSTART_FORMATS {
    bool saved = false;
    int shifts[13] = {};
};
CSTART_FORMATS start_formats;

int* const FORMAT_SHIFTS[13] = {&_rgb_r_shift_15, &_rgb_g_shift_15, &_rgb_b_shift_15, &_rgb_r_shift_16,
                                &_rgb_g_shift_16, &_rgb_b_shift_16, &_rgb_r_shift_24, &_rgb_g_shift_24,
                                &_rgb_b_shift_24, &_rgb_r_shift_32, &_rgb_g_shift_32, &_rgb_b_shift_32,
                                &_rgb_a_shift_32};

void save_start_formats() {
    if (start_formats.saved) return;
    for (int i = 0; i < 13; ++i) start_formats.shifts[i] = *FORMAT_SHIFTS[i];
    start_formats.saved = true;
}

void restore_start_formats() {
    if (!start_formats.saved) return;
    for (int i = 0; i < 13; ++i) *FORMAT_SHIFTS[i] = start_formats.shifts[i];
}

void drop_shown_frame() {
    drop_bitmap(shown.frame);
    drop_bitmap(shown.expand_buffer);
    shown = CSHOWN_FRAME{};
}

bool writes_screen_directly() {
    return _xwin_update_screen && gfx_driver && gfx_driver->id == GFX_XWINDOWS && is_linear_bitmap(screen);
}

void rebuild_colours(const PALETTE pal) {
    int depth = bitmap_color_depth(screen);
    for (int i = 0; i < 256; ++i) {
        // The library's own 6-to-8-bit scale, so colours match an unscaled window.
        int r = _rgb_scale_6[pal[i].r & 63], g = _rgb_scale_6[pal[i].g & 63], b = _rgb_scale_6[pal[i].b & 63];
        shown.colour32[i] = uint32_t(makecol_depth(32, r, g, b));
        shown.colour16[i] = uint16_t(makecol_depth(depth == 15 ? 15 : 16, r, g, b));
    }
}

// Rows y0..y1, columns x0..x1 of an 8-bit frame into `target` as K x K squares.
template <typename PIXEL>
void expand_band(const BITMAP* src, BITMAP* target, const PIXEL* colours, const BAND& b) {
    int k = display.scale;
    size_t bytes = size_t(b.x1 - b.x0 + 1) * size_t(k) * sizeof(PIXEL);
    for (int y = b.y0; y <= b.y1; ++y) {
        const uint8_t* s = src->line[y];
        int ty = display.origin_y + y * k;
        PIXEL* first = reinterpret_cast<PIXEL*>(target->line[ty]) + display.origin_x + b.x0 * k;
        PIXEL* d = first;
        for (int x = b.x0; x <= b.x1; ++x) {
            PIXEL v = colours[s[x]];
            for (int j = 0; j < k; ++j) *d++ = v;
        }
        for (int r = 1; r < k; ++r)
            std::memcpy(reinterpret_cast<PIXEL*>(target->line[ty + r]) + display.origin_x + b.x0 * k, first, bytes);
    }
}

// Expands the bands from `src` and has them shown.
void show_bands(const BITMAP* src, const BAND* bands, int count) {
    if (count == 0) return;
    bool own = shown.surface != nullptr;
    bool direct = !own && writes_screen_directly();
    BITMAP* target = own ? shown.surface : direct ? screen : shown.expand_buffer;
    if (!target) return;
    int depth = bitmap_color_depth(target);
    if (direct) acquire_screen();
    for (int i = 0; i < count; ++i) {
        if (depth == 32)
            expand_band<uint32_t>(src, target, shown.colour32, bands[i]);
        else
            expand_band<uint16_t>(src, target, shown.colour16, bands[i]);
    }
    if (direct) release_screen();
    int k = display.scale;
    for (int i = 0; i < count; ++i) {
        const BAND& b = bands[i];
        int x = display.origin_x + b.x0 * k, y = display.origin_y + b.y0 * k;
        int w = (b.x1 - b.x0 + 1) * k, h = (b.y1 - b.y0 + 1) * k;
        if (own)
            show_window_surface(x, y, w, h);
        else if (direct)
            _xwin_update_screen(x, y, w, h);
        else
            blit(shown.expand_buffer, screen, x, y, x, y, w, h);
    }
}

// Whether this display can take the expanded 8-bit frame: 15, 16 or 32 bits.
bool expands(BITMAP* back) {
    if (!screen || !back || bitmap_color_depth(back) != 8) return false;
    int depth = bitmap_color_depth(screen);
    return depth == 15 || depth == 16 || depth == 32;
}

// Lays the picture out for the window's size now: the library's screen while
// the window has the screen's size, else the window's own surface with the
// largest K that fits, centred. A manager that sizes the window late is
// followed at the next frame.
void follow_window_size(BITMAP* back) {
    int w = SCREEN_W, h = SCREEN_H;
    bool known = window_size(w, h);
    bool larger = known && (w != SCREEN_W || h != SCREEN_H) && w >= back->w && h >= back->h;
    BITMAP* surface = larger && expands(back) ? use_window_surface(w, h, bitmap_color_depth(screen)) : nullptr;
    if (!surface) w = SCREEN_W, h = SCREEN_H;
    if (surface == shown.surface && display.width == w && display.height == h) return;
    if (!surface && shown.surface) drop_window_surface(SCREEN_W, SCREEN_H);
    shown.surface = surface;
    display.width = w;
    display.height = h;
    display.scale = surface ? fullscreen_scale(w, h, back->w, back->h) : opened.scale;
    display.origin_x = (w - back->w * display.scale) / 2;
    display.origin_y = (h - back->h * display.scale) / 2;
    shown.redraw_all = true;
}

bool prepare_expanding(BITMAP* back) {
    if (!shown.frame || shown.frame->w != back->w || shown.frame->h != back->h) {
        drop_bitmap(shown.frame);
        shown.frame = create_bitmap_ex(8, back->w, back->h);
        shown.redraw_all = true;
    }
    if (!shown.surface && !writes_screen_directly() && !shown.expand_buffer) {
        shown.expand_buffer = create_bitmap_ex(bitmap_color_depth(screen), SCREEN_W, SCREEN_H);
        if (shown.expand_buffer) clear_bitmap(shown.expand_buffer);
        shown.redraw_all = true;
    }
    return shown.frame && (shown.surface || writes_screen_directly() || shown.expand_buffer);
}

// Shows the whole last frame again, with the palette in force now.
void show_again() {
    if (!shown.frame || !screen) return;
    get_palette(shown.palette);
    rebuild_colours(shown.palette);
    BAND all{0, 0, shown.frame->w - 1, shown.frame->h - 1};
    show_bands(shown.frame, &all, 1);
}

}  // namespace

void forget_scaled_display() {
    drop_shown_frame();
    drop_window_surface(0, 0);
    display = CDISPLAY{};
    opened = COPENED_DISPLAY{};
}

// ---------------------------------------------------------------------------

int choose_display_scale(int desktop_w, int desktop_h, int game_w, int game_h) {
    if (desktop_w <= 0 || desktop_h <= 0 || game_w <= 0 || game_h <= 0) return 1;
    // Room for a title bar and a panel: 5 % of the width, 10 % of the height.
    int64_t by_width = int64_t(desktop_w) * 19 / (int64_t(game_w) * 20);
    int64_t by_height = int64_t(desktop_h) * 9 / (int64_t(game_h) * 10);
    int64_t k = std::min(by_width, by_height);
    return int(std::clamp<int64_t>(k, 1, MAX_DISPLAY_SCALE));
}

int fullscreen_scale(int desktop_w, int desktop_h, int game_w, int game_h) {
    if (desktop_w <= 0 || desktop_h <= 0 || game_w <= 0 || game_h <= 0) return 1;
    int64_t k = std::min(int64_t(desktop_w) / game_w, int64_t(desktop_h) / game_h);
    return int(std::clamp<int64_t>(k, 1, MAX_DISPLAY_SCALE));
}

int get_display_scale() { return video_system.headless ? 0 : display.scaled ? display.scale : 1; }

void set_display_scale(int k) {
    if (k >= 0 && k <= MAX_DISPLAY_SCALE) display_choice.scale_request = k;
}

int open_scaled_display(int w, int h, int desktop_w, int desktop_h, int desktop_depth) {
    forget_scaled_display();
    save_start_formats();
    WANTED d = wanted_display(w, h, desktop_w, desktop_h);
    if (!d.scaled) {
        restore_start_formats();
        return -1;
    }
    // An 8-bit frame is expanded here to the desktop's own depth.
    int depth = video_state.requested_depth;
    if (depth == 8 && (desktop_depth == 15 || desktop_depth == 16 || desktop_depth == 32)) depth = desktop_depth;
    if (depth == 8 && desktop_depth == 24) depth = 32;
    set_color_depth(depth);
    // Always a window: the library's full-screen driver would change the
    // display's video mode, and full screen is asked of the manager later.
    int failed = set_gfx_mode(GFX_AUTODETECT_WINDOWED, d.width, d.height, 0, 0);
    set_display_switch_mode(SWITCH_BACKGROUND);
    install_focus_callbacks();
    // Bitmaps made from now on are the game's depth, not the display's.
    set_color_depth(video_state.requested_depth);
    if (failed) return failed;
    display = CDISPLAY{1, 0, d.scale, (SCREEN_W - w * d.scale) / 2, (SCREEN_H - h * d.scale) / 2, SCREEN_W, SCREEN_H};
    opened = COPENED_DISPLAY{w, h, d.scale, false};
    return 0;
}

bool display_monitor(int& w, int& h) {
    SCREEN_AREA m, win;
    int px = 0, py = 0;
    bool found = window_area(win) ? monitor_at(win.x + win.w / 2, win.y + win.h / 2, m)
                                  : pointer_position(px, py) && monitor_at(px, py, m);
    if (found && m.w > 0 && m.h > 0) {
        w = m.w;
        h = m.h;
        return true;
    }
    return get_desktop_resolution(&w, &h) == 0;
}

bool display_in_force(int w, int h) {
    if (!gfx_driver) return false;
    int desktop_w = 0, desktop_h = 0;
    bool desktop_known = display_monitor(desktop_w, desktop_h);
    WANTED d = desktop_known ? wanted_display(w, h, desktop_w, desktop_h) : WANTED{};
    if (!display.scaled) return !d.scaled && SCREEN_W == w && SCREEN_H == h;
    return d.scaled && opened.w == w && opened.h == h && opened.scale == d.scale;
}

void present_scaled(BITMAP* back) {
    if (!screen || !back) return;
    follow_window_size(back);
    if (!expands(back)) {
        stretch_blit(back, screen, 0, 0, back->w, back->h, display.origin_x, display.origin_y,
                     back->w * display.scale, back->h * display.scale);
        return;
    }
    if (!prepare_expanding(back)) return;
    PALETTE now;
    get_palette(now);
    if (shown.redraw_all || std::memcmp(now, shown.palette, sizeof now) != 0) {
        std::memcpy(shown.palette, now, sizeof now);
        rebuild_colours(now);
        shown.redraw_all = true;
    }
    static BAND bands[1024];
    int count = find_changed_bands(shown.frame, back, shown.redraw_all, bands, int(sizeof bands / sizeof bands[0]));
    shown.redraw_all = false;
    show_bands(shown.frame, bands, count);
}

int find_changed_bands(BITMAP* shown, const BITMAP* frame, bool all, BAND* bands, int capacity) {
    int count = 0;
    bool open = false;
    int w = frame->w;
    for (int y = 0; y < frame->h; ++y) {
        uint8_t* was = shown->line[y];
        const uint8_t* is = frame->line[y];
        int x0 = 0, x1 = w - 1;
        if (!all) {
            if (std::memcmp(was, is, size_t(w)) == 0) {
                open = false;
                continue;
            }
            while (was[x0] == is[x0]) ++x0;
            while (was[x1] == is[x1]) --x1;
        }
        std::memcpy(was + x0, is + x0, size_t(x1 - x0 + 1));
        if (open) {
            BAND& b = bands[count - 1];
            b.y1 = y;
            b.x0 = std::min(b.x0, x0);
            b.x1 = std::max(b.x1, x1);
        } else if (count < capacity) {
            bands[count++] = BAND{x0, y, x1, y};
            open = true;
        } else {
            // Out of room: the last run takes every row to here, whole.
            bands[count - 1].y1 = y;
            bands[count - 1].x0 = 0;
            bands[count - 1].x1 = w - 1;
        }
    }
    return count;
}

bool fade_scaled(const RGB* from, const RGB* to, int speed) {
    if (!display.scaled || !screen || !expands(screen_buffers.back_buffer)) return false;
    if (!shown.frame) return false;
    // The library's pace: `speed` 128ths of the way per retrace, 70 a second.
    speed = std::clamp(speed, 1, 64);
    PALETTE step;
    auto start = std::chrono::steady_clock::now();
    int last = -1;
    for (;;) {
        auto ms = std::chrono::duration_cast<std::chrono::milliseconds>(std::chrono::steady_clock::now() - start);
        int c = int(ms.count() * 70 / 1000) * speed / 2;
        if (c >= 64) break;
        if (c != last) {
            fade_interpolate(from, to, step, c, 0, 255);
            set_palette(step);
            show_again();
            last = c;
        }
        rest(2);
    }
    set_palette(to);
    show_again();
    return true;
}

void display_to_game(int& x, int& y) {
    if (!display.scaled) return;
    x = (x - display.origin_x) / display.scale;
    y = (y - display.origin_y) / display.scale;
}

void game_to_display(int& x, int& y) {
    if (!display.scaled) return;
    x = display.origin_x + x * display.scale;
    y = display.origin_y + y * display.scale;
}

void drop_scaled_frames() { drop_shown_frame(); }
