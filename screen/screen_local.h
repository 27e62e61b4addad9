// Screen, palette and text, the runtime's own part: the mode in force and its
// buffers, presentation, the stored palette and translucency, and the text
// table the render pass draws.
#pragma once

#include <cstdint>
#include <vector>

#include "base/shared.h"
#include "screen/screen.h"

struct BITMAP;
struct RGB;

// ---------------------------------------------------------------------------
// Video modes and screen buffers: set by the last mode change, wiped by
// reset_screen_state.

struct CVIDEO_MODE {
    int32_t width, height;
};
extern const CVIDEO_MODE video_modes[VIDEO_MODE_COUNT];

// No request can ask for this depth or driver, so the first mode change never
// finds its configuration already in force.
constexpr int NO_MODE_YET = 3254;

// The mode asked for and the mode in force.
struct CVIDEO_STATE {
    int video_mode = 0;
    int requested_depth = 8;
    int requested_driver = DRIVER_WINDOWED;
    int game_width = 0, game_height = 0;
    int current_depth = NO_MODE_YET, current_driver = NO_MODE_YET;
    uint8_t video_ready = 0;
    int mask_colour = 0;
    uint8_t bgr16 = 0;
    int page_bytes = 0;
    int vram_committed = 0;
};
extern CVIDEO_STATE video_state;

typedef void (*PRESENT_HOOK)(BITMAP* back);

// The screen's buffers and how the back buffer is shown. The screen-size
// scratch bitmaps of the render pass (effect_buffer) and of the collision
// queries are made on demand by their users and released here with the other
// screen buffers at every mode change.
struct CSCREEN_BUFFERS {
    BITMAP* back_buffer = nullptr;
    BITMAP* background_buffer = nullptr;
    BITMAP* flip_pages[2] = {nullptr, nullptr};
    uint8_t page_flipping = 0;
    int present_x = 0, present_y = 0;
    PRESENT_HOOK present_hook = nullptr;
    BITMAP* effect_buffer = nullptr;
    BITMAP* probe_bitmap = nullptr;
    BITMAP* collision_bitmap_a = nullptr;
    BITMAP* collision_bitmap_b = nullptr;
};
extern CSCREEN_BUFFERS screen_buffers;

// Rows of the back buffer and the background that writers touched (damage.cpp).
// Every writer to either buffer marks the rows [top, bottom] it may touch;
// marking too many only costs time. Marks for any other bitmap are ignored.
void damage_rows(const BITMAP* target, int64_t top, int64_t bottom);
// Nothing known: the next frame restores, and the hash reads, every row.
void damage_everything();
// The frame's first step: the back buffer becomes the background again,
// copying only rows drawn last frame or changed on the background since.
void restore_back_buffer();
// The back buffer's rows changed since the last call (one flag a row), or
// null when any may have; valid until the next call.
const uint8_t* take_changed_rows();
// False: every frame restores and the hash reads every row, as a check.
extern bool damage_tracking;

struct CREGION {
    int32_t x1, y1, x2, y2;
};
extern CREGION regions[REGION_COUNT];

void mode_size(int& index, int& width, int& height);
int get_bgr16();
BITMAP* create_page_bitmap(int width, int height);
BITMAP* create_offscreen_bitmap(int width, int height);
bool ensure_background();
bool create_screen_buffers();
// Destroys the screen buffers and the scratch bitmaps.
void destroy_screen_buffers();
void set_present_offset(int x, int y);
void present_frame();
// Clips a bitmap to region n (0..32), or to the whole bitmap for any other n.
void clip_to_region(BITMAP* target, int n);

// The video system for the whole run, kept by resets: a test chooses
// headless video once, and a serial that went back could match one the
// sprite cache remembers.
struct CVIDEO_SYSTEM {
    // Without a display (tests, benchmarks) modes open on memory bitmaps only:
    // nothing is shown, fades are instant and presenting does nothing.
    uint8_t headless = 0;
    // Counts the times the screen's buffers went (mode changes, shutdown): what
    // was made for them, the sprite cache's pictures, must go too.
    uint32_t serial = 0;
};
extern CVIDEO_SYSTEM video_system;

// ---------------------------------------------------------------------------
// Palette: the stored palette lives for the run; a mode change keeps it.

constexpr int PALETTE_SIZE = 256;

struct CPALETTE_ENTRY {
    uint8_t r, g, b, filler;
};
extern CPALETTE_ENTRY game_palette[PALETTE_SIZE];
// The lock and the translucency over the stored palette.
struct CPALETTE_STATE {
    uint8_t palette_locked = 0;
    uint8_t palette_loaded = 0;
    uint8_t trans_table_dirty = 1;
    uint8_t trans_level = 127;
};
extern CPALETTE_STATE palette_state;

int load_palette_file(const char* path);
int set_palette_from_rgb3(const uint8_t* data);
int set_palette_from_rgb4(const uint8_t* data);
// The stored palette as the library's colours.
RGB* stored_palette();
void rebuild_trans_table();
// The library's translucency table for a palette and a level on all three
// channels, byte for byte, made faster.
void fill_trans_table(COLOR_MAP* table, const RGB* pal, int level);
// The library font's colour as a colour of the mode, from set_text_colour's
// components; recomputed after a mode or palette change.
extern int text_colour;
void refresh_text_colour();

// ---------------------------------------------------------------------------
// Scaled and full-screen display: state of the display in force

// What the program asked of the display, and the mode a switch opens again:
// kept across mode changes, wiped by reset_scale_state.
struct CDISPLAY_CHOICE {
    int scale_request = 1;  // 0 chooses K from the desktop, 1..8 fixes it
    uint8_t fullscreen_request = 0;
    uint8_t keys_enabled = 0;
    int last_mode = -1;  // display mode of the last successful set_video_mode
};
extern CDISPLAY_CHOICE display_choice;

