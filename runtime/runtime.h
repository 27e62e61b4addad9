// Runtime lifecycle: start-up in a fixed order, the exit request, the main
// loop of one frame per iteration, and shutdown.
#pragma once

#include <atomic>
#include <cstdint>

struct CPROCESS;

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

constexpr int EXIT_TEXT_SIZE = 128;
extern std::atomic<uint8_t> exit_requested;
extern char exit_text[EXIT_TEXT_SIZE];
extern int32_t exit_code;
typedef int (*EXIT_QUERY_HOOK)();
extern EXIT_QUERY_HOOK exit_query_hook;

// Copies at most 127 characters of the text (none: no text).
void request_exit(const char* text, int32_t code);
void set_exit_query_hook(EXIT_QUERY_HOOK hook);
void close_button_hook();

// Names the program's window: its title, and the instance and class names
// desktops match launchers against. Call it before the first mode opens.
void set_window_identity(const char* title, const char* instance, const char* wm_class);

// Starts the library and the devices; false when no system driver could be
// started (no display), in which case nothing else was touched.
[[nodiscard]] bool start_runtime();
void stop_runtime();

// The whole program: start-up, the main process made by `create_main`, the
// loop, shutdown. Returns the exit code.
int run_program(int argc, char** argv, CPROCESS* (*create_main)());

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

// Without a display: the library's null system, no timers, no keyboard driver,
// no sound. Modes open on memory bitmaps. For tests and benchmarks.
[[nodiscard]] bool start_runtime_headless();
// Undoes start_runtime_headless and every table, so a test can start afresh.
void reset_runtime_for_tests();
