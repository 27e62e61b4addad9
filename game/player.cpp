// The player: one 2-pixel step per pass of its body, steered by the arrow
// keys; eats dots and pellets, eats frightened ghosts, dies on any other.
#include <cstdlib>

#include "game/game.h"

int ghost_points(int chain) { return (chain >= 0 && chain < GHOST_CHAIN_LENGTH) ? GHOST_POINTS[chain] : 0; }

zumi::zumi() { register_process(this, "zumi"); }

// Each key whose way is open overrides the ones tested before it, so up wins
// over down over left over right; a closed way leaves the course as it is.
void zumi::steer() {
    steps_per_frame = control_held(KEY_SPACE) ? 4 : 2;
    if (control_held(KEY_RIGHT) && player_can_enter(x + 2, y)) {
        base_graph = GRAPH_PLAYER_SIDE;
        flags = 0;
        dx = 2;
        dy = 0;
    }
    if (control_held(KEY_LEFT) && player_can_enter(x - 2, y)) {
        base_graph = GRAPH_PLAYER_SIDE;
        flags = FLAG_MIRROR_X;
        dx = -2;
        dy = 0;
    }
    if (control_held(KEY_DOWN) && player_can_enter(x, y + 2)) {
        base_graph = GRAPH_PLAYER_VERTICAL;
        flags = 0;
        dy = 2;
        dx = 0;
    }
    if (control_held(KEY_UP) && player_can_enter(x, y - 2)) {
        base_graph = GRAPH_PLAYER_VERTICAL;
        flags = FLAG_MIRROR_Y;
        dy = -2;
        dx = 0;
    }
}

void zumi::move() {
    if (player_can_enter(x + dx, y)) {
        x += dx;
    } else {
        dx = 0;
        mouth_frame = 1;
    }
    if (player_can_enter(x, y + dy)) {
        y += dy;
    } else {
        dy = 0;
        mouth_frame = 1;
    }
    graph = mouth_offsets[mouth_frame] + base_graph;
}

// Right after a frame point: the ghost touched in the frame just drawn, if its
// centre is near enough to count.
void zumi::look_for_ghost() {
    hit_ghost = static_cast<fantasma*>(find_collision(this, "fantasma", 0));
    if (hit_ghost && (std::abs(x - hit_ghost->x) > 10 || std::abs(y - hit_ghost->y) > 10)) hit_ghost = nullptr;
}

void zumi::eat_items() {
    if (item_at(x, y) == CELL_DOT) {
        game_state.items_eaten += 1;
        game_state.score += DOT_POINTS;
        stamp_graphic_on_background(GAME_FILE, GRAPH_DOT_ERASER, x, y);
        play_sound(game_sounds.dot, SOUND_VOLUME, SOUND_FREQUENCY);
    }
    if (item_at(x, y) == CELL_PELLET) {
        play_sound(game_sounds.pellet, SOUND_VOLUME, SOUND_FREQUENCY);
        game_state.items_eaten += 1;
        game_state.score += PELLET_POINTS;
        ghost_chain = 0;
        stamp_graphic_on_background(GAME_FILE, GRAPH_PELLET_ERASER, x, y);
        for (ghost_cursor = find_process(this, "fantasma", 0); ghost_cursor;
             ghost_cursor = find_process(this, "fantasma", 0))
            static_cast<fantasma*>(ghost_cursor)->fright_timer = fright_frames[game_state.level];
    }
}

// A walk over every ghost; a ghost may be visited twice, which is harmless.
void zumi::signal_all_ghosts(int code) {
    for (ghost_cursor = find_process(this, "fantasma", 0); ghost_cursor;
         ghost_cursor = find_process(this, "fantasma", 0))
        signal(ghost_cursor, code);
}

PROCESS_BODY zumi::body() {
    step_count = 0;
    steps_per_frame = 2;
    dx = dy = 0;
    death_graph = 0;
    saved_graph = GRAPH_PLAYER_SIDE;
    mouth_frame = 0;
    base_graph = GRAPH_PLAYER_SIDE;
    ghost_chain = 200;
    hit_ghost = nullptr;
    ghost_cursor = nullptr;
    x = PLAYER_START_X;
    y = PLAYER_START_Y;
    game_state.player = this;
    region = GAME_REGION;
    graph = GRAPH_PLAYER_SIDE;

    for (;;) {
        steer();
        move();
        if (step_count >= steps_per_frame) {
            co_await frame();
            step_count = 0;
            look_for_ghost();
            if (dx != 0 || dy != 0) mouth_frame = (mouth_frame + 1) % 4;
        }
        step_count += 1;
        x = wrap_tunnel_x(x);
        // The pellet comes before the ghost: touching a ghost in the step that
        // eats a pellet frightens it first, so it is eaten instead of deadly.
        eat_items();
        if (!hit_ghost) continue;

        if (hit_ghost->fright_timer < 1) {
            signal_all_ghosts(STATUS_FROZEN);
            co_await frame(15 * 100);
            signal_type("fantasma", STATUS_DEAD);
            signal_type("ojos", STATUS_DEAD);
            signal_type("fruta", STATUS_DEAD);
            co_await frame();
            flags = 0;
            play_sound(game_sounds.death, SOUND_VOLUME, SOUND_FREQUENCY);
            for (death_graph = GRAPH_DEATH_FIRST; death_graph <= GRAPH_DEATH_LAST; death_graph++) {
                graph = death_graph;
                co_await frame(3 * 100);
            }
            co_await frame(8 * 100);
            game_state.lives -= 1;
            signal(this, STATUS_DEAD);
            co_await frame();
            co_return;
        }

        play_sound(game_sounds.eat_ghost, SOUND_VOLUME, SOUND_FREQUENCY);
        signal_all_ghosts(STATUS_FROZEN);
        saved_graph = graph;
        graph = 0;
        hit_ghost->graph = GRAPH_GHOST_POINTS + ghost_chain;
        co_await frame(15 * 100);
        signal_all_ghosts(STATUS_ALIVE);
        graph = saved_graph;
        new ojos(hit_ghost->x, hit_ghost->y, hit_ghost->base_graph);
        signal(hit_ghost, STATUS_DEAD);
        co_await frame();
        game_state.score += ghost_points(ghost_chain);
        ghost_chain += 1;
        hit_ghost = nullptr;
    }
}
