// The game's flow: the main program (loading, title, games, game over), the
// title logo that also blinks the invitation, and the pause before each life.
#include <filesystem>
#include <iterator>

#include "game/game.h"

static void create_ghosts() {
    for (const GHOST_START& g : GHOST_STARTS) new fantasma(g.x, g.y, g.base_graph);
}

// ---------------------------------------------------------------------------

vexo_program::vexo_program() { register_main_process(this, "vexo_program"); }

void vexo_program::load_resources() {
    // Before the window opens, so desktops match it with the launcher.
    set_window_identity("Kelbix", "kelbix", "Kelbix");
    set_display_driver(DRIVER_WINDOWED);
    apply_display_settings();
    set_mode(MODE_640X480);
    report_display_scale();
    set_page_flipping(true);
    // Escape belongs to the game: it ends a game and quits from the title.
    disable_exit_key();

    // A missing file just leaves things undrawn or silent, after one line.
    const char* missing[SOUND_COUNT + 2];
    int missing_count = 0;
    auto sound = [&](int which, int8_t loop) {
        int id = load_sound(SOUND_PATHS[which], loop);
        if (!id) missing[missing_count++] = SOUND_PATHS[which];
        return id;
    };
    game_sounds.eat_ghost = sound(SOUND_EAT_GHOST, 0);
    game_sounds.eat_fruit = sound(SOUND_EAT_FRUIT, 0);
    game_sounds.dot = sound(SOUND_DOT, 0);
    game_sounds.pellet = sound(SOUND_PELLET, 0);
    game_sounds.start = sound(SOUND_START, 0);
    game_sounds.death = sound(SOUND_DEATH, 0);
    game_sounds.title = sound(SOUND_TITLE, 1);
    report_sound();

    load_record();
    define_region(GAME_REGION, MAZE_LEFT, MAZE_TOP, MAZE_REGION_WIDTH, MAZE_HEIGHT);
    // Font 1 and file 1 by load order.
    bool font_loaded = load_fnt(FONT_PATH) != 0;
    if (!font_loaded) missing[missing_count++] = FONT_PATH;
    bool graphics_loaded = load_fpg(GRAPHICS_PATH) != 0;
    if (!graphics_loaded) missing[missing_count++] = GRAPHICS_PATH;
    report_missing_content(missing, missing_count);
    // Files that are not there mean the game was started outside its folder:
    // it cannot be played, and says so in the window. A damaged file in its
    // place only leaves things undrawn.
    content_missing = (!font_loaded && !std::filesystem::exists(FONT_PATH)) ||
                      (!graphics_loaded && !std::filesystem::exists(GRAPHICS_PATH));
    if (content_missing) show_missing_content(missing, missing_count);
    set_game_status_hook(report_game_status);
    set_window_icon(GAME_FILE, GRAPH_LIFE_ICON, ICON_SIZES, int(std::size(ICON_SIZES)));
    create_blinkers();
}

void vexo_program::show_title() {
    play_sound(game_sounds.title, SOUND_VOLUME, SOUND_FREQUENCY);
    game_state.level = 1;
    // The background has no translucency: this draws the picture plainly.
    draw_graphic_on_background(GAME_FILE, GRAPH_MAZE, MAZE_CENTRE_X, MAZE_CENTRE_Y, 0, 100, FLAG_TRANSLUCENT, 0);
    game_state.press_key_text = write_text(GAME_FONT, TEXT_X, PRESS_KEY_Y, ALIGN_TOP, TEXT_PRESS_KEY);
    new titulo(game_state.press_key_text);
    write_text(GAME_FONT, TEXT_X, RECORD_LABEL_Y, ALIGN_TOP, TEXT_RECORD);
    write_int(GAME_FONT, TEXT_X, RECORD_VALUE_Y, ALIGN_TOP, &game_state.record);
    write_text(GAME_FONT, TEXT_X, CREDIT_Y, ALIGN_TOP, CREDIT_TEXT);
    game_state.player = nullptr;
    for (const GHOST_START& g : GHOST_STARTS) {
        new fantasma(g.x, g.y, g.base_graph);
        // The title's ghosts are drawn translucent.
        child->flags |= FLAG_TRANSLUCENT;
    }
    fade_on();
}

void vexo_program::start_game() {
    create_blinkers();
    clear_background();
    stamp_graphic_on_background(GAME_FILE, GRAPH_MAZE, MAZE_CENTRE_X, MAZE_CENTRE_Y);
    draw_graphic_on_background(GAME_FILE, GRAPH_LOGO, SIDE_LOGO_LEFT_X, SIDE_LOGO_Y, 90000, 100, 0, 0);
    draw_graphic_on_background(GAME_FILE, GRAPH_LOGO, SIDE_LOGO_RIGHT_X, SIDE_LOGO_Y, -90000, 100, 0, 0);
    show_score();
    start_lives();
    game_state.items_eaten = 0;
    game_state.score = 0;
    game_state.level_wraps = 0;
    game_state.game_stage = STAGE_PLAYING;
    new inicio_juego();
}

