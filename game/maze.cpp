// Maze rules: every test reads one pixel of the maze map (graph 2) or of the
// background, where an eaten item leaves ERASED_INDEX. Nothing is cached.
#include "game/game.h"

const int DIR_STEP_X[4] = {-2, 2, 0, 0};
const int DIR_STEP_Y[4] = {0, 0, 2, -2};

int maze_cell(int x, int y) {
    bool tunnel_row = y == TUNNEL_Y0 || y == TUNNEL_Y1;
    if ((x >= MAZE_LEFT && x <= MAZE_RIGHT) || !tunnel_row)
        // C++ division truncates toward zero, so x = 104 still reads column 0.
        return static_cast<int>(graphic_get_pixel(GAME_FILE, GRAPH_MAZE_MAP, (x - MAZE_LEFT) / 2, (y - 1) / 2));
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
    if (x <= 95) return x + 450;
    if (x > 545) return x - 450;
    return x;
}
