// Switching between the window and full screen while the program runs. The
// display is never opened again: the same window is made full screen by the
// window manager (or, without one, sized to its monitor by us), and the
// scaled presentation follows the window's size at the next frame. So the
// picture, palettes, buffers, held keys and the focus all stay as they are.
#include <allegro.h>

#include <chrono>
#include <thread>

#include "devices/devices_local.h"
#include "screen/screen_local.h"

namespace {

// A manager may move the focus for a moment while it re-frames the window.
constexpr int SWITCH_FOCUS_HOLD_MS = 500;

bool sized_as(int w, int h) {
    int now_w = 0, now_h = 0;
    return window_size(now_w, now_h) && now_w == w && now_h == h;
}

// Waits (bounded: a manager may never answer) until the window has the size.
bool wait_for_size(int w, int h, int limit_ms) {
    auto end = std::chrono::steady_clock::now() + std::chrono::milliseconds(limit_ms);
    while (!sized_as(w, h)) {
        if (std::chrono::steady_clock::now() >= end) return false;
        std::this_thread::sleep_for(std::chrono::milliseconds(5));
    }
    return true;
}

// The monitor for full screen: the pointer's at start-up, else the one that
// holds the window's centre.
bool fullscreen_monitor(bool at_start, SCREEN_AREA& monitor) {
    int px = 0, py = 0;
    if (at_start && pointer_position(px, py)) return monitor_at(px, py, monitor);
    SCREEN_AREA inside;
    return window_area(inside) && monitor_at(inside.x + inside.w / 2, inside.y + inside.h / 2, monitor);
}

void switch_on(bool at_start) {
    SCREEN_AREA monitor, inside;
    if (!fullscreen_monitor(at_start, monitor)) return;
    wait_until_window_shown();
    bool placed = window_area(inside);
    if (placed) {
        window.place_known = true;
        window.place_x = inside.x;
        window.place_y = inside.y;
    }
    // A manager makes a window full screen on the monitor it is on: one on
    // another monitor is moved there first.
    int cx = inside.x + inside.w / 2, cy = inside.y + inside.h / 2;
    bool elsewhere = !placed || cx < monitor.x || cy < monitor.y || cx >= monitor.x + monitor.w ||
                     cy >= monitor.y + monitor.h;
    if (elsewhere) {
        int x = monitor.x + (monitor.w - SCREEN_W) / 2, y = monitor.y + (monitor.h - SCREEN_H) / 2;
        move_window(x, y);
        window.place_known = true;
        window.place_x = x;
        window.place_y = y;
        std::this_thread::sleep_for(std::chrono::milliseconds(50));
    }
    SCREEN_AREA place{window.place_x, window.place_y, SCREEN_W, SCREEN_H};
    let_window_grow(true, SCREEN_W, SCREEN_H);
    ask_window_manager_for_fullscreen(true, monitor, place);
    display.fullscreen = 1;
}

void switch_off() {
    SCREEN_AREA monitor;
    SCREEN_AREA place{window.place_x, window.place_y, SCREEN_W, SCREEN_H};
    if (!window.place_known) window_area(place), place.w = SCREEN_W, place.h = SCREEN_H;
    ask_window_manager_for_fullscreen(false, monitor, place);
    display.fullscreen = 0;
    // Managers put the window back themselves; one that does not has it put
    // back here once it has its size again.
    bool back = wait_for_size(SCREEN_W, SCREEN_H, 1000);
    let_window_grow(false, SCREEN_W, SCREEN_H);
    if (back && window.place_known) {
        SCREEN_AREA now;
        if (window_area(now) && (now.x != window.place_x || now.y != window.place_y))
            move_window(window.place_x, window.place_y);
    }
}

}  // namespace

void enter_start_fullscreen() {
    if (video_system.headless || !video_state.video_ready || !display.scaled || display.fullscreen) return;
    hold_focus_changes(SWITCH_FOCUS_HOLD_MS);
    switch_on(true);
}

int set_fullscreen(int on) {
    display_choice.fullscreen_request = on ? 1 : 0;
    if (video_system.headless || !video_state.video_ready || !gfx_driver || display_choice.last_mode < 0) return 0;
    if (display.fullscreen == display_choice.fullscreen_request) return 1;
    // Only a display presented here can grow with its window.
    if (!display.scaled) return 0;
    hold_focus_changes(SWITCH_FOCUS_HOLD_MS);
    if (on)
        switch_on(false);
    else
        switch_off();
    return 1;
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
