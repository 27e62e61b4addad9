// Runtime lifecycle, the part only tests use: every module afresh, in turn.
#include "devices/devices_local.h"
#include "devices/devices_testing.h"
#include "graphics/graphics_local.h"
#include "graphics/graphics_testing.h"
#include "process/process_local.h"
#include "runtime/replay_local.h"
#include "runtime/runtime_local.h"
#include "runtime/runtime_testing.h"
#include "screen/screen_local.h"
#include "screen/screen_testing.h"

void reset_runtime_for_tests() {
    // Live processes go first; then the spawn list and the process table are built afresh.
    destroy_all_processes();
    destroy_spawn_list();
    init_spawn_list();
    init_process_table();
    current_index = -1;
    reset_text_state();
    reset_input_state();
    reset_sound_state();
    reset_screen_state();
    reset_graphics_state();
    exit_requested = 0;
    exit_code = 0;
    exit_text[0] = '\0';
    exit_query_hook = nullptr;
    game_status_hook = nullptr;
    release_processes();
    hold_timers(0);
    // Every testing switch and counter returns to its start value; the timer ticks, fps and the
    // tick counters go to zero, but frame_gate goes to 1.
    runtime_testing = RUNTIME_TESTING{};
    for (int32_t& t : timers) t = 0;
    pending_ticks = 0;
    fps_ticks = 0;
    frame_gate = 1;
    fps = 0.0f;
    // Outside values posted during a test are forgotten as well.
    forget_outside_values();
}
