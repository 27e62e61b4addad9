// Gamepads through SDL's game-controller layer: its mapping database gives
// every pad it knows one standard layout, whatever order the kernel reports
// the pad's axes and buttons in, and its device events show pads plugged in
// or pulled out while the program runs. Only the joystick and game-controller
// parts of SDL are started; the screen, keyboard and sound stay the library's.
#include <SDL.h>

#include "devices/devices_local.h"

// ---------------------------------------------------------------------------
// Sampled state: wiped by stop_gamepads.

CGAMEPAD gamepads[GAMEPAD_SLOTS];
uint32_t gamepads_removed = 0;

namespace {

// The open device behind each slot: a game controller when SDL maps it, else
// a plain joystick; instance is SDL's id for it (-1: slot free).
struct OPEN_PAD {
    SDL_GameController* controller = nullptr;
    SDL_Joystick* joystick = nullptr;
    SDL_JoystickID instance = -1;
};
// From start_gamepads until stop_gamepads, which closes every one.
struct COPEN_PADS {
    OPEN_PAD slots[GAMEPAD_SLOTS];
};
COPEN_PADS open_pads;

// Our numbering follows SDL's, so a value converts directly.
constexpr bool same(int ours, int sdl) { return ours == sdl; }
static_assert(same(GAMEPAD_A, SDL_CONTROLLER_BUTTON_A) && same(GAMEPAD_START, SDL_CONTROLLER_BUTTON_START) &&
              same(GAMEPAD_RIGHT, SDL_CONTROLLER_BUTTON_DPAD_RIGHT) &&
              same(GAMEPAD_TOUCHPAD, SDL_CONTROLLER_BUTTON_TOUCHPAD) &&
              same(GAMEPAD_BUTTON_COUNT, SDL_CONTROLLER_BUTTON_MAX));
static_assert(same(GAMEPAD_LEFT_X, SDL_CONTROLLER_AXIS_LEFTX) &&
              same(GAMEPAD_RIGHT_TRIGGER, SDL_CONTROLLER_AXIS_TRIGGERRIGHT) &&
              same(GAMEPAD_AXIS_COUNT, SDL_CONTROLLER_AXIS_MAX));
constexpr int MOST_PLAIN_BUTTONS = 32;

bool is_open(SDL_JoystickID instance) {
    for (const OPEN_PAD& p : open_pads.slots)
        if (p.joystick && p.instance == instance) return true;
    return false;
}

void close_slot(int slot) {
    OPEN_PAD& p = open_pads.slots[slot];
    if (p.controller)
        SDL_GameControllerClose(p.controller);
    else if (p.joystick)
        SDL_JoystickClose(p.joystick);
    p = OPEN_PAD{};
    gamepads[slot] = CGAMEPAD{};
}

void open_device(int slot, int device) {
    OPEN_PAD& p = open_pads.slots[slot];
    if (SDL_IsGameController(device)) {
        p.controller = SDL_GameControllerOpen(device);
        p.joystick = p.controller ? SDL_GameControllerGetJoystick(p.controller) : nullptr;
    } else {
        p.controller = nullptr;
        p.joystick = SDL_JoystickOpen(device);
    }
    p.instance = p.joystick ? SDL_JoystickInstanceID(p.joystick) : -1;
}

// Closes the pads that went away, then opens the devices not yet open in the
// free slots, lowest first. Device numbers shift as devices come and go, so
// they are looked up afresh rather than taken from the events.
void rescan_devices() {
    for (int s = 0; s < GAMEPAD_SLOTS; ++s) {
        if (!open_pads.slots[s].joystick || SDL_JoystickGetAttached(open_pads.slots[s].joystick)) continue;
        close_slot(s);
        ++gamepads_removed;
    }
    int devices = SDL_NumJoysticks();
    for (int d = 0; d < devices; ++d) {
        if (is_open(SDL_JoystickGetDeviceInstanceID(d))) continue;
        int slot = 0;
        while (slot < GAMEPAD_SLOTS && open_pads.slots[slot].joystick) ++slot;
        if (slot == GAMEPAD_SLOTS) return;
        open_device(slot, d);
    }
}

void sample_controller(SDL_GameController* c, CGAMEPAD& out) {
    out.mapped = 1;
    for (int a = 0; a < GAMEPAD_AXIS_COUNT; ++a)
        out.axis[a] = SDL_GameControllerGetAxis(c, SDL_GameControllerAxis(a));
    for (int b = 0; b < GAMEPAD_BUTTON_COUNT; ++b)
        if (SDL_GameControllerGetButton(c, SDL_GameControllerButton(b))) out.buttons |= 1u << b;
}

void sample_plain_joystick(SDL_Joystick* j, CGAMEPAD& out) {
    int axes = SDL_JoystickNumAxes(j);
    if (axes > 0) out.axis[GAMEPAD_LEFT_X] = SDL_JoystickGetAxis(j, 0);
    if (axes > 1) out.axis[GAMEPAD_LEFT_Y] = SDL_JoystickGetAxis(j, 1);
    if (SDL_JoystickNumHats(j) > 0) {
        Uint8 hat = SDL_JoystickGetHat(j, 0);
        if (hat & SDL_HAT_UP) out.buttons |= 1u << GAMEPAD_UP;
        if (hat & SDL_HAT_DOWN) out.buttons |= 1u << GAMEPAD_DOWN;
        if (hat & SDL_HAT_LEFT) out.buttons |= 1u << GAMEPAD_LEFT;
        if (hat & SDL_HAT_RIGHT) out.buttons |= 1u << GAMEPAD_RIGHT;
    }
    int n = SDL_JoystickNumButtons(j);
    out.plain_button_count = uint8_t(n < 0 ? 0 : n > MOST_PLAIN_BUTTONS ? MOST_PLAIN_BUTTONS : n);
    for (int b = 0; b < out.plain_button_count; ++b)
        if (SDL_JoystickGetButton(j, b)) out.plain_buttons |= 1u << b;
}

}  // namespace

