// Kelbix on the desktop: the window's size and full screen from the
// environment, the one-line reports on what it could not have, and the
// gamepad, which plays like the keyboard.
#include <allegro.h>

#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <filesystem>
#include <string>
#include <system_error>

#include "game/game.h"

namespace {

// Edges of the pad's buttons, each against what its own caller saw last.
uint32_t start_buttons_before = 0;
uint8_t pause_button_before = 0;

uint32_t pad_buttons() {
    if (joystick_count < 1 || !joysticks[0].buttons) return 0;
    uint32_t held = 0;
    for (int b = 0; b < joysticks[0].button_count && b < 32; ++b)
        if (joysticks[0].buttons[b]) held |= 1u << b;
    return held;
}

}  // namespace

int scale_setting(const char* text, bool* bad) {
    if (bad) *bad = false;
    // Empty is unset, as for KELBIX_FULLSCREEN.
    if (!text || text[0] == '\0') return 0;
    if (text[0] >= '1' && text[0] <= '8' && text[1] == '\0') return text[0] - '0';
    if (bad) *bad = true;
    return 0;
}

int fullscreen_setting(const char* text, bool* bad) {
    if (bad) *bad = false;
    if (!text || std::strcmp(text, "0") == 0 || text[0] == '\0') return 0;
    if (std::strcmp(text, "1") == 0) return 1;
    if (bad) *bad = true;
    return 0;
}

void apply_display_settings() {
    bool bad = false;
    const char* scale = std::getenv("KELBIX_SCALE");
    set_display_scale(scale_setting(scale, &bad));
    if (bad) std::fprintf(stderr, "kelbix: KELBIX_SCALE=%s ignored: a whole number from 1 to 8 is expected\n", scale);
    const char* full = std::getenv("KELBIX_FULLSCREEN");
    set_fullscreen(fullscreen_setting(full, &bad));
    if (bad) std::fprintf(stderr, "kelbix: KELBIX_FULLSCREEN=%s ignored: 1 starts in full screen\n", full);
    set_display_keys(1);
}

void report_display_scale() {
    int asked = scale_setting(std::getenv("KELBIX_SCALE"), nullptr);
    int got = get_display_scale();
    if (asked > 1 && got < asked && !get_fullscreen())
        std::fprintf(stderr, "kelbix: KELBIX_SCALE=%d does not fit the desktop: the window is %d times 640 x 480\n",
                     asked, got);
}

void report_missing_content(const char* const* paths, int count) {
    if (count <= 0) return;
    std::string names;
    for (int i = 0; i < count; ++i) names += std::string(i ? ", " : "") + paths[i];
    std::error_code error;
    std::string here = std::filesystem::current_path(error).string();
    std::fprintf(stderr, "kelbix: cannot load %s from %s (the working directory); start the game in its folder\n",
                 names.c_str(), error ? "." : here.c_str());
}

void report_sound() {
    if (!sound_playing_possible()) std::fputs("kelbix: no sound device found: sound is off\n", stderr);
}

int pad_pause_button() {
    if (joystick_count < 1) return -1;
    int n = joysticks[0].button_count;
    if (n >= 8) return PAD_START_BUTTON;
    return n >= 2 ? n - 1 : -1;
}

bool control_held(int key_code) {
    if (key_code >= 0 && key_code < KEY_MAX && key[key_code]) return true;
    if (joystick_count < 1) return false;
    const CJOYSTICK_AXES& a = joystick_axes[0];
    switch (key_code) {
    case KEY_LEFT: return a.stick_x < -PAD_DEAD_ZONE || a.pad_left;
    case KEY_RIGHT: return a.stick_x > PAD_DEAD_ZONE || a.pad_right;
    case KEY_UP: return a.stick_y < -PAD_DEAD_ZONE || a.pad_up;
    case KEY_DOWN: return a.stick_y > PAD_DEAD_ZONE || a.pad_down;
    case KEY_SPACE: return (pad_buttons() & (1u << PAD_RUN_BUTTON)) != 0;
    default: return false;
    }
}

bool pad_start_pressed() {
    uint32_t held = pad_buttons();
    bool pressed = (held & ~start_buttons_before) != 0;
    start_buttons_before = held;
    return pressed;
}

bool pad_pause_pressed() {
    int b = pad_pause_button();
    uint8_t held = b >= 0 && (pad_buttons() >> b) & 1;
    bool pressed = held && !pause_button_before;
    pause_button_before = held;
    return pressed;
}

void reset_pad_edges() {
    start_buttons_before = pad_buttons();
    int b = pad_pause_button();
    pause_button_before = b >= 0 && (start_buttons_before >> b) & 1;
}
