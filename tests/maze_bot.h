// A bot for the game's tests: it eats its way through the maze by the map.
#pragma once

#include <allegro.h>

#include <algorithm>
#include <cstdint>
#include <cstdlib>
#include <vector>

#include "game/game_testing.h"

// Steers the player to the nearest uneaten dot or pellet, or to a given point. The search is over
// whole frames: from the player's place and course, each useful set of held
// arrow keys is tried on a copy of the player's two steps (vertical keys win
// over sideways ones, as in the game) until a frame passes over an item; the
// first frame's keys are then held. Its buffers are kept between frames, so a
// long run does not churn the heap.
class MAZE_BOT {
public:
    void steer(const zumi* p) {
        goal_x = -1;
        hold(plan(STATE{p->x, p->y, p->dx, p->dy, -1}));
    }

    // Steers to within 4 pixels of (x, y), such as a fruit, instead of an item.
    void steer_to(const zumi* p, int x, int y) {
        goal_x = x, goal_y = y;
        hold(plan(STATE{p->x, p->y, p->dx, p->dy, -1}));
    }

private:
    // Bits: 1 left, 2 right, 4 down, 8 up.
    static constexpr int KEY_SETS[9] = {0, 1, 2, 4, 8, 1 | 4, 1 | 8, 2 | 4, 2 | 8};
    // The player stands on even x in 94..552 and even y in 0..486.
    static constexpr int W = 230, H = 244;

    struct STATE {
        int x, y, dx, dy, first_keys;
    };
    std::vector<uint32_t> seen = std::vector<uint32_t>(W * H * 5);
    uint32_t generation = 0;
    std::vector<STATE> queue;
    int goal_x = -1, goal_y = 0;

    static void hold(int keys) {
        static const int CODES[4] = {KEY_LEFT, KEY_RIGHT, KEY_DOWN, KEY_UP};
        for (int i = 0; i < 4; i++) key[CODES[i]] = (keys >> i) & 1;
    }

    static bool enter(int x, int y) { return player_can_enter(x, y); }
    static bool item(int x, int y) {
        int c = item_at(x, y);
        return c == CELL_DOT || c == CELL_PELLET;
    }

    bool goal(int x, int y) const {
        if (goal_x < 0) return item(x, y);
        return std::abs(x - goal_x) <= 4 && std::abs(y - goal_y) <= 4;
    }

    // One frame of two steps; true when it passes over the goal.
    bool frame_of(STATE& s, int keys) const {
        bool found = false;
        for (int step = 0; step < 2; step++) {
            if ((keys & 2) && enter(s.x + 2, s.y)) s.dx = 2, s.dy = 0;
            if ((keys & 1) && enter(s.x - 2, s.y)) s.dx = -2, s.dy = 0;
            if ((keys & 4) && enter(s.x, s.y + 2)) s.dy = 2, s.dx = 0;
            if ((keys & 8) && enter(s.x, s.y - 2)) s.dy = -2, s.dx = 0;
            if (enter(s.x + s.dx, s.y)) s.x += s.dx; else s.dx = 0;
            if (enter(s.x, s.y + s.dy)) s.y += s.dy; else s.dy = 0;
            s.x = wrap_tunnel_x(s.x);
            found = found || goal(s.x, s.y);
        }
        return found;
    }

    // Whether the state is new in this search; states off the grid count as seen.
    bool first_visit(const STATE& s) {
        if (s.x < 94 || s.y < 0 || (s.x - 94) / 2 >= W || s.y / 2 >= H) return false;
        int course = s.dx < 0 ? 1 : s.dx > 0 ? 2 : s.dy > 0 ? 3 : s.dy < 0 ? 4 : 0;
        uint32_t& mark = seen[size_t(((s.x - 94) / 2) * H + s.y / 2) * 5 + size_t(course)];
        if (mark == generation) return false;
        mark = generation;
        return true;
    }

    int plan(STATE start) {
        if (++generation == 0) {
            std::fill(seen.begin(), seen.end(), 0);
            generation = 1;
        }
        queue.clear();
        queue.push_back(start);
        for (size_t head = 0; head < queue.size(); head++) {
            STATE s = queue[head];
            for (int keys : KEY_SETS) {
                STATE next = s;
                if (s.first_keys < 0) next.first_keys = keys;
                if (frame_of(next, keys)) return next.first_keys;
                if (first_visit(next)) queue.push_back(next);
            }
        }
        return 0;
    }
};
