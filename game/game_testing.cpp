// The game, the part only tests and benchmarks use: starting afresh.
#include "game/game_testing.h"

void reset_game_state() {
    game_state = GAME_STATE{};
    game_sounds = GAME_SOUNDS{};
    game_paused = 0;
    reset_pad_edges();
}
