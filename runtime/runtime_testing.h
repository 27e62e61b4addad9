// Runtime lifecycle, the part only tests use: a stand-in for the exit text's
// wait and the reset that lets a test start afresh. Reached through
// runtime/vexo_testing.h.
#pragma once

typedef void (*EXIT_TEXT_WAIT_HOOK)(int milliseconds);

struct RUNTIME_TESTING {
    // While set, the end sequence calls this with the length of the exit
    // text's wait instead of resting, so the screen can be read while the
    // text shows.
    EXIT_TEXT_WAIT_HOOK exit_text_wait_hook = nullptr;
    // While set, the picture hash is taken row by row through the portable
    // code, as it was before the whole-buffer path: the benchmark's reference.
    // The value is the same either way.
    bool picture_hash_by_rows = false;
};
// Back to its start value in reset_runtime_for_tests.
extern RUNTIME_TESTING runtime_testing;

// Undoes start_runtime_headless and every table, so a test can start afresh.
void reset_runtime_for_tests();
