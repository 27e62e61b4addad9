// Input and sound, the part only tests use, in the test-support library: the
// resets and keys fed without a keyboard driver. Reached through
// runtime/vexo_testing.h.
#pragma once

// Keyboard values, exit key, key queue, mouse record and focus back to their
// initial state (the key table and mouse variables too while no driver owns
// them).
void reset_input_state();
// Every sound slot emptied, every id handed back and the sound log unset; the
// installed sound system is kept.
void reset_sound_state();
// The focus reports and sample back to a focused window that never lost it.
void reset_focus_state();

// Without a keyboard driver keys are queued as readkey() values, taken one a
// frame as the buffered key; with one they are simulated key presses.
void queue_key(int readkey_value);
