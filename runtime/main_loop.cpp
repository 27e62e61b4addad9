// The main loop: one frame per iteration, its steps in a fixed order.
#include <allegro.h>

#include <cstring>

#include "devices/devices_local.h"
#include "graphics/graphics_local.h"
#include "process/process_local.h"
#include "runtime/replay_local.h"
#include "runtime/runtime_local.h"
#include "screen/screen_local.h"

// Polls and samples the keys once before the first frame. When a replay is on, it also closes the
// replay's frame 0 as a frame with no picture; playback's "game ended here" check skips that
// frame.
void begin_frames() {
    poll_keys();
    replay_sample(SOURCE_KEYS);
    take_z_snapshot();
    if (replay_mode != REPLAY_OFF) replay_end_frame(false, FRAME_CONTINUE);
}

namespace {

// A replay records or gives each outside value right where it is sampled.
FRAME_RESULT frame_steps(bool paced) {
    // A held exit key ends the loop before anything is sampled. run_frame still closes the replay
    // frame, marked as ended.
    if (exit_key_held()) return FRAME_END;
    poll_keys();
    replay_sample(SOURCE_KEYS);
    replay_sample(SOURCE_EXIT);
    if (exit_requested) {
        // The hook's result replaces the request, so a zero return lets the frame go on.
        if (exit_query_hook) exit_requested = uint8_t(exit_query_hook());
        if (exit_requested) return FRAME_END;
    }
    // The measured ticks pass through replay_elapsed, which records them or, in playback, gives
    // the recorded count instead. That way timers advance the same way on every run.
    advance_timers_by(replay_elapsed(take_elapsed_ticks()));
    replay_take_outside_values();

    execute_pass();
    if (!video_state.video_ready) return FRAME_STOP;
    if (video_state.current_depth == 8 && palette_state.trans_table_dirty) rebuild_trans_table();

    read_buffered_key();
    replay_sample(SOURCE_BUFFERED_KEY);
    handle_display_keys();
    update_mouse();
    replay_sample(SOURCE_MOUSE);
    // This comes before update_joysticks, so recorded joysticks are simulated first and then
    // sampled like real ones.
    replay_before_joysticks();
    update_joysticks();
    replay_sample(SOURCE_JOYSTICKS);
    update_gamepads();
    replay_sample(SOURCE_GAMEPADS);
    sample_focus();
    replay_sample(SOURCE_FOCUS);
    if (!video_state.video_ready) return FRAME_STOP;

    restore_back_buffer();

    spawn_pass();
    reorder_pass();
    take_z_snapshot();
    // An empty z order means no process is left, so the loop stops.
    if (process_table.z_head == -1) return FRAME_STOP;

    acquire_bitmap(screen_buffers.back_buffer);
    render_processes();
    // Resets the clip to the whole buffer, 0..w-1 by 0..h-1.
    set_clip_rect(screen_buffers.back_buffer, 0, 0, screen_buffers.back_buffer->w - 1,
                  screen_buffers.back_buffer->h - 1);
    release_bitmap(screen_buffers.back_buffer);

    measure_frame_rate();
    replay_sample(SOURCE_FPS);
    // The back buffer is hashed here, before the frame is presented.
    replay_frame_drawn();
    // Unpaced frames neither wait for the tick nor present. This covers verification and the first
    // of two frames when space is held.
    if (paced) {
        wait_frame_tick();
        present_frame();
    }
    return FRAME_CONTINUE;
}

}  // namespace

// Closes each frame's replay record. Drawn is true only for a frame that ran to its end.
FRAME_RESULT run_frame(bool paced) {
    FRAME_RESULT r = frame_steps(paced);
    if (replay_mode != REPLAY_OFF) replay_end_frame(r == FRAME_CONTINUE, r);
    return r;
}

void end_sequence() {
    if (!video_system.headless && screen) {
        if (video_state.current_depth == 8) {
            // The runtime's fade, which a scaled display shows step by step;
            // the library's would only change a palette nobody sees there.
            fade_off_speed(5);
            clear_bitmap(screen);
            set_palette(default_palette);
        }
        if (exit_text[0]) {
            int w = gfx_driver ? gfx_driver->w : 0;
            int h = gfx_driver ? gfx_driver->h : 0;
            clear_bitmap(screen);
            // Centres the text for 8-pixel-wide glyphs. On a 640-wide display, 10 characters start
            // at 320 - 40 = 280.
            textout_ex(screen, font, exit_text, w / 2 - 4 * int(std::strlen(exit_text)), h / 2 - 8,
                       makecol(255, 255, 255), -1);
            if (runtime_testing.exit_text_wait_hook)
                runtime_testing.exit_text_wait_hook(3000);
            else
                rest(3000);
        }
    }
    free_joysticks();
    stop_clock();
    if (screen) clear_bitmap(screen);
}

void main_loop() {
    begin_frames();
    for (;;) {
        switch (run_frame(true)) {
        case FRAME_CONTINUE:
            continue;
        case FRAME_END:
            end_sequence();
            return;
        // FRAME_STOP returns without end_sequence: no fade and no exit text.
        case FRAME_STOP:
            return;
        }
    }
}
