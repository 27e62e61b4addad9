// Screen and palette, the part only tests use: starting afresh and taking the
// frame's picture instead of showing it.
#include <allegro.h>

#include <cstring>

#include "devices/devices_local.h"
#include "screen/screen_local.h"
#include "screen/screen_testing.h"

extern COLOR_MAP trans_table;

void set_present_hook(PRESENT_HOOK hook) { screen_buffers.present_hook = hook; }

void reset_palette_state() {
    std::memset(game_palette, 0, sizeof game_palette);
    palette_state = CPALETTE_STATE{};
    trans_tables_kept = true;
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
    damage_tracking = true;
    video_state = CVIDEO_STATE{};
    screen_buffers = CSCREEN_BUFFERS{};
    headless_display = CHEADLESS_DISPLAY{};
    reset_regions();
    reset_palette_state();
    reset_scale_state();
}