// The display in force: forgotten whenever a display is opened.
struct CDISPLAY {
    uint8_t scaled = 0;  // scaled or full screen
    uint8_t fullscreen = 0;
    int scale = 1;                   // K
    int origin_x = 0, origin_y = 0;  // where the enlarged picture starts on it
    // The window's size the picture is laid out for: the library's screen,
    // or (full screen) the window's own surface.
    int width = 0, height = 0;
};
extern CDISPLAY display;

// The largest K for which K times the game, plus room for a title bar and a
// panel (10 % of the desktop's height, 5 % of its width), fits the desktop;
// 1..MAX_DISPLAY_SCALE.
int choose_display_scale(int desktop_w, int desktop_h, int game_w, int game_h);
// The largest K for which K times the game fits the whole desktop; at least 1.
int fullscreen_scale(int desktop_w, int desktop_h, int game_w, int game_h);
void handle_display_keys();
// Mouse positions between display pixels and game pixels.
void display_to_game(int& x, int& y);
void game_to_display(int& x, int& y);

// The size of the monitor the display is for: the one holding the window's
// centre, or before there is a window the pointer's; else the whole desktop.
bool display_monitor(int& w, int& h);
// Full screen asked before the mode opened: on the pointer's monitor.
void enter_start_fullscreen();

// Used by the mode change and the presentation.
int open_scaled_display(int w, int h, int desktop_w, int desktop_h, int desktop_depth);
bool display_in_force(int w, int h);
void present_scaled(BITMAP* back);
// A run of rows of the frame and the columns shown again for it (game pixels,
// inclusive).
struct BAND {
    int x0, y0, x1, y1;
};
// The runs of rows where the 8-bit `frame` differs from `shown` (every row
// when `all`), each widened to the widest columns that changed in it; the
// changes are copied into `shown`. Past `capacity` runs the last one takes
// every further row, whole. The number of runs.
int find_changed_bands(BITMAP* shown, const BITMAP* frame, bool all, BAND* bands, int capacity);
bool fade_scaled(const RGB* from, const RGB* to, int speed);
void drop_scaled_frames();

// The program's window as this program dressed and placed it: kept across
// mode changes (the library may make its window again), wiped by
// reset_scale_state.
struct CWINDOW {
    // The _NET_WM_ICON property: width, height, then ARGB pixels, each a long.
    std::vector<unsigned long> icon_property;
    // Where the window was before going full screen, to come back there.
    bool place_known = false;
    int place_x = 0, place_y = 0;
};
extern CWINDOW window;

// A rectangle of the desktop in root pixels: a monitor, or a window's inside.
struct SCREEN_AREA {
    int x = 0, y = 0, w = 0, h = 0;
};

// The program's window on the desktop (the library's X11 windows); each does
// nothing without them.
// Asks a window manager that follows the freedesktop hints for full screen on
// or off, on `monitor`; without one, the window itself is moved and sized to
// the monitor, or back to `window_place`. True when a manager was asked.
bool ask_window_manager_for_fullscreen(bool on, const SCREEN_AREA& monitor, const SCREEN_AREA& window_place);
// The library asks managers for a window of exactly w x h; some keep to that
// even in full screen, so while full screen is asked it may grow.
void let_window_grow(bool grow, int w, int h);
// The monitor holding the point (or the nearest); false without a display.
bool monitor_at(int x, int y, SCREEN_AREA& out);
bool pointer_position(int& x, int& y);
// The inside of the managed window on the desktop; false without one.
bool window_area(SCREEN_AREA& out);
// From now on a lost display (the X connection broken, a window of ours
// destroyed) ends the program with one line on stderr and status 1, after
// the hook, called on whichever thread noticed it.
void watch_for_lost_display();
void set_display_loss_hook(void (*before_exit)());
// The managed window's size (one request, no translation).
bool window_size(int& w, int& h);

// The window's own picture of w x h pixels at `depth` (15, 16 or 32, the
// screen's), the drawing window stretched to it and exposures redrawn from
// it; made again only when the size changes. Null where it cannot be made.
BITMAP* use_window_surface(int w, int h, int depth);
// Sends a rectangle of the surface to the window.
void show_window_surface(int x, int y, int w, int h);
// Back to the library's screen of screen_w x screen_h (0: leave the drawing
// window's size alone, it is going).
void drop_window_surface(int screen_w, int screen_h);
// Waits (1.5 s at most) until the window is shown; false when it is not.
bool wait_until_window_shown();
// The inside's top left corner on the desktop; false while not shown.
bool get_window_position(int& x, int& y);
// Puts the inside's top left corner there, the manager's frame around it.
void move_window(int x, int y);
bool window_has_focus();
// Asks for the keyboard focus and waits (0.5 s at most) for it.
bool take_focus();
// The class hint, now and for every window the library makes again.
void set_window_class(const char* instance, const char* wm_class);
// Icons of `count` sizes, one square of ARGB pixels after the other.
void set_window_icon_pixels(const uint32_t* argb, const int* sizes, int count);
// Sets the window's process id, machine and icon (after every mode change).
void dress_window();

// The library font's colour as set_text_colour was given it, for the run.
struct CTEXT_RGB {
    uint8_t red = 255, green = 255, blue = 255;
};
extern CTEXT_RGB text_rgb;

// The display size of the memory-only mode in force (headless runs have no
// driver to ask); wiped by reset_screen_state.
struct CHEADLESS_DISPLAY {
    int w = 0, h = 0;
};
extern CHEADLESS_DISPLAY headless_display;

// Regions 1..32 back to their start: each clips to the largest mode.
void reset_regions();
// The scaled display closed and forgotten: the next mode opens it afresh.
void forget_scaled_display();
