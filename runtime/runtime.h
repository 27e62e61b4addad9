// Runtime lifecycle, the part a program calls: the whole program in one call,
// the window's names and the exit request.
#pragma once

#include <cstddef>
#include <cstdint>

struct CPROCESS;

// The whole program: starts the library and the devices, makes the main
// process with `create_main`, runs one frame per loop until the end, shuts
// down. Returns the exit code (1 when no display or system driver could start).
int run_program(int argc, char** argv, CPROCESS* (*create_main)());

// The whole program as run_program, with the replay options: none runs
// run_program unchanged; "--record FILE" plays and keeps the game as a
// replay; "--replay FILE" shows one in a window; "--replay FILE --verify"
// checks every frame without a display (exit 0, or 1 with one line naming
// the fault); "--help" and "--version" print and return 0; anything else
// prints the usage on standard error and returns 2.
int run_program_with_replays(int argc, char** argv, const char* name, const char* version, CPROCESS* (*create_main)());

// Without a display, for tools that draw offline (and for tests): the
// library's null system, no timers, keyboard or sound; modes open on memory
// bitmaps. False when the library cannot start.
[[nodiscard]] bool start_runtime_headless();
// Ends a headless run: unloads every resource, destroys the screen buffers and
// shuts the library down.
void stop_runtime_headless();

// Names the program's window: its title, and the instance and class names
// desktops match launchers against. Call it before the first mode opens; none
// leaves that name as it is; does nothing without a display.
void set_window_identity(const char* title, const char* instance, const char* wm_class);
// The window's icon at `count` sizes (1..8 of them, 1..1024 pixels square):
// graphic `graph` of file `file` enlarged by whole pixels, centred on a
// transparent square with an eighth of it free. 1 when set; 0 for a missing
// graphic, bad sizes or no display.
int set_window_icon(int file, int graph, const int* sizes, int count);

// Asks the loop to end after this frame, showing `text` for 3 seconds and
// returning `code`. Copies at most 127 characters (none or "": no text).
void request_exit(const char* text, int32_t code);

// Asked at each frame while an exit is requested: 0 cancels the request,
// anything else confirms it. None (the start value) confirms at once.
typedef int (*EXIT_QUERY_HOOK)();
void set_exit_query_hook(EXIT_QUERY_HOOK hook);

// How a game stands, for the outcome a verified replay reports: the program
// fills it in when asked, the runtime only reads it (once a frame while a
// replay plays), so the numbers are the program's own as the re-run left them.
enum GAME_STAGE : int32_t {
    STAGE_NONE = 0,       // no game yet: loading, the first title
    STAGE_PLAYING = 1,    // a game is in progress
    STAGE_GAME_OVER = 2,  // the last game ended with no life left
    STAGE_ABANDONED = 3,  // the player ended the last game
};
struct CGAME_STATUS {
    int32_t stage = STAGE_NONE;
    int32_t score = 0;
    int32_t level = 0;
    int32_t wraps = 0;  // times the levels started over
    int32_t lives = 0;  // spare lives left
};
typedef void (*GAME_STATUS_HOOK)(CGAME_STATUS& status);
// None (the start value): a replay reports no games.
void set_game_status_hook(GAME_STATUS_HOOK hook);

// Values from the outside world (a server's answer, say), which a replay
// keeps so that it shows the same screens with no network. Posts `size`
// bytes (at most 64 KiB) on `channel` (0..255) from any thread: it reaches
// take_outside_value at the next frame's sampling, in the order posted. 1
// when taken in, 0 when refused; while a replay plays, posts are ignored.
int post_outside_value(int channel, const void* bytes, size_t size);
// For process bodies: the oldest value of `channel` that reached this frame
// or an earlier one, copied into `buffer` and removed when it fits in
// `capacity`; its size (larger than `capacity`: not copied, still there),
// or -1 when none is waiting.
long take_outside_value(int channel, void* buffer, size_t capacity);
