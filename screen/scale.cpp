// Scaled presenting: the game's frame stays game_width x game_height in the
// back buffer, while the display is K times larger (or, in full screen, the
// desktop's size with the picture centred on black). Each frame is enlarged
// with whole-pixel squares.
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
#include "screen/screen_testing.h"

// The X11 driver's screen is a plain buffer that this call sends to the
// server; with it, rows are written straight into the screen. Weak, so other
// builds of the library fall back to blitting.
extern "C" void _xwin_update_screen(int x, int y, int w, int h) __attribute__((weak));

int display_scale_request = 1;
uint8_t fullscreen_request = 0;
int display_scale = 1;
int display_origin_x = 0, display_origin_y = 0;
uint8_t scaled_display = 0;
uint8_t fullscreen_active = 0;
int last_display_mode = -1;

namespace {

// The configuration the scaled display was opened with.
int opened_w = 0, opened_h = 0, opened_scale = 0;
bool opened_fullscreen = false;

// The frame last shown (game depth, game size), to find the rows that changed
// and to show again with another palette during fades.
BITMAP* shown_frame = nullptr;
// Display-size staging bitmap for drivers whose screen is not written directly.
BITMAP* expand_buffer = nullptr;
PALETTE shown_palette;
bool redraw_all = true;
uint32_t colour32[256];
uint16_t colour16[256];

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
    if (display_scale_request == 0) return choose_display_scale(desktop_w, desktop_h, w, h);
    if (desktop_w <= 0 || desktop_h <= 0) return display_scale_request;
    return std::min(display_scale_request, fullscreen_scale(desktop_w, desktop_h, w, h));
}

WANTED wanted_display(int w, int h, int desktop_w, int desktop_h) {
    WANTED d;
    if (w <= 0 || h <= 0) return d;
    if (fullscreen_request && desktop_w >= w && desktop_h >= h) {
        d.scaled = d.fullscreen = true;
        d.scale = fullscreen_scale(desktop_w, desktop_h, w, h);
        d.width = desktop_w;
        d.height = desktop_h;
        return d;
    }
    d.scale = window_scale(w, h, desktop_w, desktop_h);
    d.scaled = d.scale > 1;
    d.width = w * d.scale;
    d.height = h * d.scale;
    return d;
}

// The library's pixel formats as they were before any scaled display: after a
// true-colour display the library's 8-bit window would convert its palette
// with the true-colour display's format and show red and blue swapped.
struct PIXEL_FORMATS {
    int shifts[13];
};
bool formats_saved = false;
PIXEL_FORMATS start_formats;

int* const FORMAT_SHIFTS[13] = {&_rgb_r_shift_15, &_rgb_g_shift_15, &_rgb_b_shift_15, &_rgb_r_shift_16,
                                &_rgb_g_shift_16, &_rgb_b_shift_16, &_rgb_r_shift_24, &_rgb_g_shift_24,
                                &_rgb_b_shift_24, &_rgb_r_shift_32, &_rgb_g_shift_32, &_rgb_b_shift_32,
                                &_rgb_a_shift_32};

void save_start_formats() {
    if (formats_saved) return;
    for (int i = 0; i < 13; ++i) start_formats.shifts[i] = *FORMAT_SHIFTS[i];
    formats_saved = true;
}

void restore_start_formats() {
    if (!formats_saved) return;
    for (int i = 0; i < 13; ++i) *FORMAT_SHIFTS[i] = start_formats.shifts[i];
}

void forget_scaled_display() {
    scaled_display = 0;
    fullscreen_active = 0;
    display_scale = 1;
    display_origin_x = display_origin_y = 0;
    opened_w = opened_h = opened_scale = 0;
    opened_fullscreen = false;
    drop_bitmap(shown_frame);
    drop_bitmap(expand_buffer);
    redraw_all = true;
}

bool writes_screen_directly() {
    return _xwin_update_screen && gfx_driver && gfx_driver->id == GFX_XWINDOWS && is_linear_bitmap(screen);
}

