// Input and sound, the part only tests use: a log of what the program asked
// to hear, the largest sound length let through to the library, and keys fed
// without a keyboard driver. Reached through runtime/vexo_testing.h; the
// sound and input sources keep it, and nothing else of the runtime reads it.
#pragma once

#include <cstdint>
#include <vector>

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

// Keyboard values, exit key, key queue, mouse record and focus back to their
// initial state (the key table and mouse variables too while no driver owns
// them).
void reset_input_state();
// Every sound slot emptied, every id handed back and the sound log unset; the
// installed sound system is kept.
void reset_sound_state();

// Without a keyboard driver keys are queued as readkey() values, taken one a
// frame as the buffered key; with one they are simulated key presses.
void queue_key(int readkey_value);
