// Maze rules: every test reads one pixel of the maze map (graph 2) or of the
// background, where an eaten item leaves ERASED_INDEX. Nothing is cached.
#include "game/game.h"
#include "game/maze_rules.h"

namespace {
// The maze map as the rules read it: graph 2 of the loaded file.
const auto loaded_map = [](int column, int row) { return graphic_get_pixel(GAME_FILE, GRAPH_MAZE_MAP, column, row); };
}  // namespace

int maze_cell(int x, int y) { return maze_rules::cell(loaded_map, x, y); }

bool player_can_enter(int x, int y) { return maze_rules::player_can_enter(loaded_map, x, y); }

int item_at(int x, int y) {
    if (background_get_pixel(x, y) == ERASED_INDEX) return 0;
    return maze_cell(x, y);
}

bool ghost_can_move(int x, int y, int dir) { return maze_rules::ghost_can_move(loaded_map, x, y, dir); }

int open_directions(int x, int y) {
    int count = 0;
    for (int dir = 0; dir < 4; dir++)
        if (ghost_can_move(x, y, dir)) count++;
    return count;
}

int wrap_tunnel_x(int x) { return maze_rules::wrap_tunnel_x(x); }

int clamp_eyes_x(int x) { return maze_rules::clamp_eyes_x(x); }

int eyes_direction(int x, int y) {
    return maze_rules::eyes_direction(
        static_cast<int>(graphic_get_pixel(GAME_FILE, GRAPH_HOMING_MAP, map_column(x), map_row(y))));
}
