// Ghosts roam the maze in 2-pixel steps, choosing their way at junctions
// partly at random and partly by the player's position; eaten ghosts become
// eyes that follow the homing map (graph 33) back to the house.
#include <cstdlib>

#include "game/game.h"

int choose_direction(int x, int y, int current, int fleeing, CPROCESS* ghost) {
    int candidates[4];
    int count = 0;
    for (int d = 0; d < 4; d++)
        if (ghost_can_move(x, y, d) && d != reverse_direction(current)) candidates[count++] = d;
    // A dead end: turn back without testing the way.
    if (count == 0) candidates[count++] = reverse_direction(current);
    int pick = candidates[rand_range(0, count - 1)];

    if (game_state.player == nullptr || ghost == nullptr) return pick;
    // Even at a chance of 100 one draw in 101 stays random.
    if (rand_range(0, 100) >= chase_chance[game_state.level]) return pick;

    int ax = std::abs(game_state.player->x - ghost->x);
    int ay = std::abs(game_state.player->y - ghost->y);
    bool player_right = game_state.player->x > ghost->x;
    bool player_below = game_state.player->y > ghost->y;
    int primary, secondary;
    if (!fleeing) {
        int toward_x = player_right ? DIR_RIGHT : DIR_LEFT;
        int toward_y = player_below ? DIR_DOWN : DIR_UP;
        primary = ax > ay ? toward_x : toward_y;
        secondary = ax > ay ? toward_y : toward_x;
    } else {
        int away_x = player_right ? DIR_LEFT : DIR_RIGHT;
        int away_y = player_below ? DIR_UP : DIR_DOWN;
        primary = ax < ay ? away_x : away_y;
        secondary = ax < ay ? away_y : away_x;
    }

    bool primary_open = ghost_can_move(x, y, primary);
    bool secondary_open = ghost_can_move(x, y, secondary);
    if (current == primary && primary_open) return primary;
    if (!primary_open && current == secondary && secondary_open) return secondary;
    if (primary_open && primary != reverse_direction(current)) return primary;
    if (secondary_open && secondary != reverse_direction(current)) return secondary;
    return pick;
}

// ---------------------------------------------------------------------------

fantasma::fantasma(int x0, int y0, int base) : base_graph(base) {
    x = x0;
    y = y0;
    register_process(this, "fantasma");
}

// One step: choose the way, move, wrap, show the graph for the fright state.
void fantasma::step_once() {
    steps_per_frame = (maze_cell(x, y) == CELL_DOOR || fright_timer > 0) ? 1 : 2;

    if (open_directions(x, y) > 2) {
        direction = choose_direction(x, y, direction, fright_timer, this);
    } else {
        if (!ghost_can_move(x, y, direction)) direction = choose_direction(x, y, direction, fright_timer, this);
        // A rare change of mind, taken as if coming the other way.
        if (rand_range(0, 1000) <= 1)
            direction = choose_direction(x, y, reverse_direction(direction), fright_timer, this);
    }

    x += DIR_STEP_X[direction];
    y += DIR_STEP_Y[direction];
    x = wrap_tunnel_x(x);

    if (fright_timer == 0) {
        graph = base_graph + direction;
    } else {
        graph = (fright_timer >= 7 && fright_timer <= 69) ? GRAPH_FRIGHTENED_LATE : GRAPH_FRIGHTENED;
        fright_timer -= 1;
    }
}

PROCESS_BODY fantasma::body() {
    steps_per_frame = 1;
    fright_timer = 0;
    step_count = 0;
    direction = DIR_UP;
    region = GAME_REGION;
    for (;;) {
        step_once();
        if (step_count >= steps_per_frame) {
            co_await frame();
            step_count = 0;
        }
        step_count += 1;
    }
}

// ---------------------------------------------------------------------------

ojos::ojos(int x0, int y0, int base) : base_graph(base) {
    x = x0;
    y = y0;
    register_process(this, "ojos");
}

PROCESS_BODY ojos::body() {
    step_count = 0;
    for (;;) {
        x = clamp_eyes_x(x);
        int dir = eyes_direction(x, y);
        if (dir == EYES_HOME) {
            step_count = 0;
            signal(this, STATUS_DEAD);
            new fantasma(x, y, base_graph);
            co_await frame();
            co_return;
        }
        // With no way home from here the eyes stay.
        if (dir != EYES_STUCK) {
            x += DIR_STEP_X[dir];
            y += DIR_STEP_Y[dir];
            graph = GRAPH_EYES_LEFT + dir;
        }
        if (step_count > 2) {
            step_count = 0;
            co_await frame();
        }
        step_count += 1;
    }
}
