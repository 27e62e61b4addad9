// Maze rules: every test reads one pixel of the maze map (graph 2) or of the
// background, where an eaten item leaves ERASED_INDEX. Nothing is cached.
#include "game/game.h"

int maze_cell(int x, int y) {
    bool tunnel_row = y == TUNNEL_Y0 || y == TUNNEL_Y1;
    if ((x >= MAZE_LEFT && x <= MAZE_RIGHT) || !tunnel_row)
        return static_cast<int>(graphic_get_pixel(GAME_FILE, GRAPH_MAZE_MAP, map_column(x), map_row(y)));
    return CELL_PATH;
}

bool player_can_enter(int x, int y) {
    int c = maze_cell(x, y);
    return c == CELL_PELLET || c == CELL_PATH || c == CELL_DOT;
}

int item_at(int x, int y) {
    if (background_get_pixel(x, y) == ERASED_INDEX) return 0;
    return maze_cell(x, y);
}

bool ghost_can_move(int x, int y, int dir) {
    int c = maze_cell(x + DIR_STEP_X[dir], y + DIR_STEP_Y[dir]);
    if (c == CELL_DOOR && dir == DIR_DOWN && maze_cell(x, y) == CELL_PATH) return false;
    return c == CELL_PELLET || c == CELL_DOOR || c == CELL_PATH || c == CELL_DOT;
}

int open_directions(int x, int y) {
    int count = 0;
    for (int dir = 0; dir < 4; dir++)
        if (ghost_can_move(x, y, dir)) count++;
    return count;
}

int wrap_tunnel_x(int x) {
    if (x <= TUNNEL_WRAP_LEFT) return x + TUNNEL_WRAP_SPAN;
    if (x > TUNNEL_WRAP_RIGHT) return x - TUNNEL_WRAP_SPAN;
    return x;
}
