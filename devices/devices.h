// Input, sound and timing: keyboard, mouse and joystick state sampled once per
// frame; sound effects in numbered slots; the clock, random numbers and the
// small maths helpers.
#pragma once

#include <atomic>
#include <cstdint>

struct BITMAP;
struct CPROCESS;

// ---------------------------------------------------------------------------
// Keyboard (the key-state table is the library's `key` array)

extern int last_key;
extern int last_scancode;
extern uint8_t exit_key_enabled;
extern int exit_key;
extern uint8_t keyboard_ready;

void start_keyboard();
void set_exit_key(int code);
void disable_exit_key();
// True while the exit key is enabled and held.
bool exit_key_held();
void poll_keys();
// Per-frame step: one buffered key into last_key / last_scancode.
void read_buffered_key();
// Without a keyboard driver (tests) keys can be queued as readkey() values.
void queue_key(int readkey_value);

// ---------------------------------------------------------------------------
// Mouse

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
extern uint8_t mouse_ready;

void start_mouse();
void update_mouse();
void draw_mouse_pointer(CMOUSE& m, BITMAP* target);

// ---------------------------------------------------------------------------
// Joysticks

struct CJOYSTICK {
    uint8_t left, right, up, down;
    uint8_t button_count;
    uint8_t* buttons;
};
constexpr int JOYSTICK_SLOTS = 4;
extern uint8_t joystick_ready;
extern CJOYSTICK joysticks[JOYSTICK_SLOTS];

void install_joysticks();
void update_joysticks();
void free_joysticks();

// Tests: keyboard values, exit key, key queue and mouse record back to their
// initial state (the key table and mouse variables too while no driver owns them).
void reset_input_state();

// ---------------------------------------------------------------------------
// Sound effects

extern uint8_t sound_ready;
extern int digi_voices;
extern int midi_voices;

bool init_sound(int digi, int midi);
[[nodiscard]] int load_sound(const char* path, int8_t loop);
void unload_sound(int id);
int play_sound(int id, int volume, int frequency);
int play_sound_ex(int id, uint8_t volume, uint8_t frequency, uint8_t pan);
void stop_sound(int id);
bool is_sound_playing(int voice);
// Tests: every sound slot emptied and every id handed back; the installed
// sound system is kept.
void reset_sound_state();

// ---------------------------------------------------------------------------
// Clock, random numbers and maths helpers

extern std::atomic<int> frame_gate;
extern std::atomic<int> pending_ticks;
extern std::atomic<int> fps_ticks;
extern int32_t timers[10];
extern float fps;
extern float sin_table[361];
extern float cos_table[361];

void frame_tick();
void centisecond_tick();
void start_clock();
void stop_clock();
void set_fps(int frames_per_second);
void advance_timers();
// Counts a drawn frame and updates fps once more than a second has passed.
void measure_frame_rate();
// Sleeps 1 ms, then until the frame tick opens the gate; closes it again.
void wait_frame_tick();
int rand_range(int min, int max);
void seed_random(int seed);
int approx_distance(int x1, int y1, int x2, int y2);
void init_runtime_tables();

// ---------------------------------------------------------------------------
// More joystick state, sampled with the rest: the first stick's position and
// the direction flags of the further sticks, where pads put their cross.

struct CJOYSTICK_AXES {
    int16_t stick_x, stick_y;  // -128..128, 0 at rest
    uint8_t pad_left, pad_right, pad_up, pad_down;
};
extern CJOYSTICK_AXES joystick_axes[JOYSTICK_SLOTS];
// Joysticks sampled in the last frame (0: none).
extern int joystick_count;

struct JOYSTICK_INFO;
void sample_joystick_axes(int index, const JOYSTICK_INFO& from);

// Tests and machines without a joystick driver: a joystick in this state is
// sampled at the next update_joysticks, as a device would be. Up to 32 buttons,
// bit b of `buttons` = button b held.
struct CJOYSTICK_INPUT {
    uint8_t left, right, up, down;
    CJOYSTICK_AXES axes;
    uint8_t button_count;
    uint32_t buttons;
};
void simulate_joystick(int index, const CJOYSTICK_INPUT& state);
void sample_simulated_joysticks();
void clear_simulated_joysticks();

// ---------------------------------------------------------------------------
// Keyboard focus of the window, from the library's display switch callbacks,
// sampled once per frame.

extern uint32_t focus_out_count;  // times the window lost the focus so far
extern uint8_t window_focused;
void install_focus_callbacks();
// The callbacks themselves (library threads); tests call them to stand in.
void focus_out_callback();
void focus_in_callback();
void sample_focus();

// ---------------------------------------------------------------------------
// Program timers can be held: while held they do not advance.

extern uint8_t timers_held;
void hold_timers(int on);
