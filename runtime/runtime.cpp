// Program entry, start-up in a fixed order, the exit request and shutdown.
#include <allegro.h>

#include <algorithm>
#include <cerrno>
#include <cstdio>
#include <cstdlib>
#include <ctime>
#include <vector>

#include "devices/devices_local.h"
#include "graphics/graphics_local.h"
#include "graphics/sprite_cache.h"
#include "process/process_local.h"
#include "runtime/runtime_local.h"
#include "screen/screen_local.h"

// Atomic because close_button_hook stores to it from the library's window thread, while
// request_exit and the frame loop use it on the main thread; 1 means an exit is asked for.
std::atomic<uint8_t> exit_requested{0};
// Kept terminated: request_exit and both start-up paths clear its first byte, and snprintf stops
// at 127 characters plus the terminator.
char exit_text[EXIT_TEXT_SIZE];
// run_program returns this once the loop ends, so it stays 0 unless request_exit gave another
// code.
int32_t exit_code = 0;
EXIT_QUERY_HOOK exit_query_hook = nullptr;
GAME_STATUS_HOOK game_status_hook = nullptr;
RUNTIME_TESTING runtime_testing;

namespace {
// Text is drawn without a background; the library keeps this setting only in
// its older interface.
void transparent_text_background() {
#pragma GCC diagnostic push
#pragma GCC diagnostic ignored "-Wdeprecated-declarations"
    text_mode(-1);
#pragma GCC diagnostic pop
}

// The program as started: its arguments, and whether the library runs.
struct CPROGRAM {
    int argc = 0;
    char** argv = nullptr;
    bool started = false;
};
// started guards the window calls below and lets start_runtime_headless reuse a library that is
// already running; stop_runtime_headless clears it.
CPROGRAM program;
}  // namespace

CRUNTIME::CRUNTIME() { init_runtime_tables(); }
void CRUNTIME::start_runtime() { (void)::start_runtime(); }
void CRUNTIME::stop_runtime() { ::stop_runtime(); }
void CRUNTIME::main_loop() { ::main_loop(); }
void CRUNTIME::execute_pass() { ::execute_pass(); }
void CRUNTIME::spawn_pass() { ::spawn_pass(); }
void CRUNTIME::reorder_pass() { ::reorder_pass(); }
void CRUNTIME::render_processes() { ::render_processes(); }

void request_exit(const char* text, int32_t code) {
    exit_text[0] = '\0';
    if (text) std::snprintf(exit_text, sizeof exit_text, "%s", text);
    exit_code = code;
    // Stored last, after the text and the code it reports.
    exit_requested = 1;
}

void set_window_identity(const char* title, const char* instance, const char* wm_class) {
    if (!program.started || video_system.headless) return;
    if (instance && wm_class) set_window_class(instance, wm_class);
    if (title) set_window_title(title);
}

namespace {
// A graphic's pixel as opaque ARGB, or 0 (transparent) for its mask colour.
uint32_t icon_pixel(BITMAP* b, int x, int y) {
    int depth = bitmap_color_depth(b);
    int c = getpixel(b, x, y);
    // The mask test comes before any palette lookup, so the mask index is transparent whatever its
    // palette entry holds.
    if (c == bitmap_mask_color(b)) return 0;
    int r = 0, g = 0, bl = 0;
    if (depth == 8) {
        const CPALETTE_ENTRY& e = game_palette[c & 255];
        // Palette entries are 6-bit; the masks keep each index inside the 64-entry scale table,
        // which widens 63 to full intensity.
        r = _rgb_scale_6[e.r & 63], g = _rgb_scale_6[e.g & 63], bl = _rgb_scale_6[e.b & 63];
    } else {
        r = getr_depth(depth, c), g = getg_depth(depth, c), bl = getb_depth(depth, c);
    }
    return 0xFF000000u | uint32_t(r) << 16 | uint32_t(g) << 8 | uint32_t(bl);
}
}  // namespace

