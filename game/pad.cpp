// Gamepads, which play like the keyboard: the runtime gives every pad in one
// standard layout, whatever the kernel's order of its axes and buttons.
#include "game/game.h"

namespace {

// Per pad slot, what its own caller saw last: the buttons that start a game,
// and whether the pause button was held.
uint64_t start_buttons_before[GAMEPAD_SLOTS];
bool pause_before[GAMEPAD_SLOTS];

bool runs(const CGAMEPAD& p) {
    return p.mapped ? (p.buttons >> GAMEPAD_A) & 1 : (p.plain_buttons & 1) != 0;
}

// Every button, the cross's too, as for the keyboard's any key; a plain
// joystick's own buttons above the layout's.
uint64_t start_buttons(const CGAMEPAD& p) { return p.buttons | uint64_t(p.plain_buttons) << 32; }

// A plain joystick says nothing of its Start: its last button stands in, as
// on small pads where Start comes after the fire buttons.
bool pause_held(const CGAMEPAD& p) {
    if (p.mapped) return (p.buttons >> GAMEPAD_START) & 1;
    int n = p.plain_button_count;
    return n >= 2 && (p.plain_buttons >> (n - 1)) & 1;
}

bool steers(const CGAMEPAD& p, int key_code) {
    int x = p.axis[GAMEPAD_LEFT_X], y = p.axis[GAMEPAD_LEFT_Y];
    auto cross = [&p](GAMEPAD_BUTTON b) { return (p.buttons >> b) & 1; };
    switch (key_code) {
    case KEY_LEFT: return x < -PAD_DEAD_ZONE || cross(GAMEPAD_LEFT);
    case KEY_RIGHT: return x > PAD_DEAD_ZONE || cross(GAMEPAD_RIGHT);
    case KEY_UP: return y < -PAD_DEAD_ZONE || cross(GAMEPAD_UP);
    case KEY_DOWN: return y > PAD_DEAD_ZONE || cross(GAMEPAD_DOWN);
    default: return false;
    }
}

}  // namespace

bool control_held(int key_code) {
    if (key_code >= 0 && key_code < KEY_MAX && key[key_code]) return true;
    for (const CGAMEPAD& p : gamepads) {
        if (!p.connected) continue;
        if (key_code == KEY_SPACE ? runs(p) : steers(p, key_code)) return true;
    }
    return false;
}

bool pad_start_pressed() {
    bool pressed = false;
    for (int s = 0; s < GAMEPAD_SLOTS; ++s) {
        uint64_t held = start_buttons(gamepads[s]);
        pressed |= (held & ~start_buttons_before[s]) != 0;
        start_buttons_before[s] = held;
    }
    return pressed;
}

bool pad_pause_pressed() {
    bool pressed = false;
    for (int s = 0; s < GAMEPAD_SLOTS; ++s) {
        bool held = pause_held(gamepads[s]);
        pressed |= held && !pause_before[s];
        pause_before[s] = held;
    }
    return pressed;
}

void reset_pad_edges() {
    for (int s = 0; s < GAMEPAD_SLOTS; ++s) {
        start_buttons_before[s] = start_buttons(gamepads[s]);
        pause_before[s] = pause_held(gamepads[s]);
    }
}
