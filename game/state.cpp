// Game state and level tables.
#include "game/game.h"

int32_t score = 0;
int32_t prev_score = 0;
int32_t level = 1;
int32_t items_eaten = 0;
int32_t lives = 0;
int32_t lives_shown = 0;
int32_t record = INITIAL_RECORD;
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

//                                                 -    1    2    3    4    5    6    7    8    9   10
const int32_t fright_frames[LEVEL_COUNT + 1] =      {0, 300, 240, 180, 140, 120, 100,  80,  60,  40,   0};
const int32_t chase_chance[LEVEL_COUNT + 1] =       {0,  10,  30,  50,  65,  75,  85,  90,  95, 100, 100};
const int32_t fruit_points[LEVEL_COUNT + 1] =       {0, 100, 300, 500, 500, 700, 700, 1000, 1000, 2000, 2000};
const int32_t fruit_graph[LEVEL_COUNT + 1] =        {0,  48,  49,  50,  50,  51,  51,  52,  52,  53,  53};
const int32_t fruit_points_graph[LEVEL_COUNT + 1] = {0,  54,  55,  56,  56,  57,  57,  58,  58,  59,  59};

void reset_game_state() {
    score = 0;
    prev_score = 0;
    level = 1;
    items_eaten = 0;
    lives = 0;
    lives_shown = 0;
    record = INITIAL_RECORD;
    player = nullptr;
    for (CPROCESS*& icon : life_icons) icon = nullptr;
    press_key_text = 0;
    snd_eat_ghost = snd_eat_fruit = snd_dot = snd_pellet = 0;
    snd_start = snd_death = snd_title = 0;
    game_paused = 0;
    reset_pad_edges();
}
