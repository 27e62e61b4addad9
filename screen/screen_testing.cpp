// Screen and palette, the part only tests use: starting afresh and taking the
// frame's picture instead of showing it.
#include <allegro.h>

#include <cstring>

#include "devices/devices_local.h"
#include "screen/screen_local.h"
#include "screen/screen_testing.h"

extern COLOR_MAP trans_table;

void set_present_hook(PRESENT_HOOK hook) { present_hook = hook; }

void reset_palette_state() {
    std::memset(game_palette, 0, sizeof game_palette);
    palette_locked = 0;
    palette_loaded = 0;
    trans_table_dirty = 1;
    trans_level = 127;
    if (color_map == &trans_table) color_map = nullptr;
    text_rgb = CTEXT_RGB{};
}

void reset_scale_state() {
    forget_scaled_display();
    display_choice = CDISPLAY_CHOICE{};
    window = CWINDOW{};
}

void reset_screen_state() {
    destroy_screen_buffers();
    video_mode = 0;
    requested_depth = 8;
    requested_driver = DRIVER_WINDOWED;
    game_width = game_height = 0;
    current_depth = current_driver = NO_MODE_YET;
    video_ready = 0;
    mask_colour = 0;
    bgr16 = 0;
    page_bytes = vram_committed = 0;
    page_flipping = 0;
    present_x = present_y = 0;
    present_hook = nullptr;
    headless_display = CHEADLESS_DISPLAY{};
    reset_regions();
    reset_palette_state();
    reset_scale_state();
}
