// Kelbix: the game. Maze rules, game state, the process
// classes of play and of the game flow, and the record file.
//
// Everything here reaches the runtime only through runtime/vexo.h. The codes,
// texts, tables and geometry shared with the content generator are in
// game/content.h.
#pragma once

#include <cstdint>

#include "game/content.h"
#include "runtime/vexo.h"

// ---------------------------------------------------------------------------
// Maze model

inline int reverse_direction(int dir) { return dir ^ 1; }

// Cell code at screen position (x, y); the tunnel row reads CELL_PATH off the maze.
int maze_cell(int x, int y);
bool player_can_enter(int x, int y);
// The cell under (x, y), or 0 when the item there was eaten.
int item_at(int x, int y);
// Whether a ghost at (x, y) may step in dir (0..3); the door is one-way upward.
bool ghost_can_move(int x, int y, int dir);
int open_directions(int x, int y);
// Player and ghosts leave the tunnel at one side and come in at the other.
int wrap_tunnel_x(int x);
// Eyes keep their x between EYES_MIN_X and EYES_MAX_X.
int clamp_eyes_x(int x);
// The way home of eyes at (x, y), from the homing map: a direction (0..3),
// EYES_HOME when they are home, EYES_STUCK when there is none.
int eyes_direction(int x, int y);

// ---------------------------------------------------------------------------
// Game state. Process-wide, not saved except `record`; a fresh run starts
// from fresh structs.

constexpr int MAX_LIFE_ICONS = 9;
struct GAME_STATE {
    int32_t score = 0;
    int32_t prev_score = 0;
    int32_t level = 1;
    int32_t items_eaten = 0;
    int32_t lives = 0;
    int32_t lives_shown = 0;
    int32_t record = INITIAL_RECORD;
    // Times the levels started over at 1 in this game.
    int32_t level_wraps = 0;
    // Where the run stands (GAME_STAGE): whether a game is on, how the last ended.
    int32_t game_stage = STAGE_NONE;
    CPROCESS* player = nullptr;
    CPROCESS* life_icons[MAX_LIFE_ICONS] = {};
    int press_key_text = 0;
};
extern GAME_STATE game_state;

// The sound effects' ids, as loaded.
struct GAME_SOUNDS {
    int eat_ghost = 0;
    int eat_fruit = 0;
    int dot = 0;
    int pellet = 0;
    int start = 0;
    int death = 0;
    int title = 0;
};
extern GAME_SOUNDS game_sounds;

// The game's numbers as a verified replay reports them.
void report_game_status(CGAME_STATUS& status);

// ---------------------------------------------------------------------------
// Ghosts and eyes

struct fantasma : CPROCESS {
    int32_t fright_timer = 0;
    int32_t base_graph;
    int32_t step_count = 0;
    int32_t steps_per_frame = 1;
    int32_t direction = DIR_UP;

    fantasma(int x0, int y0, int base);
    PROCESS_BODY body() override;
    void step_once();
};

struct ojos : CPROCESS {
    int32_t base_graph;
    int32_t step_count = 0;

    ojos(int x0, int y0, int base);
    PROCESS_BODY body() override;
};

// A ghost's way at a junction or when blocked. `fleeing` is its fright timer;
// with no ghost (or no player) the choice is purely random.
int choose_direction(int x, int y, int current, int fleeing, CPROCESS* ghost);

// ---------------------------------------------------------------------------
// Player

struct zumi : CPROCESS {
    int32_t step_count = 0;
    int32_t steps_per_frame = 2;
    int32_t dx = 0;
    int32_t dy = 0;
    int32_t death_graph = 0;
    int32_t saved_graph = GRAPH_PLAYER_SIDE;
    int32_t mouth_offsets[4] = {0, 1, 2, 1};
    int32_t mouth_frame = 0;
    int32_t base_graph = GRAPH_PLAYER_SIDE;
    int32_t ghost_chain = 200;
    fantasma* hit_ghost = nullptr;
    CPROCESS* ghost_cursor = nullptr;

    zumi();
    PROCESS_BODY body() override;

    void steer();
    void move();
    void eat_items();
    void look_for_ghost();
    void signal_all_ghosts(int code);
};

