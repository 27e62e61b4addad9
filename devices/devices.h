// Input, sound and timing, the part a program uses: the keyboard, mouse and
// joystick state sampled once per frame, sound effects in numbered slots, the
// frame rate, program timers, random numbers and a distance helper.
#pragma once

#include <cstdint>

#include "base/limits.h"

#include "devices/keys.h"

// ---------------------------------------------------------------------------
// Keyboard

// The key taken from the keyboard buffer in the last frame, in the library's
// readkey() form, and its scancode (its high byte); 0 when none. Read only.
extern int last_key;
extern int last_scancode;

// The key that ends the program while held (KEY_ESC at start); codes outside
// the key table are ignored.
void set_exit_key(int code);
// No key ends the program any more.
void disable_exit_key();

// ---------------------------------------------------------------------------
// Mouse: x, y and the buttons are sampled every frame; a program sets graph
// (0: no pointer) and the fields it is drawn with, as for a process.

struct CMOUSE {
    int32_t x = 0, y = 0;
    int32_t graph = 0;
    int32_t file = 1;
    int32_t z = -512;
    int32_t angle = 0;
    int32_t size = 100;
    int32_t flags = 0;
    int32_t region = 0;
    int32_t hot_x = 0, hot_y = 0;
    int32_t applied_speed = 2;
    int32_t device_x = 0, device_y = 0;
    uint8_t left = 0, middle = 0, right = 0;
    uint8_t speed = 2;
};
extern CMOUSE mouse;

// ---------------------------------------------------------------------------
// Joysticks: sampled every frame, read only.

struct CJOYSTICK {
    uint8_t left, right, up, down;
    uint8_t button_count;
    uint8_t* buttons;
};
constexpr int JOYSTICK_SLOTS = 4;
extern CJOYSTICK joysticks[JOYSTICK_SLOTS];

// ---------------------------------------------------------------------------
// Sound effects

// True when the program asked for a sound device and none plays its sounds
// (it runs silent); false when sound plays or none was asked for (headless).
bool sound_device_missing();
// The new sound id (1..MAX_SOUNDS) of a WAV or VOC file, played in a loop when
// loop is nonzero; 0 for a missing or bad file or a full table.
[[nodiscard]] int load_sound(const char* path, int8_t loop);
// Frees the sound and its id; an id not loaded is ignored.
void unload_sound(int id);
// Plays the sound at volume 1..255 and frequency 1..255 (128: as recorded),
// centred; larger values count as 255. The voice, or -1 (no sound device, bad
// id, volume or frequency 0 or less).
int play_sound(int id, int volume, int frequency);
// As play_sound, panned 0 (left) .. 255 (right).
int play_sound_ex(int id, uint8_t volume, uint8_t frequency, uint8_t pan);
// Stops every voice playing the sound; a negative id stops all sounds.
void stop_sound(int id);
// Whether the voice play_sound returned is still playing.
bool is_sound_playing(int voice);

// ---------------------------------------------------------------------------
// Clock, random numbers and distance

// Program timers in hundredths of a second: each grows by the time passed,
// once per frame; a program resets them as it likes.
constexpr int TIMER_COUNT = 10;
extern int32_t timers[TIMER_COUNT];
// Frames drawn per second, measured about once a second. Read only.
extern float fps;

// Frames per second of the main loop (25 at start); 0 or less gives about 1000.
void set_fps(int frames_per_second);
// A random number in min..max, from exactly 15 random bits of the runtime's
// own generator: the same numbers for the same seed on every platform.
int rand_range(int min, int max);
// Starts the generator over from `seed` (start-up seeds it from the time).
void seed_random(int seed);
// A fast estimate of the distance between two points (within a few percent).
int approx_distance(int x1, int y1, int x2, int y2);
// ---------------------------------------------------------------------------
// More joystick state, sampled with the rest: the first stick's position and
// the direction flags of the last stick, where pads put their cross.

struct CJOYSTICK_AXES {
    int16_t stick_x, stick_y;  // -128..128, 0 at rest
    uint8_t pad_left, pad_right, pad_up, pad_down;
};
// Per joystick, read-only for programs.
extern CJOYSTICK_AXES joystick_axes[JOYSTICK_SLOTS];
// Joysticks sampled in the last frame (0: none).
extern int joystick_count;

// Times the window lost the keyboard focus so far, sampled once per frame.
extern uint32_t focus_out_count;

// Program timers held (1) do not advance until released (0).
void hold_timers(int on);

// ---------------------------------------------------------------------------
// Gamepads: every pad the system knows, in one standard layout, sampled once
// per frame. Pads plugged in or pulled out while the program runs come and go.

// Buttons of the standard layout; bit b of CGAMEPAD::buttons is button b.
enum GAMEPAD_BUTTON : uint8_t {
    GAMEPAD_A, GAMEPAD_B, GAMEPAD_X, GAMEPAD_Y,
    GAMEPAD_BACK, GAMEPAD_GUIDE, GAMEPAD_START,
    GAMEPAD_LEFT_STICK, GAMEPAD_RIGHT_STICK,
    GAMEPAD_LEFT_SHOULDER, GAMEPAD_RIGHT_SHOULDER,
    GAMEPAD_UP, GAMEPAD_DOWN, GAMEPAD_LEFT, GAMEPAD_RIGHT,
    GAMEPAD_MISC, GAMEPAD_PADDLE1, GAMEPAD_PADDLE2, GAMEPAD_PADDLE3, GAMEPAD_PADDLE4,
    GAMEPAD_TOUCHPAD,
    GAMEPAD_BUTTON_COUNT
};
// Sticks -32768..32767, negative left and up; triggers 0 (at rest)..32767.
enum GAMEPAD_AXIS : uint8_t {
    GAMEPAD_LEFT_X, GAMEPAD_LEFT_Y, GAMEPAD_RIGHT_X, GAMEPAD_RIGHT_Y,
    GAMEPAD_LEFT_TRIGGER, GAMEPAD_RIGHT_TRIGGER,
    GAMEPAD_AXIS_COUNT
};

struct CGAMEPAD {
    uint8_t connected;  // 0: an empty slot, everything else 0
    // 1: the pad is in the standard layout. 0: a joystick no mapping knows,
    // read plainly: its axes 0 and 1 as the left stick, its first hat as the
    // cross, its own buttons in plain_buttons only.
    uint8_t mapped;
    int16_t axis[GAMEPAD_AXIS_COUNT];
    uint32_t buttons;  // bit b: GAMEPAD_BUTTON b held
    uint8_t plain_button_count;  // a plain joystick's buttons, at most 32
    uint32_t plain_buttons;      // bit b: its button b held
};
constexpr int GAMEPAD_SLOTS = 4;
// A pad keeps its slot while plugged in; a new one takes the lowest free
// slot; pads beyond GAMEPAD_SLOTS wait for one. Read only.
extern CGAMEPAD gamepads[GAMEPAD_SLOTS];
// Pads pulled out since the start, sampled once per frame. Read only.
extern uint32_t gamepads_removed;
