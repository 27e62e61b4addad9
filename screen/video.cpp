// Video modes and screen buffers: the mode table, opening a mode with its
// fallbacks, the back and background buffers, presentation and the clipping
// regions.
#include <allegro.h>

#include <algorithm>
#include <climits>

#include "screen/screen_local.h"
#include "devices/devices_local.h"

// ---------------------------------------------------------------------------
// Video state: set by the last mode change, wiped by reset_screen_state.

const CVIDEO_MODE video_modes[VIDEO_MODE_COUNT] = {
    {320, 200}, {320, 240}, {320, 400}, {360, 240}, {360, 360}, {376, 282},
    {400, 300}, {640, 400}, {640, 480}, {800, 600}, {1024, 768},
};

CVIDEO_STATE video_state;
CSCREEN_BUFFERS screen_buffers;

CVIDEO_SYSTEM video_system;

CREGION regions[REGION_COUNT];

CHEADLESS_DISPLAY headless_display;

// Regions the program never defines clip to the largest mode.
void reset_regions() {
    const CVIDEO_MODE& largest = video_modes[VIDEO_MODE_COUNT - 1];
    for (CREGION& r : regions) r = CREGION{0, 0, largest.width, largest.height};
}

namespace {

// The display kinds are the library's driver ids.
static_assert(DRIVER_AUTODETECT == GFX_AUTODETECT && DRIVER_FULLSCREEN == GFX_AUTODETECT_FULLSCREEN &&
              DRIVER_WINDOWED == GFX_AUTODETECT_WINDOWED);

struct REGIONS_INIT {
    REGIONS_INIT() { reset_regions(); }
} regions_init;

int bytes_per_pixel(int depth) { return (depth + 1) / 8; }

void destroy_if_any(BITMAP*& b) {
    if (b) destroy_bitmap(b);
    b = nullptr;
}

// While pages flip, back_buffer may be the library's screen; the page we own
// is page B.
void destroy_back_buffer() {
    BITMAP* own = screen_buffers.flip_pages[1] ? screen_buffers.flip_pages[1] : screen_buffers.back_buffer;
    if (own && own != screen) destroy_bitmap(own);
    screen_buffers.back_buffer = nullptr;
    screen_buffers.flip_pages[0] = screen_buffers.flip_pages[1] = nullptr;
}

int open_display(int kind, int width, int height) {
    int result = set_gfx_mode(kind, width, height, 0, 0);
    set_display_switch_mode(SWITCH_BACKGROUND);
    install_focus_callbacks();
    return result;
}

bool mode_in_force(int display_w, int display_h) {
    if (!screen_buffers.back_buffer) return false;
    bool display_same = gfx_driver ? display_in_force(display_w, display_h)
                                   : (headless_display.w == display_w && headless_display.h == display_h);
    return display_same && screen_buffers.back_buffer->w == video_state.game_width &&
           screen_buffers.back_buffer->h == video_state.game_height &&
           video_state.requested_depth == bitmap_color_depth(screen_buffers.back_buffer) &&
           video_state.requested_driver == video_state.current_driver;
}

// Windowed modes cannot be deeper than the desktop.
void limit_windowed_depth(int desktop_depth) {
    if (video_state.requested_driver != DRIVER_WINDOWED) return;
    if (video_state.requested_depth == 32 && desktop_depth < 32) video_state.requested_depth = 24;
    if (video_state.requested_depth == 24 && desktop_depth < 24) video_state.requested_depth = 16;
}

// Tries the display at the requested depth, then the fallback chain; the
// depth and driver that were tried last stay requested. 0 on success.
int open_with_fallbacks(int display_w, int display_h, int desktop_depth) {
    set_color_depth(video_state.requested_depth);
    int failed = open_display(video_state.requested_driver, display_w, display_h);
    auto retry_depth = [&](int from, int to) {
        if (!failed || video_state.requested_depth != from) return;
        video_state.requested_depth = to;
        set_color_depth(to);
        failed = open_display(video_state.requested_driver, display_w, display_h);
    };
    retry_depth(32, 24);
    retry_depth(24, desktop_depth > 24 ? 32 : 16);
    retry_depth(16, 15);
    if (failed && video_state.requested_driver == DRIVER_FULLSCREEN) {
        video_state.requested_driver = DRIVER_WINDOWED;
        failed = open_display(video_state.requested_driver, display_w, display_h);
    }
    return failed;
}

// Opens the display through the library, with every fallback. 0 on success.
int open_real_display(int display_w, int display_h) {
    // The window is sized for one monitor, not the whole (perhaps multi-monitor) root.
    int desktop_w = 0, desktop_h = 0;
    bool desktop_known = display_monitor(desktop_w, desktop_h);
    if (open_scaled_display(display_w, display_h, desktop_known ? desktop_w : 0, desktop_known ? desktop_h : 0,
                            desktop_color_depth()) == 0)
        return 0;
    if (!desktop_known || (display_w >= desktop_w && display_h >= desktop_h))
        video_state.requested_driver = DRIVER_FULLSCREEN;
    int desktop_depth = desktop_color_depth();
    limit_windowed_depth(desktop_depth);
    return open_with_fallbacks(display_w, display_h, desktop_depth);
}

// Without a display a mode is only its memory bitmaps.
int open_headless_display(int display_w, int display_h) {
    set_color_depth(video_state.requested_depth);
    headless_display = CHEADLESS_DISPLAY{display_w, display_h};
    return 0;
}

void choose_flip_pages() {
    screen_buffers.flip_pages[0] = screen_buffers.flip_pages[1] = nullptr;
    if (!screen || !screen_buffers.back_buffer || !is_video_bitmap(screen_buffers.back_buffer)) return;
    if (screen_buffers.back_buffer->w != screen->w || screen_buffers.back_buffer->h != screen->h) return;
    screen_buffers.flip_pages[0] = screen;
    screen_buffers.flip_pages[1] = screen_buffers.back_buffer;
}

bool vram_has_room() {
    if (!gfx_driver) return false;
    return unsigned(video_state.page_bytes + video_state.vram_committed) < unsigned(gfx_driver->vid_mem);
}

}  // namespace

