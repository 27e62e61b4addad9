// The smaller pieces of play: the bonus fruit, the life icons with the spare
// and extra lives, the blinking pellets and the live score.
#include "game/game.h"

// Runs the bonus fruit, the life icons, the blinking pellets and the score display as processes
// and helpers over the shared game_state. The fruit stays FRUIT_FRAMES frames unless the player
// touches it, and then it shows its points before ending. The life icons follow lives through
// lives_shown, so a change in lives is noticed once. check_extra_lives compares score with
// prev_score, so end_frame_scores must run after it each frame or lives are repeated or missed.
fruta::fruta() { register_process(this, "fruta"); }

PROCESS_BODY fruta::body() {
    region = GAME_REGION;
    life_timer = FRUIT_FRAMES;
    x = FRUIT_X;
    y = FRUIT_Y;
    graph = fruit_graph[game_state.level];
    z = 10;
    // Touching the player sets the timer negative, so this loop ends after the frame and the next
    // loop counts back to zero.
    while (life_timer >= 1) {
        life_timer -= 1;
        if (find_collision(this, "zumi", 0)) {
            play_sound(game_sounds.eat_fruit, SOUND_VOLUME, SOUND_FREQUENCY);
            // The points picture stays for this frame point and 20 more.
            life_timer = -20;
            game_state.score += fruit_points[game_state.level];
            graph = fruit_points_graph[game_state.level];
        }
        co_await frame();
    }
    while (life_timer < 0) {
        life_timer += 1;
        co_await frame();
    }
}

vida::vida(int x0) {
    x = x0;
    register_process(this, "vida");
}

PROCESS_BODY vida::body() {
    y = LIFE_ICON_Y;
    graph = GRAPH_LIFE_ICON;
    for (;;) co_await frame();
}

parpadeante::parpadeante(int x0, int y0) {
    x = x0;
    y = y0;
    z = 10;
    register_process(this, "parpadeante");
}

// The pellet eraser covers the pellet for 3 frames of every 6.
PROCESS_BODY parpadeante::body() {
    for (;;) {
        graph = GRAPH_PELLET_ERASER;
        co_await frame(3 * 100);
        graph = 0;
        co_await frame(3 * 100);
    }
}

// One blinker per listed pellet place, none ended here.
void create_blinkers() {
    for (const PELLET_POSITION& p : PELLET_POSITIONS) new parpadeante(p.x, p.y);
}

// ---------------------------------------------------------------------------

static int life_icon_x(int index) { return LIFE_ICON_X + LIFE_ICON_STEP * index; }

// Icons sit at indices 0 and 1, and lives_shown matches lives, so check_lost_life sees no loss.
void start_lives() {
    game_state.lives = 0;
    game_state.life_icons[0] = new vida(life_icon_x(game_state.lives));
    game_state.lives = 1;
    game_state.life_icons[1] = new vida(life_icon_x(game_state.lives));
    game_state.lives = 2;
    game_state.lives_shown = 2;
}

void show_score() { write_int(GAME_FONT, SCORE_X, SCORE_Y, ALIGN_TOP_RIGHT, &game_state.score); }

// New icons are made without ending any earlier ones.
void rebuild_life_icons() {
    for (int i = 0; i < game_state.lives && i < MAX_LIFE_ICONS; i++)
        game_state.life_icons[i] = new vida(life_icon_x(i));
    game_state.lives_shown = game_state.lives;
}

// After a loss lives is one below the icon count, so lives going from 2 to 1 ends icon 1.
bool check_lost_life() {
    if (game_state.lives == game_state.lives_shown) return false;
    if (game_state.lives >= 0 && game_state.lives < MAX_LIFE_ICONS)
        signal(game_state.life_icons[game_state.lives], STATUS_DEAD);
    game_state.lives_shown = game_state.lives;
    return true;
}

void check_fruit() {
    // The extra count moves items_eaten past the threshold, so frames with nothing eaten make no
    // second fruit.
    if (game_state.items_eaten == FRUIT_AT_ITEMS[0] || game_state.items_eaten == FRUIT_AT_ITEMS[1]) {
        new fruta();
        game_state.items_eaten += 1;
    }
}

static void award_life() {
    // Room for 9 icons; with two spare lives and two extra ones at most 4 are used.
    if (game_state.lives >= 0 && game_state.lives < MAX_LIFE_ICONS)
        game_state.life_icons[game_state.lives] = new vida(life_icon_x(game_state.lives));
    game_state.lives += 1;
    game_state.lives_shown = game_state.lives;
}

void check_extra_lives() {
    // With prev_score 9990, score 10010 and a threshold of 10000, exactly one life is awarded.
    for (int32_t threshold : EXTRA_LIFE_SCORES)
        if (game_state.score >= threshold && game_state.prev_score < threshold) award_life();
}

void end_frame_scores() { game_state.prev_score = game_state.score; }
