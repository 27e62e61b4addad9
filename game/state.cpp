// Game state.
#include "game/game.h"

GAME_STATE game_state;
GAME_SOUNDS game_sounds;

// Spare lives: none left once a game is over (lives is then -1).
void report_game_status(CGAME_STATUS& status) {
    status.stage = game_state.game_stage;
    status.score = game_state.score;
    status.level = game_state.level;
    status.wraps = game_state.level_wraps;
    status.lives = game_state.lives < 0 ? 0 : game_state.lives;
}