// ---------------------------------------------------------------------------
// Mode requests

int set_colour_depth(int bits) {
    video_state.requested_depth = (bits == 15 || bits == 16 || bits == 24 || bits == 32) ? bits : 8;
    return video_state.requested_depth;
}

void set_display_driver(int kind) { video_state.requested_driver = kind; }

void mode_size(int& index, int& width, int& height) {
    if (unsigned(index) >= unsigned(VIDEO_MODE_COUNT)) index = MODE_320X200;
    width = video_modes[index].width;
    height = video_modes[index].height;
}

int get_video_mode() { return video_state.video_mode; }
int get_colour_depth() { return video_state.current_depth; }
int get_display_driver() { return video_state.current_driver; }
int get_bgr16() { return video_state.bgr16; }

// Opens a mode; 1 on success, 0 on failure or when it is already in force.
int set_video_mode(int display_mode, int game_mode) {
    video_state.video_mode = game_mode;
    mode_size(video_state.video_mode, video_state.game_width, video_state.game_height);
    int display_w = 0, display_h = 0;
    mode_size(display_mode, display_w, display_h);
    if (mode_in_force(display_w, display_h)) return 0;

    // Opening a mode resets the hardware palette; keep the loaded one.
    RGB* stored = reinterpret_cast<RGB*>(game_palette);
    if (palette_state.palette_loaded) get_palette(stored);
    destroy_screen_buffers();

    int failed =
        video_system.headless ? open_headless_display(display_w, display_h) : open_real_display(display_w, display_h);
    if (failed) {
        video_state.video_ready = 0;
        return 0;
    }
    // The library may make its window again; the desktop's hints go with it.
    if (!video_system.headless) dress_window();
    set_color_conversion(COLORCONV_TOTAL);
    int bpp = bytes_per_pixel(video_state.requested_depth);
    video_state.page_bytes = video_state.game_width * video_state.game_height * bpp;
    video_state.vram_committed = display_w * display_h * bpp;
    // A scaled display is no place for game-size pages.
    if (display.scaled && gfx_driver) video_state.vram_committed = int(gfx_driver->vid_mem);
    if (!create_screen_buffers()) {
        video_state.video_ready = 0;
        return 0;
    }
    if (palette_state.palette_loaded) set_palette(stored);

    video_state.video_ready = 1;
    video_state.current_depth = video_state.requested_depth;
    video_state.current_driver = video_state.requested_driver;
    video_state.mask_colour = bitmap_mask_color(screen && !display.scaled ? screen : screen_buffers.back_buffer);
    display_choice.last_mode = display_mode;
    refresh_text_colour();
    choose_flip_pages();
    if (video_state.current_depth > 8) {
        video_state.bgr16 = getr16(1) == 8;
        set_trans_blender(0, 0, 0, palette_state.trans_level);
    }
    if (display_choice.fullscreen_request) enter_start_fullscreen();
    return video_state.video_ready;
}

