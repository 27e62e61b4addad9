// The game's flow: the main program (loading, title, games, game over), the
// title logo that also blinks the invitation, and the pause before each life.
#include <allegro.h>

#include "game/game.h"

static const int32_t TITLE_BOB[14] = {50, 52, 53, 54, 54, 53, 52, 50, 48, 47, 46, 46, 47, 48};

static void create_ghosts() {
    for (const GHOST_START& g : GHOST_STARTS) new fantasma(g.x, g.y, g.base_graph);
}

// ---------------------------------------------------------------------------

vexo_program::vexo_program() { register_main_process(this, "vexo_program"); }

void vexo_program::load_resources() {
    // Before the window opens, so desktops match it with the launcher.
    set_window_identity("Kelbix", "kelbix", "Kelbix");
    set_display_driver(2);
    apply_display_settings();
    set_mode(8);
    page_flipping = 1;
    // Escape belongs to the game: it ends a game and quits from the title.
    disable_exit_key();

    snd_eat_ghost = load_sound("wav/comefant.wav", 0);
    snd_eat_fruit = load_sound("wav/comefrut.wav", 0);
    snd_dot = load_sound("wav/comecoco.wav", 0);
    snd_pellet = load_sound("wav/comegcoc.wav", 0);
    snd_start = load_sound("wav/comienzo.wav", 0);
    snd_death = load_sound("wav/muerto.wav", 0);
    snd_title = load_sound("wav/tambor2.wav", 1);

    load_record();
    define_region(GAME_REGION, 105, 0, 431, 480);
    // Font 1 and file 1 by load order; a missing one just leaves things undrawn.
    (void)load_fnt("fnt/kelbix.fnt");
    (void)load_fpg("fpg/kelbix.fpg");
    create_blinkers();
}

void vexo_program::show_title() {
    play_sound(snd_title, SOUND_VOLUME, SOUND_FREQUENCY);
    level = 1;
    // Flags 4 draws the picture unmirrored on the background.
    draw_graphic_on_background(GAME_FILE, GRAPH_MAZE, 320, 240, 0, 100, 4, 0);
    press_key_text = write_text(GAME_FONT, 320, 320, 1, "Pulsa una tecla para jugar");
    new titulo(press_key_text);
    write_text(GAME_FONT, 320, 80, 1, "Record");
    write_int(GAME_FONT, 320, 110, 1, &record);
    write_text(GAME_FONT, 320, 430, 1, CREDIT_TEXT);
    player = nullptr;
    for (const GHOST_START& g : GHOST_STARTS) {
        new fantasma(g.x, g.y, g.base_graph);
        // The title's ghosts are drawn translucent.
        child->flags |= 4;
    }
    fade_on();
}

void vexo_program::start_game() {
    create_blinkers();
    clear_background();
    stamp_graphic_on_background(GAME_FILE, GRAPH_MAZE, 320, 240);
    draw_graphic_on_background(GAME_FILE, GRAPH_LOGO, 56, 260, 90000, 100, 0, 0);
    draw_graphic_on_background(GAME_FILE, GRAPH_LOGO, 585, 260, -90000, 100, 0, 0);
    show_score();
    start_lives();
    items_eaten = 0;
    score = 0;
    new inicio_juego();
}

// After the level's processes were killed: icons, blinkers and items return.
void vexo_program::complete_level() {
    rebuild_life_icons();
    create_blinkers();
    stamp_graphic_on_background(GAME_FILE, GRAPH_MAZE, 320, 240);
    items_eaten = 0;
    new inicio_juego();
}

PROCESS_BODY vexo_program::body() {
    load_resources();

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
        stop_sound(snd_title);
        co_await frame();
        kill_all_except(this);
        delete_text(-1);
        co_await frame();

        start_game();
        watch_focus();
        while (lives >= 0 && !key[KEY_ESC]) {
            if (pause_wanted()) {
                pause_game(this);
                co_await frame();
                while (!key[KEY_ESC] && !resume_wanted()) co_await frame();
                resume_game();
                if (key[KEY_ESC]) break;
            }
            if (check_lost_life()) new inicio_juego();
            if (items_eaten == ITEMS_PER_LEVEL) {
                level += 1;
                if (level > LEVEL_COUNT) level = 1;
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

        kill_all_except(this);
        co_await frame();
        write_text(GAME_FONT, 320, 197, 1, "Fin del juego");
        co_await frame(GAME_OVER_FRAMES * 100);
        fade_off();
        delete_text(-1);
        clear_background();
        co_await frame();
        if (score > record) {
            record = score;
            save_record();
        }
    }
}

// ---------------------------------------------------------------------------

titulo::titulo(int text_id) : blink_text(text_id) { register_process(this, "titulo"); }

// The logo bobs over 14 frames; the invitation shows for 7 of them.
PROCESS_BODY titulo::body() {
    bob_index = 0;
    graph = GRAPH_LOGO;
    x = 320;
    z = -10;
    for (;;) {
        bob_index = (bob_index + 1) % 14;
        if (bob_index == 0) move_text(blink_text, 320, 320);
        if (bob_index == 7) move_text(blink_text, 320, 640);
        y = TITLE_BOB[bob_index];
        co_await frame();
    }
}

inicio_juego::inicio_juego() { register_process(this, "inicio_juego"); }

PROCESS_BODY inicio_juego::body() {
    player = nullptr;
    stop_sound(-1);
    fade_on();
    co_await frame();
    play_sound(snd_start, SOUND_VOLUME, SOUND_FREQUENCY);
    ready_text = write_text(GAME_FONT, 320, 243, 1, "!Preparado!");
    level_label_text = write_text(GAME_FONT, 300, 152, 1, "Nivel");
    level_number_text = write_int(GAME_FONT, 376, 152, 1, &level);
    co_await frame(READY_FRAMES * 100);
    delete_text(ready_text);
    delete_text(level_label_text);
    delete_text(level_number_text);
    new zumi();
    create_ghosts();
}
