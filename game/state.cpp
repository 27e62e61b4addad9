// Game state.
#include "game/game.h"

int32_t score = 0;
int32_t prev_score = 0;
int32_t level = 1;
int32_t items_eaten = 0;
int32_t lives = 0;
int32_t lives_shown = 0;
int32_t record = INITIAL_RECORD;
int32_t level_wraps = 0;
int32_t game_stage = STAGE_NONE;
CPROCESS* player = nullptr;
CPROCESS* life_icons[MAX_LIFE_ICONS] = {};
int press_key_text = 0;

int snd_eat_ghost = 0;
int snd_eat_fruit = 0;
int snd_dot = 0;
int snd_pellet = 0;
int snd_start = 0;
int snd_death = 0;
int snd_title = 0;

void reset_game_state() {
    score = 0;
    prev_score = 0;
    level = 1;
    items_eaten = 0;
    lives = 0;
    lives_shown = 0;
    record = INITIAL_RECORD;
    level_wraps = 0;
    game_stage = STAGE_NONE;
    player = nullptr;
    for (CPROCESS*& icon : life_icons) icon = nullptr;
    press_key_text = 0;
    snd_eat_ghost = snd_eat_fruit = snd_dot = snd_pellet = 0;
    snd_start = snd_death = snd_title = 0;
    game_paused = 0;
    reset_pad_edges();
}

// Spare lives: none left once a game is over (lives is then -1).
void report_game_status(CGAME_STATUS& status) {
    status.stage = game_stage;
    status.score = score;
    status.level = level;
    status.wraps = level_wraps;
    status.lives = lives < 0 ? 0 : lives;
}
