// The maze: one layout in the source gives the picture (graph 1), the maze map
// (graph 2), the homing map (graph 33) and the erasers (graphs 9 and 10), so
// that they agree by construction.
#pragma once

#include <string>
#include <vector>

#include "game/content.h"
#include "image.h"

namespace content::maze {

// The maze's map and picture sizes and its codes are the game's (content.h).
// The homing map runs on past the maze map's right edge along the tunnel, up
// to the eyes' x clamp.
constexpr int MAP_W = MAP_COLUMNS;
constexpr int MAP_H = MAP_ROWS;
constexpr int HOMING_W = HOMING_COLUMNS;
constexpr int PICTURE_W = MAZE_WIDTH;
constexpr int PICTURE_H = MAZE_HEIGHT;

// The house follows the ghosts' starts: the door runs down from just below
// the first ghost's cell (107, 88), the others stand on the house's floor row.
constexpr int DOOR_COLUMN = map_column(GHOST_STARTS[0].x);
constexpr int DOOR_TOP_ROW = map_row(GHOST_STARTS[0].y) + 1;
constexpr int DOOR_BOTTOM_ROW = 100;  // last door cell; below it the house is plain corridor
constexpr int HOUSE_ROW = map_row(GHOST_STARTS[1].y);
constexpr int HOUSE_LEFT = map_column(GHOST_STARTS[1].x), HOUSE_RIGHT = map_column(GHOST_STARTS[3].x);

// Half the width of a corridor's floor in the picture, in pixels.
constexpr int CORRIDOR_HALF_WIDTH = 14;
// Eraser sizes (odd, solid index 16, control point 0 at the centre).
constexpr int DOT_ERASER_SIZE = 7;
constexpr int PELLET_ERASER_SIZE = 15;

struct Item {
    int column, row;
    bool pellet;
    // The player's screen position on the item.
    int screen_x() const { return column_x(column); }
    int screen_y() const { return player_row_y(row); }
};

// The layout as designed (lattice of 25 x 29 points, see maze.cpp).
const std::vector<std::string>& layout();
// Map column of lattice column k, map row of lattice row j.
int lattice_column(int k);
int lattice_row(int j);

std::vector<Item> items();
Image build_map();
Image build_homing(const Image& map);
Image build_picture();
Image dot_eraser();
Image pellet_eraser();

// Checks the maze rules of the player, ghosts and eyes on the generated maps
// (items, spacing, reachability, homing); prints what fails and returns the
// number of failures.
int check(const Image& map, const Image& homing, const Image& picture, bool verbose);

}  // namespace content::maze
