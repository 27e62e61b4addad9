// Switching between the window and full screen while the program runs: the
// display is opened again, and what a new mode would lose is carried over:
// the background picture, the stored and the shown palette. Processes, loaded
// graphics, texts and sounds live outside the display and are untouched.
#include <allegro.h>

#include <cstring>

#include "devices/devices_local.h"
#include "screen/screen_local.h"

namespace {

// A plain memory copy of a bitmap, which no mode change destroys.
BITMAP* keep_copy(BITMAP* b) {
    if (!b) return nullptr;
    BITMAP* copy = create_bitmap_ex(bitmap_color_depth(b), b->w, b->h);
    if (copy) blit(b, copy, 0, 0, 0, 0, b->w, b->h);
    return copy;
}

// Focus losses while the window is re-opened and the manager hands the focus
// back are ours; a little longer covers the library's thread reporting late.
constexpr int REOPEN_FOCUS_HOLD_MS = 5000;
constexpr int AFTER_REOPEN_FOCUS_HOLD_MS = 300;

int reopen_display() {
    BITMAP* background = keep_copy(background_buffer);
    CPALETTE_ENTRY stored[256];
    std::memcpy(stored, game_palette, sizeof stored);
    PALETTE shown;
    get_palette(shown);

    bool had_focus = window_has_focus();
    hold_focus_changes(REOPEN_FOCUS_HOLD_MS);
    if (!display.fullscreen) window.place_known = get_window_position(window.place_x, window.place_y);
    if (display.fullscreen) ask_window_manager_for_fullscreen(false);
    int opened = set_video_mode(display_choice.last_mode, video_mode);
    if (!opened && display_choice.fullscreen_request) {
        // No full screen here: back to the window.
        display_choice.fullscreen_request = 0;
        opened = set_video_mode(display_choice.last_mode, video_mode);
    }
    if (opened) {
        std::memcpy(game_palette, stored, sizeof stored);
        set_palette(shown);
        if (background && ensure_background())
            blit(background, background_buffer, 0, 0, 0, 0, background->w, background->h);
    }
    if (background) destroy_bitmap(background);
    wait_until_window_shown();
    if (opened && !display.fullscreen && window.place_known) move_window(window.place_x, window.place_y);
    if (had_focus) take_focus();
    hold_focus_changes(AFTER_REOPEN_FOCUS_HOLD_MS);
    return opened;
}

}  // namespace

int set_fullscreen(int on) {
    display_choice.fullscreen_request = on ? 1 : 0;
    if (video_system.headless || !video_ready || !gfx_driver || display_choice.last_mode < 0) return 0;
    if (display.fullscreen == display_choice.fullscreen_request) return 1;
    reopen_display();
    return display.fullscreen == display_choice.fullscreen_request;
}

int toggle_fullscreen() { return set_fullscreen(!display.fullscreen); }

int get_fullscreen() { return display.fullscreen; }

void set_display_keys(int on) { display_choice.keys_enabled = on ? 1 : 0; }

// F11 or Alt+Enter, read as this frame's buffered key, switch the display and
// are not passed on to the program.
void handle_display_keys() {
    if (!display_choice.keys_enabled || last_scancode == 0) return;
    // With Alt held the library buffers the key without a character; by the
    // time it is read Alt may be up again.
    bool alt = (last_key & 0xFF) == 0 || (key_shifts & KB_ALT_FLAG) || key[KEY_ALT] || key[KEY_ALTGR];
    bool enter = last_scancode == KEY_ENTER || last_scancode == KEY_ENTER_PAD;
    bool toggles = last_scancode == KEY_F11 || (enter && alt);
    if (!toggles) return;
    last_key = last_scancode = 0;
    toggle_fullscreen();
}
