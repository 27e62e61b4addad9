// The maze: one layout in the source gives the picture (graph 1), the maze map
// (graph 2), the homing map (graph 33) and the erasers (graphs 9 and 10), so
// that they agree by construction.
#pragma once

#include <string>
#include <vector>

#include "image.h"

namespace content::maze {

// Geometry the game relies on: screen x = 105 + 2 * column (+1 for the even
// positions the actors use), screen y = 2 * row + 1 (ghosts) or + 2 (player).
constexpr int MAP_W = 215;
constexpr int MAP_H = 240;
constexpr int HOMING_W = 225;  // the eyes read up to column 224 (x clamp 554)
constexpr int PICTURE_W = 430;
constexpr int PICTURE_H = 480;
constexpr int MAZE_LEFT = 105;  // screen x of the picture's column 0

constexpr int CELL_PELLET = 10, CELL_DOOR = 11, CELL_PATH = 12, CELL_DOT = 14;
constexpr int HOME_UP = 9, HOME_RIGHT = 10, HOME_HERE = 11, HOME_DOWN = 12, HOME_LEFT = 14;

constexpr int TUNNEL_ROW = 112;
constexpr int DOOR_COLUMN = 107;
constexpr int DOOR_TOP_ROW = 89;     // first door cell, just below the corridor cell (107, 88)
constexpr int DOOR_BOTTOM_ROW = 100;  // last door cell; below it the house is plain corridor
constexpr int HOUSE_ROW = 111;
constexpr int HOUSE_LEFT = 92, HOUSE_RIGHT = 123;

// Half the width of a corridor's floor in the picture, in pixels.
constexpr int CORRIDOR_HALF_WIDTH = 14;
// Eraser sizes (odd, solid index 16, control point 0 at the centre).
constexpr int DOT_ERASER_SIZE = 7;
constexpr int PELLET_ERASER_SIZE = 15;

struct Item {
    int column, row;
    bool pellet;
    // The player's screen position on the item.
    int screen_x() const { return MAZE_LEFT + 1 + 2 * column; }
    int screen_y() const { return 2 * row + 2; }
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