int set_window_icon(int file, int graph, const int* sizes, int count) {
    if (!program.started || video_system.headless || !sizes || count <= 0 || count > 8) return 0;
    const CGRAPHIC* g = find_graphic(file, graph);
    if (!g || !g->bitmap) return 0;
    BITMAP* b = g->bitmap;
    std::vector<uint32_t> pixels;
    // Each size's size-by-size pixels are appended in turn, so the buffer holds the squares back
    // to back in the order of sizes.
    for (int i = 0; i < count; ++i) {
        int size = sizes[i];
        // A bad size later in the list returns 0 with nothing set, even after earlier squares were
        // built.
        if (size < 1 || size > 1024) return 0;
        // Whole-pixel squares, an eighth of the icon left free around them.
        int factor = std::max(1, (size * 7 / 8) / std::max(b->w, b->h));
        // With a 32-pixel graphic, size 48 gives factor 42 / 32 = 1 and an 8-pixel border; size
        // 256 gives 224 / 32 = 7 and a 16-pixel border; a graphic wider than the square keeps
        // factor 1, a negative offset and only its centre.
        int ox = (size - b->w * factor) / 2, oy = (size - b->h * factor) / 2;
        for (int y = 0; y < size; ++y)
            for (int x = 0; x < size; ++x) {
                int sx = x - ox, sy = y - oy;
                bool inside = sx >= 0 && sy >= 0 && sx < b->w * factor && sy < b->h * factor;
                // Integer division maps each icon pixel back to one graphic pixel, so every
                // graphic pixel becomes a factor-by-factor block.
                pixels.push_back(inside ? icon_pixel(b, sx / factor, sy / factor) : 0);
            }
    }
    set_window_icon_pixels(pixels.data(), sizes, count);
    return 1;
}

void set_exit_query_hook(EXIT_QUERY_HOOK hook) { exit_query_hook = hook; }
void set_game_status_hook(GAME_STATUS_HOOK hook) { game_status_hook = hook; }

// Runs on the library's window thread: one atomic store.
void close_button_hook() { exit_requested.store(1); }
END_OF_FUNCTION(close_button_hook)

bool start_runtime() {
    // Without a system driver the library crashes in its timer start-up, so
    // nothing else may be touched.
    if (allegro_init() != 0) return false;
    program.started = true;
    watch_for_lost_display();
    start_keyboard();
    install_timer();
    start_mouse();
    install_joysticks();
    start_gamepads();
    init_sound(-1, -1);
    // Strings are read as single-byte characters rather than in the library's default encoding.
    set_uformat(U_ASCII);
    start_clock();
    transparent_text_background();
    seed_random(int(std::time(nullptr)));
    exit_text[0] = '\0';
    return true;
}

bool start_runtime_headless() {
    if (!program.started) {
        // Installed only once; a later headless start keeps the running library and only sets the
        // flags again.
        if (install_allegro(SYSTEM_NONE, &errno, std::atexit) != 0) return false;
        program.started = true;
    }
    video_system.headless = 1;
    set_uformat(U_ASCII);
    transparent_text_background();
    exit_text[0] = '\0';
    return true;
}

void stop_runtime() {
    stop_gamepads();
    destroy_screen_buffers();
    clear_sprite_cache();
}

void stop_runtime_headless() {
    // Resources go before the buffers and the library, and started is cleared last so a later
    // headless start installs the library again.
    release_all_resources();
    stop_runtime();
    allegro_exit();
    program.started = false;
}

// The usual cause is the X display: say which one was tried.
void report_no_display() {
    const char* display = std::getenv("DISPLAY");
    if (display && *display)
        std::fprintf(stderr, "cannot start: no display or system driver available (DISPLAY=%.100s could not be opened)\n",
                     display);
    else
        std::fputs("cannot start: no display or system driver available (DISPLAY is not set)\n", stderr);
}

int run_program(int argc, char** argv, CPROCESS* (*create_main)()) {
    program.argc = argc;
    program.argv = argv;
    // On failure the library never started, so nothing is shut down before returning 1.
    if (!start_runtime()) {
        report_no_display();
        return 1;
    }
    set_close_button_callback(close_button_hook);
    create_main();
    main_loop();
    // Resources are released while the library still runs, then the buffers, then the library
    // itself.
    release_all_resources();
    stop_runtime();
    allegro_exit();
    return exit_code;
}
