// Input, sound and timing, the runtime's own part: device start-up and the
// per-frame sampling, the sound system, and the clock the timer thread drives.
#pragma once

#include <atomic>
#include <cstdint>
#include <vector>

#include "devices/devices.h"
#include "base/shared.h"

// ---------------------------------------------------------------------------
// The devices that started: set at start-up (gamepads: until stopped) and
// kept for the run, since a test cannot take a driver back.

struct CDEVICES {
    uint8_t keyboard_ready = 0;
    uint8_t mouse_ready = 0;
    // Where SDL's joystick part cannot start, it stays 0 and no pad is ever seen.
    uint8_t gamepads_ready = 0;
};
extern CDEVICES devices;

// ---------------------------------------------------------------------------
// Keyboard: state for the whole run; tests reset it.

extern uint8_t exit_key_enabled;
extern int exit_key;

void start_keyboard();
// True while the exit key is enabled and held.
bool exit_key_held();
void poll_keys();
// Per-frame step: one buffered key into last_key / last_scancode.
void read_buffered_key();

// ---------------------------------------------------------------------------
// Mouse and joysticks

extern uint8_t joystick_ready;

void start_mouse();

void install_joysticks();
void update_joysticks();
void free_joysticks();


// ---------------------------------------------------------------------------
// Sound system: installed once at start-up.

extern uint8_t sound_ready;
extern int digi_voices;
extern int midi_voices;

bool init_sound(int digi, int midi);


// ---------------------------------------------------------------------------
// Clock. The timer thread's callbacks write only these atomics; the main
// thread reads and resets them.

extern std::atomic<int> frame_gate;
extern std::atomic<int> pending_ticks;
extern std::atomic<int> fps_ticks;

void frame_tick();
void centisecond_tick();
void start_clock();
void stop_clock();
void advance_timers();
// advance_timers in two steps, so a replay can record or give the ticks.
int take_elapsed_ticks();
// The generator's next 15 bits (0..32767), as rand_range draws them.
int random_bits();
void advance_timers_by(int ticks);
// Counts a drawn frame and updates fps once more than a second has passed.
void measure_frame_rate();
// Sleeps 1 ms, then until the frame tick opens the gate; closes it again.
void wait_frame_tick();

// ---------------------------------------------------------------------------
// Joysticks beyond the library's record

struct JOYSTICK_INFO;
// The first stick's position and the last stick's direction flags of joystick
// `index` from the library's record of it.
void sample_joystick_axes(int index, const JOYSTICK_INFO& from);
// Every joystick's extra state back to rest, none counted.
void clear_joystick_axes();

// Machines without a joystick driver (a replay played back, tests): a
// joystick in this state is sampled at the next update_joysticks, as a device
// would be. Up to 32 buttons, bit b of `buttons` = button b held.
struct CJOYSTICK_INPUT {
    uint8_t left, right, up, down;
    CJOYSTICK_AXES axes;
    uint8_t button_count;
    uint32_t buttons;
};
void simulate_joystick(int index, const CJOYSTICK_INPUT& state);
void sample_simulated_joysticks();
void clear_simulated_joysticks();

// A replay played back: the pads' state as recorded, in place of SDL's.
void give_gamepads(const CGAMEPAD (&pads)[GAMEPAD_SLOTS], uint32_t removed);

// ---------------------------------------------------------------------------
// Gamepads (SDL): started after the library's devices, sampled after them
// every frame, stopped at shutdown. Tests start and stop them around SDL's
// virtual pads.

void start_gamepads();
// Opens pads plugged in, closes pads pulled out, samples every open pad.
void update_gamepads();
// Closes every pad; the slots and the removal count start from zero again.
void stop_gamepads();

// ---------------------------------------------------------------------------
// Keyboard focus of the window, from the library's display switch callbacks,
// sampled once per frame.

// The focus as sampled for this frame, and the program's hold on its timers
// (while it pauses): for the run, wiped by reset_focus_state.
struct CFOCUS {
    uint8_t window_focused = 1;
    uint8_t timers_held = 0;
};
extern CFOCUS focus;
void install_focus_callbacks();
// The callbacks themselves (library threads); tests call them to stand in.
void focus_out_callback();
void focus_in_callback();
void sample_focus();
// Focus losses from now until `ms` milliseconds have passed are the
// program's own (a window it re-opens) and are not counted; 0 ends the hold.
void hold_focus_changes(int ms);

// Keys queued by tests while no keyboard driver is installed, in readkey()
// form; emptied by reset_input_state.
constexpr int KEY_QUEUE_SIZE = 64;
struct CKEY_QUEUE {
    int keys[KEY_QUEUE_SIZE] = {};
    int head = 0;
    int count = 0;
};
extern CKEY_QUEUE key_queue;

// Keys pressed since the last sample, per scancode, so that a press and
// release between two samples still shows for one frame. The keyboard runs
// polled: the library hands each buffered press to the callback inside its
// poll, on this thread, and a tap leaves no other trace in its table.
struct CKEY_TAPS {
    uint8_t pressed[KEY_MAX] = {};
    // Keys a test puts in the buffer are typed, not pressed.
    uint8_t simulating = 0;
};
extern CKEY_TAPS key_taps;

// What the callbacks report, from the library's thread. Atomics cannot be
// copied, so a reset stores each one.
struct CFOCUS_REPORTS {
    std::atomic<uint32_t> outs{0};
    std::atomic<uint8_t> focused{1};
    // Steady-clock milliseconds until which focus losses are not counted.
    std::atomic<int64_t> held_until{0};
};
extern CFOCUS_REPORTS focus_reports;

// While a run is rendered to a video, every sound the library would be asked
// to play or stop, with the very values it would be given (volume and pan
// 0..255, frequency in thousandths of the sample's rate), sound device or
// not. A stop of no sample (nullptr) stops them all.
struct SAMPLE;
extern void (*sound_play_hook)(const SAMPLE* sample, int volume, int pan, int frequency, int loop);
extern void (*sound_stop_hook)(const SAMPLE* sample);

// What only tests look at: the sound requests and the largest sound claim.
enum SOUND_CALL_KIND : uint8_t { SOUND_PLAY, SOUND_STOP };
struct SOUND_CALL {
    SOUND_CALL_KIND kind;
    int id;         // negative from stop_sound(-1): every sound
    int volume;     // 0 for a stop
    int frequency;  // 0 for a stop
    int loop;       // the slot's loop flag; 0 for a stop or an empty slot
    bool operator==(const SOUND_CALL&) const = default;
};

struct DEVICES_TESTING {
    // While set, every play and stop request is appended here as the caller
    // made it, whether or not a sound system is installed, so a headless test
    // can see what the game asked to hear. Playback is unchanged.
    std::vector<SOUND_CALL>* sound_calls = nullptr;
    // The largest WAV data length the sound files' check let through to the
    // library, which reserves that much before it reads.
    uint64_t largest_sound_claim = 0;
};
// Both back to their start values in reset_sound_state.
extern DEVICES_TESTING devices_testing;