// ---------------------------------------------------------------------------

void start_gamepads() {
    if (devices.gamepads_ready) return;
    // The program's own signal handling stays as it is.
    SDL_SetHint(SDL_HINT_NO_SIGNAL_HANDLERS, "1");
    if (SDL_InitSubSystem(SDL_INIT_GAMECONTROLLER) != 0) return;
    open_pads = COPEN_PADS{};
    devices.gamepads_ready = 1;
}

void update_gamepads() {
    if (!devices.gamepads_ready) return;
    // Pumping the queue also reads the devices; only comings and goings matter
    // here, the state is read whole below.
    bool changed = false;
    SDL_Event e;
    while (SDL_PollEvent(&e))
        changed |= e.type == SDL_JOYDEVICEADDED || e.type == SDL_JOYDEVICEREMOVED;
    if (changed) rescan_devices();
    for (int s = 0; s < GAMEPAD_SLOTS; ++s) {
        CGAMEPAD& out = gamepads[s];
        out = CGAMEPAD{};
        const OPEN_PAD& p = open_pads.slots[s];
        if (!p.joystick) continue;
        out.connected = 1;
        if (p.controller)
            sample_controller(p.controller, out);
        else
            sample_plain_joystick(p.joystick, out);
    }
}

void stop_gamepads() {
    if (!devices.gamepads_ready) return;
    for (int s = 0; s < GAMEPAD_SLOTS; ++s) close_slot(s);
    SDL_QuitSubSystem(SDL_INIT_GAMECONTROLLER);
    gamepads_removed = 0;
    devices.gamepads_ready = 0;
}

void give_gamepads(const CGAMEPAD (&pads)[GAMEPAD_SLOTS], uint32_t removed) {
    for (int s = 0; s < GAMEPAD_SLOTS; ++s) gamepads[s] = pads[s];
    gamepads_removed = removed;
}
