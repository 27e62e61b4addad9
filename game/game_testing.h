// The game, the part only tests and benchmarks use, in the test-support
// library.
#pragma once

#include "game/game.h"

// The values a fresh run starts with.
void reset_game_state();