int set_mode(int mode) { return set_video_mode(mode, mode); }

// ---------------------------------------------------------------------------
// Buffers

// A page for the frame: video memory while the budget allows, else system
// memory, else plain memory.
BITMAP* create_page_bitmap(int width, int height) {
    if (width <= 0 || height <= 0) return nullptr;
    BITMAP* b = nullptr;
    if (vram_has_room()) {
        b = create_video_bitmap(width, height);
        // Some drivers hand out the visible screen as the first video page.
        if (b == screen && vram_has_room()) b = create_video_bitmap(width, height);
    }
    if (b) {
        video_state.vram_committed += video_state.page_bytes;
        return b;
    }
    if (gfx_driver) b = create_system_bitmap(width, height);
    return b ? b : create_bitmap(width, height);
}

BITMAP* create_offscreen_bitmap(int width, int height) {
    if (width <= 0 || height <= 0) return nullptr;
    BITMAP* b = gfx_driver ? create_system_bitmap(width, height) : nullptr;
    return b ? b : create_bitmap(width, height);
}

bool ensure_background() {
    if (!screen_buffers.background_buffer) {
        screen_buffers.background_buffer = create_offscreen_bitmap(video_state.game_width, video_state.game_height);
        if (screen_buffers.background_buffer) clear_to_color(screen_buffers.background_buffer, 0);
        damage_everything();
    }
    return screen_buffers.background_buffer != nullptr;
}

bool create_screen_buffers() {
    screen_buffers.back_buffer = create_page_bitmap(video_state.game_width, video_state.game_height);
    if (!screen_buffers.back_buffer) return false;
    if (screen) clear_bitmap(screen);
    clear_bitmap(screen_buffers.back_buffer);
    damage_everything();
    regions[0] = CREGION{0, 0, video_state.game_width, video_state.game_height};
    return true;
}

void destroy_screen_buffers() {
    damage_everything();
    destroy_if_any(screen_buffers.background_buffer);
    destroy_back_buffer();
    destroy_if_any(screen_buffers.probe_bitmap);
    destroy_if_any(screen_buffers.collision_bitmap_a);
    destroy_if_any(screen_buffers.collision_bitmap_b);
    destroy_if_any(screen_buffers.effect_buffer);
    // The sprite cache sees this and drops the pictures made for these buffers.
    video_system.serial += 1;
    drop_scaled_frames();
}

// ---------------------------------------------------------------------------
// Regions

// The far corner saturates rather than wrapping past the int range.
void define_region(int n, int x, int y, int width, int height) {
    if (n < 0 || n >= REGION_COUNT || width <= 0 || height <= 0) return;
    auto far = [](int from, int size) { return int(std::min<int64_t>(int64_t(from) + size, INT_MAX)); };
    regions[n] = CREGION{x, y, far(x, width), far(y, height)};
}

// The library takes both corners as inclusive and clamps them to the bitmap.
void clip_to_region(BITMAP* target, int n) {
    if (!target) return;
    if (n >= 0 && n < REGION_COUNT) {
        const CREGION& r = regions[n];
        set_clip_rect(target, r.x1, r.y1, r.x2, r.y2);
    } else {
        set_clip_rect(target, 0, 0, target->w, target->h);
    }
}

// ---------------------------------------------------------------------------
// Presentation

void set_page_flipping(bool on) { screen_buffers.page_flipping = on; }

void set_present_offset(int x, int y) {
    screen_buffers.present_x = x;
    screen_buffers.present_y = y;
}

void present_frame() {
    if (screen_buffers.present_hook) {
        screen_buffers.present_hook(screen_buffers.back_buffer);
        return;
    }
    if (display.scaled) {
        present_scaled(screen_buffers.back_buffer);
        return;
    }
    if (screen_buffers.page_flipping && screen_buffers.flip_pages[0]) {
        show_video_bitmap(screen_buffers.back_buffer);
        screen_buffers.back_buffer = screen_buffers.back_buffer == screen_buffers.flip_pages[0]
                                         ? screen_buffers.flip_pages[1]
                                         : screen_buffers.flip_pages[0];
        return;
    }
    if (screen && screen_buffers.back_buffer)
        blit(screen_buffers.back_buffer, screen, 0, 0, screen_buffers.present_x, screen_buffers.present_y,
             video_state.game_width, video_state.game_height);
}
