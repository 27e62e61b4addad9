// The sprites of the collection: player, ghosts, eyes, death
// animation, points, fruits and the logo. All about 24 x 24 pixels and drawn
// centred on their position, except the points and the logo.
#pragma once

#include <string>

#include "image.h"

namespace content::sprites {

// Player facing right; mouth 0 closed, 1 half open (also the life icon), 2 wide.
Image player_side(int mouth);
// Player facing down (the side frames turned a quarter clockwise).
Image player_vertical(int mouth);
// Death animation frame 0..7 (graphs 34..41).
Image player_death(int frame);

// Ghost 0..3 (graphs 12, 16, 20, 24 onwards) looking in direction 0..3
// (left, right, down, up).
Image ghost(int which, int direction);
Image frightened_ghost(bool late);
Image eyes(int direction);

// A number drawn in the small points digits; ghost points are cyan, fruit
// points pink.
Image points(const std::string& digits, bool fruit);

// Fruit 0..5 (graphs 48..53).
Image fruit(int which);
const char* fruit_name(int which);

// The title logo "KELBIX", about 400 x 80.
Image logo();

}  // namespace content::sprites