void rebuild_colours(const PALETTE pal) {
    int depth = bitmap_color_depth(screen);
    for (int i = 0; i < 256; ++i) {
        // The library's own 6-to-8-bit scale, so colours match an unscaled window.
        int r = _rgb_scale_6[pal[i].r & 63], g = _rgb_scale_6[pal[i].g & 63], b = _rgb_scale_6[pal[i].b & 63];
        colour32[i] = uint32_t(makecol_depth(32, r, g, b));
        colour16[i] = uint16_t(makecol_depth(depth == 15 ? 15 : 16, r, g, b));
    }
}

// Rows y0..y1, columns x0..x1 of an 8-bit frame into `target` as K x K squares.
template <typename PIXEL>
void expand_band(const BITMAP* src, BITMAP* target, const PIXEL* colours, const BAND& b) {
    int k = display_scale;
    size_t bytes = size_t(b.x1 - b.x0 + 1) * size_t(k) * sizeof(PIXEL);
    for (int y = b.y0; y <= b.y1; ++y) {
        const uint8_t* s = src->line[y];
        int ty = display_origin_y + y * k;
        PIXEL* first = reinterpret_cast<PIXEL*>(target->line[ty]) + display_origin_x + b.x0 * k;
        PIXEL* d = first;
        for (int x = b.x0; x <= b.x1; ++x) {
            PIXEL v = colours[s[x]];
            for (int j = 0; j < k; ++j) *d++ = v;
        }
        for (int r = 1; r < k; ++r)
            std::memcpy(reinterpret_cast<PIXEL*>(target->line[ty + r]) + display_origin_x + b.x0 * k, first, bytes);
    }
}

// Expands the bands from `src` and has them shown.
void show_bands(const BITMAP* src, const BAND* bands, int count) {
    if (count == 0) return;
    bool direct = writes_screen_directly();
    BITMAP* target = direct ? screen : expand_buffer;
    if (!target) return;
    int depth = bitmap_color_depth(target);
    if (direct) acquire_screen();
    for (int i = 0; i < count; ++i) {
        if (depth == 32)
            expand_band<uint32_t>(src, target, colour32, bands[i]);
        else
            expand_band<uint16_t>(src, target, colour16, bands[i]);
    }
    if (direct) release_screen();
    int k = display_scale;
    for (int i = 0; i < count; ++i) {
        const BAND& b = bands[i];
        int x = display_origin_x + b.x0 * k, y = display_origin_y + b.y0 * k;
        int w = (b.x1 - b.x0 + 1) * k, h = (b.y1 - b.y0 + 1) * k;
        if (direct)
            _xwin_update_screen(x, y, w, h);
        else
            blit(expand_buffer, screen, x, y, x, y, w, h);
    }
}

// Whether this display can take the expanded 8-bit frame: 15, 16 or 32 bits.
bool expands(BITMAP* back) {
    if (!screen || !back || bitmap_color_depth(back) != 8) return false;
    int depth = bitmap_color_depth(screen);
    return depth == 15 || depth == 16 || depth == 32;
}

bool prepare_expanding(BITMAP* back) {
    if (!shown_frame || shown_frame->w != back->w || shown_frame->h != back->h) {
        drop_bitmap(shown_frame);
        shown_frame = create_bitmap_ex(8, back->w, back->h);
        redraw_all = true;
    }
    if (!writes_screen_directly() && !expand_buffer) {
        expand_buffer = create_bitmap_ex(bitmap_color_depth(screen), SCREEN_W, SCREEN_H);
        if (expand_buffer) clear_bitmap(expand_buffer);
        redraw_all = true;
    }
    return shown_frame && (writes_screen_directly() || expand_buffer);
}

// Shows the whole last frame again, with the palette in force now.
void show_again() {
    if (!shown_frame || !screen) return;
    get_palette(shown_palette);
    rebuild_colours(shown_palette);
    BAND all{0, 0, shown_frame->w - 1, shown_frame->h - 1};
    show_bands(shown_frame, &all, 1);
}

}  // namespace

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