// After the level's processes were killed: icons, blinkers and items return.
void vexo_program::complete_level() {
    rebuild_life_icons();
    create_blinkers();
    stamp_graphic_on_background(GAME_FILE, GRAPH_MAZE, MAZE_CENTRE_X, MAZE_CENTRE_Y);
    game_state.items_eaten = 0;
    new inicio_juego();
}

// Said in the window too: a game started from a desktop menu has no terminal.
void vexo_program::show_missing_content(const char* const* paths, int count) {
    int y = MISSING_TEXT_Y;
    write_text(0, TEXT_X, y, ALIGN_CENTRE, TEXT_MISSING_TITLE);
    for (int i = 0; i < count; ++i) write_text(0, TEXT_X, y += MISSING_LINE_HEIGHT, ALIGN_CENTRE, paths[i]);
    write_text(0, TEXT_X, y += 2 * MISSING_LINE_HEIGHT, ALIGN_CENTRE, TEXT_MISSING_HINT);
    write_text(0, TEXT_X, y + 2 * MISSING_LINE_HEIGHT, ALIGN_CENTRE, TEXT_MISSING_QUIT);
}

// The close button, while only the missing content is shown: a failure too.
static int quit_failing() {
    request_exit("", 1);
    return 1;
}

PROCESS_BODY vexo_program::body() {
    load_resources();
    if (content_missing) {
        set_exit_query_hook(quit_failing);
        co_await frame();
        while (last_scancode == 0 && !key[KEY_ESC] && !pad_start_pressed()) co_await frame();
        request_exit("", 1);
        co_await frame();
        co_return;
    }

    for (;;) {
        if (key[KEY_ESC]) {
            kill_all_except(this);
            co_return;
        }
        show_title();
        co_await frame();
        // A button still held from the game does not start the next one.
        reset_pad_edges();
        while (last_scancode == 0 && !pad_start_pressed()) co_await frame();
        if (last_scancode == KEY_ESC) {
            fade_off();
            request_exit("", 0);
            co_await frame();
        }
        stop_sound(game_sounds.title);
        co_await frame();
        kill_all_except(this);
        delete_text(-1);
        co_await frame();

        start_game();
        watch_focus();
        while (game_state.lives >= 0 && !key[KEY_ESC]) {
            if (pause_wanted()) {
                pause_game(this);
                co_await frame();
                while (!key[KEY_ESC] && !resume_wanted()) co_await frame();
                resume_game();
                if (key[KEY_ESC]) break;
            }
            if (check_lost_life()) new inicio_juego();
            if (game_state.items_eaten == ITEMS_PER_LEVEL) {
                game_state.level += 1;
                if (game_state.level > LEVEL_COUNT) {
                    game_state.level = 1;
                    game_state.level_wraps += 1;
                }
                fade_off();
                kill_all_except(this);
                co_await frame();
                complete_level();
            }
            check_fruit();
            check_extra_lives();
            end_frame_scores();
            co_await frame();
        }

        game_state.game_stage = game_state.lives < 0 ? STAGE_GAME_OVER : STAGE_ABANDONED;
        kill_all_except(this);
        co_await frame();
        write_text(GAME_FONT, TEXT_X, GAME_OVER_Y, ALIGN_TOP, TEXT_GAME_OVER);
        co_await frame(GAME_OVER_FRAMES * 100);
        fade_off();
        delete_text(-1);
        clear_background();
        co_await frame();
        if (game_state.score > game_state.record) {
            game_state.record = game_state.score;
            save_record();
        }
    }
}

// ---------------------------------------------------------------------------

titulo::titulo(int text_id) : blink_text(text_id) { register_process(this, "titulo"); }

// The logo bobs over 14 frames; the invitation shows for the first half.
PROCESS_BODY titulo::body() {
    bob_index = 0;
    graph = GRAPH_LOGO;
    x = TITLE_LOGO_X;
    z = -10;
    for (;;) {
        bob_index = (bob_index + 1) % TITLE_BOB_FRAMES;
        if (bob_index == 0) move_text(blink_text, TEXT_X, PRESS_KEY_Y);
        if (bob_index == TITLE_BOB_FRAMES / 2) move_text(blink_text, TEXT_X, PRESS_KEY_HIDDEN_Y);
        y = TITLE_BOB[bob_index];
        co_await frame();
    }
}

inicio_juego::inicio_juego() { register_process(this, "inicio_juego"); }

PROCESS_BODY inicio_juego::body() {
    game_state.player = nullptr;
    stop_sound(-1);
    fade_on();
    co_await frame();
    play_sound(game_sounds.start, SOUND_VOLUME, SOUND_FREQUENCY);
    ready_text = write_text(GAME_FONT, TEXT_X, READY_Y, ALIGN_TOP, TEXT_READY);
    level_label_text = write_text(GAME_FONT, LEVEL_LABEL_X, LEVEL_Y, ALIGN_TOP, TEXT_LEVEL);
    level_number_text = write_int(GAME_FONT, LEVEL_NUMBER_X, LEVEL_Y, ALIGN_TOP, &game_state.level);
    co_await frame(READY_FRAMES * 100);
    delete_text(ready_text);
    delete_text(level_label_text);
    delete_text(level_number_text);
    new zumi();
    create_ghosts();
}
