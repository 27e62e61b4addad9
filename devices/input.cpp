// Keyboard, mouse and joysticks: installed once at start-up and sampled once
// per frame after the process pass, so bodies see the previous frame's input.
#include <allegro.h>

#include <cstdlib>

#include "devices/devices_local.h"
#include "base/shared.h"

// The key codes a program sees are the library's.
#define VEXO_SAME_KEY_CODE(name, value) static_assert(__allegro_KEY_##name == (value), "KEY_" #name);
VEXO_KEY_CODES(VEXO_SAME_KEY_CODE)
#undef VEXO_SAME_KEY_CODE

int last_key = 0;
int last_scancode = 0;
uint8_t exit_key_enabled = 1;
int exit_key = KEY_ESC;
CDEVICES devices;

CMOUSE mouse;

uint8_t joystick_ready = 0;
CJOYSTICK joysticks[JOYSTICK_SLOTS];
CKEY_QUEUE key_queue;
CKEY_TAPS key_taps;

namespace {

// How many button bytes each joystick's array really holds: from
// installation until free_joysticks.
struct CJOYSTICK_ARRAYS {
    int allocated_buttons[JOYSTICK_SLOTS] = {};
};
CJOYSTICK_ARRAYS joystick_arrays;

int note_buffered_press(int key_value, int* scancode) {
    if (!key_taps.simulating && *scancode > 0 && *scancode < KEY_MAX) key_taps.pressed[*scancode] = 1;
    return key_value;
}

int joysticks_in_use() { return num_joysticks < JOYSTICK_SLOTS ? num_joysticks : JOYSTICK_SLOTS; }

}  // namespace

// ---------------------------------------------------------------------------
// Keyboard

void start_keyboard() {
    if (install_keyboard() != 0) return;
    devices.keyboard_ready = 1;
    three_finger_flag = 0;
    clear_keybuf();
    poll_keyboard();
    keyboard_ucallback = note_buffered_press;
}

// Codes outside the key table are ignored: they would index past it.
void set_exit_key(int code) {
    if (code < 0 || code >= KEY_MAX) return;
    exit_key = code;
    exit_key_enabled = 1;
}

void disable_exit_key() { exit_key_enabled = 0; }

bool exit_key_held() { return exit_key_enabled && exit_key >= 0 && exit_key < KEY_MAX && key[exit_key]; }

// The library's poll copies its own table into key[]; a tap marked here lasts
// until the next poll, which is this frame. Polls made by keypressed() and
// clear_keybuf() only collect taps, so none is lost between frames.
void poll_keys() {
    if (!devices.keyboard_ready) return;
    poll_keyboard();
    for (int i = 1; i < KEY_MAX; ++i) {
        if (key_taps.pressed[i] && !key[i]) key[i] = -1;
        key_taps.pressed[i] = 0;
    }
}

// At most one buffered key per frame; the rest wait for later frames.
void read_buffered_key() {
    last_key = 0;
    if (devices.keyboard_ready) {
        if (keypressed()) last_key = readkey();
    } else if (key_queue.count > 0) {
        last_key = key_queue.keys[key_queue.head];
        key_queue.head = (key_queue.head + 1) % KEY_QUEUE_SIZE;
        --key_queue.count;
    }
    last_scancode = last_key >> 8;
}

// ---------------------------------------------------------------------------
// Mouse

void start_mouse() { devices.mouse_ready = install_mouse() >= 0; }

// ---------------------------------------------------------------------------
// Joysticks

// The runtime keeps room for four joysticks; further ones are ignored.
void install_joysticks() {
    if (install_joystick(JOY_TYPE_AUTODETECT) != 0) return;
    joystick_ready = 1;
    for (int i = 0; i < joysticks_in_use(); ++i) {
        int n = joy[i].num_buttons;
        joysticks[i].buttons = static_cast<uint8_t*>(std::calloc(n > 0 ? n : 1, 1));
        joystick_arrays.allocated_buttons[i] = joysticks[i].buttons ? n : 0;
        joysticks[i].button_count = uint8_t(joystick_arrays.allocated_buttons[i]);
        while (joy[i].flags & JOYFLAG_CALIBRATE) {
            calibrate_joystick_name(i);
            if (calibrate_joystick(i) != 0) break;
        }
    }
}

void update_joysticks() {
    if (!joystick_ready) {
        sample_simulated_joysticks();
        return;
    }
    joystick_count = joysticks_in_use();
    poll_joystick();
    for (int i = 0; i < joysticks_in_use(); ++i) {
        const JOYSTICK_INFO& j = joy[i];
        CJOYSTICK& out = joysticks[i];
        out.left = out.right = out.up = out.down = 0;
        if (j.num_sticks > 0) {
            out.left = uint8_t(j.stick[0].axis[0].d1 != 0);
            out.right = uint8_t(j.stick[0].axis[0].d2 != 0);
            if (j.stick[0].num_axis > 1) {
                out.up = uint8_t(j.stick[0].axis[1].d1 != 0);
                out.down = uint8_t(j.stick[0].axis[1].d2 != 0);
            }
        }
        // Never more than the array made at installation holds.
        int allocated = joystick_arrays.allocated_buttons[i];
        int n = j.num_buttons < allocated ? j.num_buttons : allocated;
        out.button_count = uint8_t(n);
        for (int b = 0; b < n; ++b) out.buttons[b] = uint8_t(j.button[b].b != 0);
        sample_joystick_axes(i, j);
    }
}

void free_joysticks() {
    for (int i = 0; i < JOYSTICK_SLOTS; ++i) {
        std::free(joysticks[i].buttons);
        joysticks[i].buttons = nullptr;
        joysticks[i].button_count = 0;
    }
    joystick_arrays = CJOYSTICK_ARRAYS{};
}