int get_display_scale() { return scaled_display ? display_scale : 1; }

void set_display_scale(int k) {
    if (k >= 0 && k <= MAX_DISPLAY_SCALE) display_scale_request = k;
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
    int depth = requested_depth;
    if (depth == 8 && (desktop_depth == 15 || desktop_depth == 16 || desktop_depth == 32)) depth = desktop_depth;
    if (depth == 8 && desktop_depth == 24) depth = 32;
    set_color_depth(depth);
    // Full screen is a window of the desktop's size: the library's full-screen
    // driver would change the display's video mode.
    int failed = set_gfx_mode(GFX_AUTODETECT_WINDOWED, d.width, d.height, 0, 0);
    if (failed && d.fullscreen) {
        d = WANTED{};
        d.scale = window_scale(w, h, desktop_w, desktop_h);
        d.scaled = d.scale > 1;
        d.width = w * d.scale;
        d.height = h * d.scale;
        failed = d.scaled ? set_gfx_mode(GFX_AUTODETECT_WINDOWED, d.width, d.height, 0, 0) : -1;
    }
    set_display_switch_mode(SWITCH_BACKGROUND);
    install_focus_callbacks();
    // Bitmaps made from now on are the game's depth, not the display's.
    set_color_depth(requested_depth);
    if (failed) return failed;
    scaled_display = 1;
    fullscreen_active = d.fullscreen;
    display_scale = d.scale;
    display_origin_x = (SCREEN_W - w * d.scale) / 2;
    display_origin_y = (SCREEN_H - h * d.scale) / 2;
    opened_w = w;
    opened_h = h;
    opened_scale = d.scale;
    opened_fullscreen = d.fullscreen;
    if (fullscreen_active) ask_window_manager_for_fullscreen(true);
    return 0;
}

bool display_in_force(int w, int h) {
    if (!gfx_driver) return false;
    int desktop_w = 0, desktop_h = 0;
    bool desktop_known = get_desktop_resolution(&desktop_w, &desktop_h) == 0;
    WANTED d = desktop_known ? wanted_display(w, h, desktop_w, desktop_h) : WANTED{};
    if (!scaled_display) return !d.scaled && SCREEN_W == w && SCREEN_H == h;
    return d.scaled && opened_w == w && opened_h == h && opened_scale == d.scale && opened_fullscreen == d.fullscreen;
}

void present_scaled(BITMAP* back) {
    if (!screen || !back) return;
    if (!expands(back)) {
        stretch_blit(back, screen, 0, 0, back->w, back->h, display_origin_x, display_origin_y,
                     back->w * display_scale, back->h * display_scale);
        return;
    }
    if (!prepare_expanding(back)) return;
    PALETTE now;
    get_palette(now);
    if (redraw_all || std::memcmp(now, shown_palette, sizeof now) != 0) {
        std::memcpy(shown_palette, now, sizeof now);
        rebuild_colours(now);
        redraw_all = true;
    }
    static BAND bands[1024];
    int count = find_changed_bands(shown_frame, back, redraw_all, bands, int(sizeof bands / sizeof bands[0]));
    redraw_all = false;
    show_bands(shown_frame, bands, count);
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
    if (!scaled_display || !screen || !expands(back_buffer)) return false;
    if (!shown_frame) return false;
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
    if (!scaled_display) return;
    x = (x - display_origin_x) / display_scale;
    y = (y - display_origin_y) / display_scale;
}

void game_to_display(int& x, int& y) {
    if (!scaled_display) return;
    x = display_origin_x + x * display_scale;
    y = display_origin_y + y * display_scale;
}

void drop_scaled_frames() {
    drop_bitmap(shown_frame);
    drop_bitmap(expand_buffer);
    redraw_all = true;
}

void reset_scale_state() {
    forget_scaled_display();
    display_scale_request = 1;
    fullscreen_request = 0;
    last_display_mode = -1;
}
