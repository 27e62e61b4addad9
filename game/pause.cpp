// Pausing a game: every process but the main program is held where it is,
// the program timers stand still, sounds stop and "Pausa" shows over the
// maze. Resuming lets everything go on from the very same state.
#include "game/game.h"

uint8_t game_paused = 0;

namespace {
int pause_text = 0;
uint32_t focus_losses_seen = 0;
uint32_t pads_lost_seen = 0;
}  // namespace

// A pad pulled out leaves its player without control, as a focus loss does.
void watch_focus() {
    focus_losses_seen = focus_out_count;
    pads_lost_seen = gamepads_removed;
}

bool resume_wanted() { return last_scancode == KEY_P || last_scancode == KEY_PAUSE || pad_pause_pressed(); }

bool pause_wanted() {
    bool focus_lost = focus_out_count != focus_losses_seen || gamepads_removed != pads_lost_seen;
    focus_losses_seen = focus_out_count;
    pads_lost_seen = gamepads_removed;
    // Both looks run, so a pad press is not left to count later.
    bool asked = resume_wanted();
    return asked || focus_lost;
}

void pause_game(CPROCESS* main_program) {
    game_paused = 1;
    hold_processes(main_program);
    hold_timers(1);
    stop_sound(-1);
    pause_text = write_text(GAME_FONT, PAUSE_TEXT_X, PAUSE_TEXT_Y, ALIGN_TOP, TEXT_PAUSED);
}

void resume_game() {
    delete_text(pause_text);
    pause_text = 0;
    hold_timers(0);
    release_processes();
    // Focus lost while paused does not pause again.
    watch_focus();
    game_paused = 0;
}
