// The joystick state beyond the direction flags and buttons: the first
// stick's position, so a program can choose its own dead zone, and the flags
// of the last stick, where pads report their cross.
#include <allegro.h>

#include <cstdlib>

#include "devices/devices_local.h"

CJOYSTICK_AXES joystick_axes[JOYSTICK_SLOTS];
int joystick_count = 0;

namespace {

// Joysticks given by simulate_joystick: until clear_simulated_joysticks.
struct CSIMULATED_JOYSTICKS {
    bool given[JOYSTICK_SLOTS] = {};
    CJOYSTICK_INPUT state[JOYSTICK_SLOTS] = {};
};
CSIMULATED_JOYSTICKS simulated;
constexpr int MOST_SIMULATED_BUTTONS = 32;

int16_t clamp_axis(int v) { return int16_t(v < -128 ? -128 : v > 128 ? 128 : v); }

}  // namespace

// The library's Linux driver pairs the kernel's axes into sticks in order, and
// pads report the cross last, after their triggers and second stick: a trigger
// at rest reads as pushed, so only the last stick is taken for the cross.
void sample_joystick_axes(int index, const JOYSTICK_INFO& j) {
    if (index < 0 || index >= JOYSTICK_SLOTS) return;
    CJOYSTICK_AXES& a = joystick_axes[index];
    a = CJOYSTICK_AXES{};
    if (j.num_sticks > 0) {
        a.stick_x = clamp_axis(j.stick[0].axis[0].pos);
        if (j.stick[0].num_axis > 1) a.stick_y = clamp_axis(j.stick[0].axis[1].pos);
    }
    if (j.num_sticks < 2 || j.num_sticks > MAX_JOYSTICK_STICKS) return;
    const JOYSTICK_STICK_INFO& cross = j.stick[j.num_sticks - 1];
    if (cross.num_axis < 2) return;
    a.pad_left = uint8_t(cross.axis[0].d1 != 0);
    a.pad_right = uint8_t(cross.axis[0].d2 != 0);
    a.pad_up = uint8_t(cross.axis[1].d1 != 0);
    a.pad_down = uint8_t(cross.axis[1].d2 != 0);
}

void clear_joystick_axes() {
    for (CJOYSTICK_AXES& a : joystick_axes) a = CJOYSTICK_AXES{};
    joystick_count = 0;
}

void simulate_joystick(int index, const CJOYSTICK_INPUT& state) {
    if (index < 0 || index >= JOYSTICK_SLOTS || joystick_ready) return;
    simulated.given[index] = true;
    simulated.state[index] = state;
    if (simulated.state[index].button_count > MOST_SIMULATED_BUTTONS)
        simulated.state[index].button_count = MOST_SIMULATED_BUTTONS;
}

// Joysticks count from the first one up to the last simulated one.
void sample_simulated_joysticks() {
    int count = 0;
    for (int i = 0; i < JOYSTICK_SLOTS; ++i)
        if (simulated.given[i]) count = i + 1;
    joystick_count = count;
    for (int i = 0; i < count; ++i) {
        const CJOYSTICK_INPUT& in = simulated.state[i];
        CJOYSTICK& out = joysticks[i];
        if (!out.buttons) out.buttons = static_cast<uint8_t*>(std::calloc(MOST_SIMULATED_BUTTONS, 1));
        out.left = in.left;
        out.right = in.right;
        out.up = in.up;
        out.down = in.down;
        out.button_count = out.buttons ? in.button_count : 0;
        for (int b = 0; b < out.button_count; ++b) out.buttons[b] = uint8_t((in.buttons >> b) & 1);
        joystick_axes[i] = in.axes;
    }
}

void clear_simulated_joysticks() {
    if (joystick_ready) return;
    simulated = CSIMULATED_JOYSTICKS{};
    for (CJOYSTICK& j : joysticks) {
        std::free(j.buttons);
        j = CJOYSTICK{};
    }
    clear_joystick_axes();
}
