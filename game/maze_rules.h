// Kelbix: the maze's movement rules over any reader of the maze map, so the
// game (the loaded graph), the content generator (its own image) and the tests
// (the file the build wrote) move by the same rules. `map(column, row)` gives
// the map's cell code.
//
// Standard headers only, like content.h: the generator builds without the runtime.
#pragma once

#include <deque>
#include <set>
#include <utility>
#include <vector>

#include "game/content.h"

namespace maze_rules {

using POSITION = std::pair<int, int>;

constexpr bool is_item(int code) { return code == CELL_DOT || code == CELL_PELLET; }
constexpr bool player_passable(int code) { return code == CELL_PELLET || code == CELL_PATH || code == CELL_DOT; }
constexpr bool ghost_passable(int code) { return player_passable(code) || code == CELL_DOOR; }

// The cell under screen point (x, y): past the maze's sides the tunnel rows
// run on as corridor.
template <typename MAP>
int cell(const MAP& map, int x, int y) {
    bool tunnel_row = y == TUNNEL_Y0 || y == TUNNEL_Y1;
    if ((x >= MAZE_LEFT && x <= MAZE_RIGHT) || !tunnel_row) return static_cast<int>(map(map_column(x), map_row(y)));
    return CELL_PATH;
}

template <typename MAP>
bool player_can_enter(const MAP& map, int x, int y) {
    return player_passable(cell(map, x, y));
}

// A ghost on the corridor above the door never goes down through it: only
// the eyes and the ghosts leaving the house cross it.
template <typename MAP>
bool ghost_can_move(const MAP& map, int x, int y, int dir) {
    int c = cell(map, x + DIR_STEP_X[dir], y + DIR_STEP_Y[dir]);
    if (c == CELL_DOOR && dir == DIR_DOWN && cell(map, x, y) == CELL_PATH) return false;
    return ghost_passable(c);
}

constexpr int wrap_tunnel_x(int x) {
    if (x <= TUNNEL_WRAP_LEFT) return x + TUNNEL_WRAP_SPAN;
    if (x > TUNNEL_WRAP_RIGHT) return x - TUNNEL_WRAP_SPAN;
    return x;
}

// Every position the player reaches from (x0, y0) in steps of 2 pixels.
template <typename MAP>
std::set<POSITION> player_reach(const MAP& map, int x0, int y0) {
    std::set<POSITION> seen{{x0, y0}};
    std::deque<POSITION> queue{{x0, y0}};
    while (!queue.empty()) {
        auto [x, y] = queue.front();
        queue.pop_front();
        for (int d = 0; d < 4; ++d) {
            int nx = x + DIR_STEP_X[d], ny = y + DIR_STEP_Y[d];
            if (!player_can_enter(map, nx, ny)) continue;
            nx = wrap_tunnel_x(nx);
            if (seen.insert({nx, ny}).second) queue.push_back({nx, ny});
        }
    }
    return seen;
}

// Every position a ghost reaches from the given starts.
template <typename MAP>
std::set<POSITION> ghost_reach(const MAP& map, const std::vector<POSITION>& starts) {
    std::set<POSITION> seen(starts.begin(), starts.end());
    std::deque<POSITION> queue(starts.begin(), starts.end());
    while (!queue.empty()) {
        auto [x, y] = queue.front();
        queue.pop_front();
        for (int d = 0; d < 4; ++d) {
            if (!ghost_can_move(map, x, y, d)) continue;
            int nx = wrap_tunnel_x(x + DIR_STEP_X[d]), ny = y + DIR_STEP_Y[d];
            if (seen.insert({nx, ny}).second) queue.push_back({nx, ny});
        }
    }
    return seen;
}

// Items lie at least 4 player steps (8 pixels) apart along the corridors:
// calls found(x0, y0, x, y) for every item at (x, y) fewer steps from (x0, y0).
template <typename MAP, typename FOUND>
void close_items(const MAP& map, int x0, int y0, FOUND found) {
    std::set<POSITION> near{{x0, y0}};
    std::vector<POSITION> frontier{{x0, y0}}, next;
    for (int step = 1; step < 4; ++step) {
        next.clear();
        for (auto [x, y] : frontier)
            for (int d = 0; d < 4; ++d) {
                int nx = x + DIR_STEP_X[d], ny = y + DIR_STEP_Y[d];
                if (!player_can_enter(map, nx, ny)) continue;
                nx = wrap_tunnel_x(nx);
                if (!near.insert({nx, ny}).second) continue;
                next.push_back({nx, ny});
                if (is_item(cell(map, nx, ny))) found(x0, y0, nx, ny);
            }
        frontier.swap(next);
    }
}

}  // namespace maze_rules
