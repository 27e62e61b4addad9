// Runtime lifecycle, the runtime's own part: start-up and shutdown in a fixed
// order, the exit state, and the frame loop in its steps.
#pragma once

#include <atomic>
#include <cstdint>

#include "runtime/runtime.h"

class CRUNTIME {
public:
    CRUNTIME();
    void start_runtime();
    void stop_runtime();
    void main_loop();
    void execute_pass();
    void spawn_pass();
    void reorder_pass();
    void render_processes();
};
extern CRUNTIME runtime;

// ---------------------------------------------------------------------------
// Exit state: set by request_exit and the close button (window thread), read
// and cleared by the frame loop.

constexpr int EXIT_TEXT_SIZE = 128;
extern std::atomic<uint8_t> exit_requested;
extern char exit_text[EXIT_TEXT_SIZE];
extern int32_t exit_code;
extern EXIT_QUERY_HOOK exit_query_hook;
extern GAME_STATUS_HOOK game_status_hook;

// Runs on the library's window thread: one atomic store.
void close_button_hook();

// ---------------------------------------------------------------------------
// Start-up and shutdown

// Starts the library and the devices; false when no system driver could be
// started (no display), in which case nothing else was touched.
[[nodiscard]] bool start_runtime();
// Destroys the screen buffers and every scratch bitmap.
void stop_runtime();
// One line on stderr when start_runtime fails, naming the DISPLAY tried.
void report_no_display();

// ---------------------------------------------------------------------------
// Frames

enum FRAME_RESULT {
    FRAME_CONTINUE,    // the loop goes on
    FRAME_END,         // exit key or confirmed exit request: run the end sequence
    FRAME_STOP,        // no video mode or no process left: return at once
};

// Before the first frame: poll the keyboard and take the first z snapshot.
void begin_frames();
// One frame in its fixed order. Paced frames wait for the frame tick and
// present; unpaced ones (tests, benchmarks) do neither.
FRAME_RESULT run_frame(bool paced);
// Fade out, show exit_text for 3 seconds, free joysticks, stop the clock.
void end_sequence();
void main_loop();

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
    // While set, every picture hash read only where rows changed is checked
    // against one that reads every byte; each difference is counted here.
    bool picture_hash_checked = false;
    int picture_hash_differences = 0;
    // While set, a replay that plays keeps no fingerprints: the benchmark's
    // reference for what they cost.
    bool replay_without_fingerprints = false;
};
// Back to its start value in reset_runtime_for_tests.
extern RUNTIME_TESTING runtime_testing;
