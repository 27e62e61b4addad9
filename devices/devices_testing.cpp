// Input and sound, the part only tests use: starting afresh and keys fed
// without a keyboard driver.
#include <allegro.h>

#include "devices/devices_local.h"
#include "devices/devices_testing.h"
#include "base/registry.h"

void queue_key(int readkey_value) {
    if (devices.keyboard_ready) {
        // Set only for this call, so a key a test puts in the library's buffer counts as typed,
        // not pressed.
        key_taps.simulating = 1;
        simulate_keypress(readkey_value);
        key_taps.simulating = 0;
        return;
    }
    if (key_queue.count == KEY_QUEUE_SIZE) return;
    // A ring buffer where a full queue drops the key, and the new key goes count places past head,
    // wrapped, so head 62 with count 3 writes slot 1.
    key_queue.keys[(key_queue.head + key_queue.count) % KEY_QUEUE_SIZE] = readkey_value;
    ++key_queue.count;
}

void reset_focus_state() {
    focus_reports.outs.store(0);
    focus_reports.focused.store(1);
    focus_reports.held_until.store(0);
    focus_out_count = 0;
    focus = CFOCUS{};
}

void reset_input_state() {
    last_key = last_scancode = 0;
    exit_key_enabled = 1;
    exit_key = KEY_ESC;
    key_queue = CKEY_QUEUE{};
    key_taps = CKEY_TAPS{};
    // The key table and mouse variables are cleared here only while no driver owns them.
    if (!devices.keyboard_ready)
        for (int i = 0; i < KEY_MAX; ++i) key[i] = 0;
    mouse = CMOUSE{};
    reset_focus_state();
    clear_simulated_joysticks();
    if (!devices.mouse_ready) {
        mouse_x = 0;
        mouse_y = 0;
        mouse_b = 0;
    }
}

void reset_sound_state() {
    // Each loaded sample is destroyed before its slot is emptied; the ids, count and test log
    // start over after.
    for (int i = 0; i < resources.sound_count; ++i) {
        if (resources.sounds[i].sample) destroy_sample(resources.sounds[i].sample);
        resources.sounds[i] = CSOUND{nullptr, 0};
    }
    clear_ids(resources.sound_ids);
    resources.sound_count = 0;
    devices_testing = DEVICES_TESTING{};
}
