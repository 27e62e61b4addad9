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

// ---------------------------------------------------------------------------
// The eyes' way home: the homing map's code under them says which way, one
// step of 2 pixels; past the maze's sides they keep to its outer columns.

constexpr int clamp_eyes_x(int x) { return x < EYES_MIN_X ? EYES_MIN_X : x > EYES_MAX_X ? EYES_MAX_X : x; }

// The direction eyes take on a homing code, EYES_HOME when they are home and
// EYES_STUCK when the map has no way home from there.
constexpr int eyes_direction(int homing_code) {
    switch (homing_code) {
    case HOME_UP: return DIR_UP;
    case HOME_RIGHT: return DIR_RIGHT;
    case HOME_DOWN: return DIR_DOWN;
    case HOME_LEFT: return DIR_LEFT;
    case HOME_REACHED: return EYES_HOME;
    default: return EYES_STUCK;
    }
}

// Follows the homing map from (x0, y0) until home: the steps taken and the
// place home was reached, or steps -1 when the eyes stop or go round in a
// circle (more steps than the homing map has places).
struct EYES_TRIP {
    int steps;
    int x, y;
};
template <typename HOMING>
EYES_TRIP eyes_trip(const HOMING& homing, int x0, int y0) {
    int x = x0, y = y0;
    for (int steps = 0; steps <= HOMING_COLUMNS * MAP_ROWS; ++steps) {
        x = clamp_eyes_x(x);
        int d = eyes_direction(static_cast<int>(homing(map_column(x), map_row(y))));
        if (d == EYES_HOME) return {steps, x, y};
        if (d == EYES_STUCK) return {-1, x, y};
        x += DIR_STEP_X[d];
        y += DIR_STEP_Y[d];
    }
    return {-1, x, y};
}

// ---------------------------------------------------------------------------
// What a maze map must hold, checked once here for the content generator
// (on what it makes) and the tests (on what the build wrote): the items'
// count and the pellets' places, the fixed places on plain corridor, every
// item within the player's reach and no two items closer than 4 steps, and
// the eyes' way home from every place a ghost can be. fail(what, a, b) is
// called for each fault, with the cell or place at fault.

struct MAZE_SUMMARY {
    int dots = 0, pellets = 0;
    size_t player_positions = 0, ghost_positions = 0;
    int longest_trip_home = 0;
};

template <typename MAP, typename HOMING, typename FAIL>
MAZE_SUMMARY check_maze(const MAP& map, const HOMING& homing, FAIL fail) {
    MAZE_SUMMARY sum;
    for (int r = 0; r < MAP_ROWS; ++r)
        for (int c = 0; c < MAP_COLUMNS; ++c) {
            int v = static_cast<int>(map(c, r));
            if (v == CELL_DOT) ++sum.dots;
            if (v == CELL_PELLET) ++sum.pellets;
        }
    if (sum.dots != DOTS_PER_LEVEL || sum.pellets != PELLETS_PER_LEVEL)
        fail("item count (dots, pellets)", sum.dots, sum.pellets);
    auto expect_cell = [&](int x, int y, int code, const char* what) {
        if (cell(map, x, y) != code) fail(what, map_column(x), map_row(y));
    };
    for (const PELLET_POSITION& p : PELLET_POSITIONS) expect_cell(p.x, p.y, CELL_PELLET, "pellet missing");
    expect_cell(PLAYER_START_X, PLAYER_START_Y, CELL_PATH, "player start is not plain corridor");
    expect_cell(FRUIT_X, FRUIT_Y, CELL_PATH, "fruit place is not plain corridor");
    expect_cell(GHOST_STARTS[0].x, GHOST_STARTS[0].y, CELL_PATH, "cell above the door");
    expect_cell(GHOST_STARTS[0].x, GHOST_STARTS[0].y + MAZE_CELL, CELL_DOOR, "door");

    const std::set<POSITION> seen = player_reach(map, PLAYER_START_X, PLAYER_START_Y);
    sum.player_positions = seen.size();
    for (int r = 0; r < MAP_ROWS; ++r)
        for (int c = 0; c < MAP_COLUMNS; ++c)
            if (is_item(static_cast<int>(map(c, r))) && !seen.count({column_x(c), player_row_y(r)}))
                fail("item out of the player's reach", c, r);
    for (const auto& [x0, y0] : seen) {
        if (x0 < MAZE_LEFT || x0 > MAZE_RIGHT || !is_item(cell(map, x0, y0))) continue;
        close_items(map, x0, y0, [&](int, int, int x, int y) { fail("items closer than 8 pixels", x, y); });
    }

    std::vector<POSITION> starts;
    for (const GHOST_START& s : GHOST_STARTS) starts.push_back({s.x, s.y});
    const std::set<POSITION> ghost = ghost_reach(map, starts);
    sum.ghost_positions = ghost.size();
    for (auto [x0, y0] : ghost) {
        EYES_TRIP trip = eyes_trip(homing, x0, y0);
        if (trip.steps < 0)
            fail("eyes find no way home from", x0, y0);
        else if (trip.steps > sum.longest_trip_home)
            sum.longest_trip_home = trip.steps;
    }
    return sum;
}

}  // namespace maze_rules
