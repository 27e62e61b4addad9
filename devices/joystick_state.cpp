// The joystick state beyond the direction flags and buttons: the first
// stick's position, so a program can choose its own dead zone, and the flags
// of the last stick, where pads report their cross.
#include <allegro.h>

#include "devices/devices_local.h"

CJOYSTICK_AXES joystick_axes[JOYSTICK_SLOTS];
int joystick_count = 0;

namespace {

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
