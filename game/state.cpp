// Game state.
#include "game/game.h"

GAME_STATE game_state;
GAME_SOUNDS game_sounds;

int32_t& score = game_state.score;
int32_t& prev_score = game_state.prev_score;
int32_t& level = game_state.level;
int32_t& items_eaten = game_state.items_eaten;
int32_t& lives = game_state.lives;
int32_t& lives_shown = game_state.lives_shown;
int32_t& record = game_state.record;
int32_t& level_wraps = game_state.level_wraps;
int32_t& game_stage = game_state.game_stage;
CPROCESS*& player = game_state.player;
CPROCESS* (&life_icons)[MAX_LIFE_ICONS] = game_state.life_icons;
int& press_key_text = game_state.press_key_text;
int& snd_eat_ghost = game_sounds.eat_ghost;
int& snd_eat_fruit = game_sounds.eat_fruit;
int& snd_dot = game_sounds.dot;
int& snd_pellet = game_sounds.pellet;
int& snd_start = game_sounds.start;
int& snd_death = game_sounds.death;
int& snd_title = game_sounds.title;

// Spare lives: none left once a game is over (lives is then -1).
void report_game_status(CGAME_STATUS& status) {
    status.stage = game_stage;
    status.score = score;
    status.level = level;
    status.wraps = level_wraps;
    status.lives = lives < 0 ? 0 : lives;
}