// Points for the n-th ghost eaten on one pellet (0-based); 0 past the fifth.
int ghost_points(int chain);

// ---------------------------------------------------------------------------
// Fruit, lives, blinking pellets and score

struct fruta : CPROCESS {
    int32_t life_timer = 0;

    fruta();
    PROCESS_BODY body() override;
};

struct vida : CPROCESS {
    explicit vida(int x0);
    PROCESS_BODY body() override;
};

struct parpadeante : CPROCESS {
    parpadeante(int x0, int y0);
    PROCESS_BODY body() override;
};

constexpr int FRUIT_FRAMES = 200;

void start_lives();
void show_score();
void rebuild_life_icons();
bool check_lost_life();
void check_fruit();
void check_extra_lives();
void end_frame_scores();
void create_blinkers();

// ---------------------------------------------------------------------------
// Record file: "dat/kelbix.dat", 4 bytes, little-endian

constexpr const char* RECORD_PATH = "dat/kelbix.dat";

void load_record();
void save_record();

// ---------------------------------------------------------------------------
// Game flow

struct vexo_program : CPROCESS {
    vexo_program();
    PROCESS_BODY body() override;

    // The font or the graphics could not be loaded: no game can be shown.
    bool content_missing = false;

    void load_resources();
    void show_missing_content(const char* const* paths, int count);
    void show_title();
    void start_game();
    void complete_level();
};

struct titulo : CPROCESS {
    int32_t blink_text;
    int32_t bob_index = 0;

    explicit titulo(int text_id);
    PROCESS_BODY body() override;
};

struct inicio_juego : CPROCESS {
    int32_t ready_text = 0;
    int32_t level_label_text = 0;
    int32_t level_number_text = 0;

    inicio_juego();
    PROCESS_BODY body() override;
};

// Frames of the pause before each life and of the game-over text.
constexpr int READY_FRAMES = 70;
constexpr int GAME_OVER_FRAMES = 40;
// ---------------------------------------------------------------------------
// The desktop: window size and full screen from the environment

// KELBIX_SCALE: "1".."8" fix the window's scale; anything else but "" is bad
// and, like unset or "", leaves the choice to the desktop's size (0).
int scale_setting(const char* text, bool* bad);
// KELBIX_FULLSCREEN: "1" starts in full screen; unset, "" or "0" do not.
int fullscreen_setting(const char* text, bool* bad);
// Reads both variables (one line on standard error for a bad value), asks the
// runtime for the display, and lets F11 and Alt+Enter switch full screen.
void apply_display_settings();
// Once the window is open: one line on standard error when KELBIX_SCALE asked
// for a window larger than the desktop (the runtime lowered it).
void report_display_scale();
// One line on standard error naming the content files that could not be
// loaded and the folder they were looked for in.
void report_missing_content(const char* const* paths, int count);
// One line on standard error when no sound device plays the sounds.
void report_sound();

// ---------------------------------------------------------------------------
// Gamepads play like the keyboard, every pad plugged in at once: the left
// stick beyond the dead zone, or the cross, steers like the arrows; A (a plain
// joystick's first button) runs like space. Triggers and the right stick never
// steer.
constexpr int PAD_DEAD_ZONE = 12288;  // of 32767: three eighths of the way
// key[key_code], or the pads' stand-in for the arrows and the space bar.
bool control_held(int key_code);
// Any button (the cross's too; sticks and triggers are no buttons) went down
// on any pad since the last call.
bool pad_start_pressed();
// Start (a plain joystick's last button, when it has two or more) went down
// on any pad since the last call.
bool pad_pause_pressed();
// Buttons held now count as seen: only later presses are edges.
void reset_pad_edges();

// ---------------------------------------------------------------------------
// Pause

extern uint8_t game_paused;
// From now on, a loss of the window's focus or a pad pulled out asks for a
// pause.
void watch_focus();
// P, Pause, a pad's pause button, or the focus lost or a pad pulled out
// since the last look.
bool pause_wanted();
// P, Pause or a pad's pause button.
bool resume_wanted();
void pause_game(CPROCESS* main_program);
void resume_game();
