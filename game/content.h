// Kelbix: the game's content in one place. Graph and map-cell codes, sound
// files, texts, points and level tables, and the maze geometry, as the game
// plays them and as the content generator (tools/content) draws them, so the
// two cannot drift apart.
//
// Standard headers only: the generator builds without the runtime.
#pragma once

#include <cstdint>

// ---------------------------------------------------------------------------
// Files the game loads, relative to the game folder: the collection is file 1
// and the font is font 1 because each is the first of its kind loaded.

constexpr const char* GRAPHICS_PATH = "fpg/kelbix.fpg";
constexpr const char* FONT_PATH = "fnt/kelbix.fnt";

constexpr int GAME_FILE = 1;
constexpr int GAME_FONT = 1;

// ---------------------------------------------------------------------------
// Graph codes of file 1. Runs of graphs are given by their first code.

constexpr int GRAPH_MAZE = 1;             // picture with every dot and pellet
constexpr int GRAPH_MAZE_MAP = 2;         // cell codes, below
constexpr int GRAPH_PLAYER_SIDE = 3;      // 3..5: mouth frames, facing right
constexpr int GRAPH_LIFE_ICON = 4;        // the side frame with the mouth half open
// The window's and the desktop's icons: the life icon's picture at these sizes.
inline constexpr int ICON_SIZES[] = {48, 64, 128, 256};
constexpr int GRAPH_PLAYER_VERTICAL = 6;  // 6..8: mouth frames, facing down
constexpr int PLAYER_MOUTH_FRAMES = 3;
constexpr int GRAPH_DOT_ERASER = 9;
constexpr int GRAPH_PELLET_ERASER = 10;
constexpr int GRAPH_FRIGHTENED = 11;
constexpr int GRAPH_GHOSTS = 12;  // 12..27: four per ghost, in direction-code order
constexpr int GHOST_COUNT = 4;
constexpr int GRAPH_FRIGHTENED_LATE = 28;
constexpr int GRAPH_EYES_LEFT = 29;  // 29..32: eyes, in direction-code order
constexpr int GRAPH_EYES_RIGHT = 30;
constexpr int GRAPH_EYES_DOWN = 31;
constexpr int GRAPH_EYES_UP = 32;
constexpr int GRAPH_HOMING_MAP = 33;  // homing codes, below
constexpr int GRAPH_DEATH_FIRST = 34;
constexpr int GRAPH_DEATH_LAST = 41;
constexpr int GRAPH_GHOST_POINTS = 42;  // 42..46: GHOST_POINTS in order
constexpr int GRAPH_LOGO = 47;
constexpr int GRAPH_FRUITS = 48;        // 48..53: one per fruit kind
constexpr int GRAPH_FRUIT_POINTS = 54;  // 54..59: FRUIT_VALUES in order
constexpr int GRAPH_LAST = 59;

// ---------------------------------------------------------------------------
// Directions. The ghost and eye graphs follow this order; the reverse of a
// direction is its code ^ 1.

constexpr int DIR_LEFT = 0;
constexpr int DIR_RIGHT = 1;
constexpr int DIR_DOWN = 2;
constexpr int DIR_UP = 3;

// Screen offsets of one 2-pixel step in each direction code.
inline constexpr int DIR_STEP_X[4] = {-2, 2, 0, 0};
inline constexpr int DIR_STEP_Y[4] = {0, 0, 2, -2};

constexpr int ghost_graph(int ghost, int dir) { return GRAPH_GHOSTS + 4 * ghost + dir; }

// ---------------------------------------------------------------------------
// Map codes: a pixel's palette index is its code.

// Cell codes of the maze map (graph 2); any other value is a wall.
constexpr int CELL_PELLET = 10;
constexpr int CELL_DOOR = 11;
constexpr int CELL_PATH = 12;
constexpr int CELL_DOT = 14;

// Homing map codes (graph 33): the eyes' way back to the ghost house.
// What the eyes make of it (direction codes otherwise).
constexpr int EYES_HOME = -1, EYES_STUCK = -2;
constexpr int HOME_UP = 9;
constexpr int HOME_RIGHT = 10;
constexpr int HOME_REACHED = 11;
constexpr int HOME_DOWN = 12;
constexpr int HOME_LEFT = 14;

// Background pixel left by an eraser where an item was eaten; also the
// corridor floor of the maze picture.
constexpr unsigned ERASED_INDEX = 16;

// ---------------------------------------------------------------------------
// Maze geometry on the 640 x 480 screen.
//
// The picture (graph 1) is pasted centred on MAZE_CENTRE, so it spans screen
// x 105..534 and y 0..479. One map cell covers 2 x 2 screen pixels; the map
// starts one pixel lower than the picture, so map pixel = ((x - 105) / 2,
// (y - 1) / 2). Actors step 2 pixels: the player stands on even x and even y,
// a ghost on even x and odd y, so both read the same row.

constexpr int MAZE_CENTRE_X = 320;
constexpr int MAZE_CENTRE_Y = 240;
constexpr int MAZE_WIDTH = 430;
constexpr int MAZE_HEIGHT = 480;
constexpr int MAZE_LEFT = MAZE_CENTRE_X - MAZE_WIDTH / 2;
constexpr int MAZE_RIGHT = MAZE_LEFT + MAZE_WIDTH - 1;
constexpr int MAZE_TOP = MAZE_CENTRE_Y - MAZE_HEIGHT / 2;
constexpr int MAP_TOP = MAZE_TOP + 1;
constexpr int MAZE_CELL = 2;
constexpr int MAP_COLUMNS = MAZE_WIDTH / MAZE_CELL;
constexpr int MAP_ROWS = MAZE_HEIGHT / MAZE_CELL;

// C++ division truncates toward zero, so x = 104 still reads column 0.
constexpr int map_column(int x) { return (x - MAZE_LEFT) / MAZE_CELL; }
constexpr int map_row(int y) { return (y - MAP_TOP) / MAZE_CELL; }
// Where an actor stands on a map cell.
constexpr int column_x(int column) { return MAZE_LEFT + 1 + MAZE_CELL * column; }
constexpr int player_row_y(int row) { return MAP_TOP + 1 + MAZE_CELL * row; }
constexpr int ghost_row_y(int row) { return MAP_TOP + MAZE_CELL * row; }

// Clipping region 1: the maze area, one pixel wider than the picture.
constexpr int GAME_REGION = 1;
constexpr int MAZE_REGION_WIDTH = MAZE_WIDTH + 1;

// The side tunnel: map row 112, screen rows 225 and 226, which read as
// corridor beyond both edges of the maze.
constexpr int TUNNEL_ROW = 112;
constexpr int TUNNEL_Y0 = MAP_TOP + MAZE_CELL * TUNNEL_ROW;
constexpr int TUNNEL_Y1 = TUNNEL_Y0 + 1;
// Player and ghosts leave at one side and come in at the other: x at or left
// of TUNNEL_WRAP_LEFT, or right of TUNNEL_WRAP_RIGHT, moves by the span.
constexpr int TUNNEL_WRAP_LEFT = 95;
constexpr int TUNNEL_WRAP_RIGHT = 545;
constexpr int TUNNEL_WRAP_SPAN = TUNNEL_WRAP_RIGHT - TUNNEL_WRAP_LEFT;
// Eyes instead keep their x within these, so the homing map is wider than
// the maze map by the columns up to EYES_MAX_X.
constexpr int EYES_MIN_X = MAZE_LEFT;
constexpr int EYES_MAX_X = 554;
constexpr int HOMING_COLUMNS = map_column(EYES_MAX_X) + 1;

// Start and fixed positions, in screen pixels.
constexpr int PLAYER_START_X = 320;
constexpr int PLAYER_START_Y = 364;

// The four ghosts of a life: start x, y and first graph. The first starts
// on the corridor just above the house door, the others inside the house.
struct GHOST_START {
    int x, y, base_graph;
};
inline constexpr GHOST_START GHOST_STARTS[GHOST_COUNT] = {
    {320, 177, ghost_graph(0, 0)},
    {290, 223, ghost_graph(1, 0)},
    {320, 223, ghost_graph(2, 0)},
    {352, 223, ghost_graph(3, 0)},
};

// The four power pellets, where the blinkers stand.
struct PELLET_POSITION {
    int x, y;
};
inline constexpr PELLET_POSITION PELLET_POSITIONS[4] = {{128, 56}, {512, 56}, {128, 364}, {512, 364}};

constexpr int FRUIT_X = 320;
constexpr int FRUIT_Y = 270;

// Around the maze: the score's top right corner, the life icons from the
// left, and the logo turned on its side at both edges.
constexpr int SCORE_X = 100;
constexpr int SCORE_Y = 0;
constexpr int LIFE_ICON_X = 552;
constexpr int LIFE_ICON_STEP = 26;
constexpr int LIFE_ICON_Y = 14;
constexpr int SIDE_LOGO_LEFT_X = 56;
constexpr int SIDE_LOGO_RIGHT_X = 585;
constexpr int SIDE_LOGO_Y = 260;

// The title logo's height, frame by frame.
constexpr int TITLE_LOGO_X = 320;
constexpr int TITLE_BOB_FRAMES = 14;
inline constexpr int32_t TITLE_BOB[TITLE_BOB_FRAMES] = {50, 52, 53, 54, 54, 53, 52, 50, 48, 47, 46, 46, 47, 48};

// ---------------------------------------------------------------------------
// Texts, all in font 1, centred on their position unless said otherwise.

constexpr const char* TEXT_PRESS_KEY = "Pulsa una tecla para jugar";
constexpr const char* TEXT_RECORD = "Record";
constexpr const char* TEXT_READY = "!Preparado!";
constexpr const char* TEXT_LEVEL = "Nivel";
constexpr const char* TEXT_GAME_OVER = "Fin del juego";
// Shown over the maze while a game is paused.
constexpr const char* TEXT_PAUSED = "Pausa";
constexpr int PAUSE_TEXT_X = 320;
constexpr int PAUSE_TEXT_Y = 197;
// The title's own line at the bottom of the screen.
constexpr const char* CREDIT_TEXT = "Kelbix 2026 - hecho con vexo";
// Shown in the library's own font (plain ASCII) when the game's content
// cannot be loaded, with the missing files' names between them.
constexpr const char* TEXT_MISSING_TITLE = "No se pueden cargar los archivos del juego:";
constexpr const char* TEXT_MISSING_HINT = "Inicia Kelbix desde su carpeta.";
constexpr const char* TEXT_MISSING_QUIT = "Pulsa una tecla para salir.";
constexpr int MISSING_TEXT_Y = 160;
constexpr int MISSING_LINE_HEIGHT = 16;
// Every fixed text, for the generator's font checks.
inline constexpr const char* SCREEN_TEXTS[] = {TEXT_PRESS_KEY, TEXT_RECORD,    TEXT_READY,
                                               TEXT_LEVEL,     TEXT_GAME_OVER, TEXT_PAUSED, CREDIT_TEXT};

constexpr int TEXT_X = 320;
constexpr int PRESS_KEY_Y = 320;
constexpr int PRESS_KEY_HIDDEN_Y = 640;  // off the screen while it blinks off
constexpr int RECORD_LABEL_Y = 80;
constexpr int RECORD_VALUE_Y = 110;
constexpr int CREDIT_Y = 430;
constexpr int READY_Y = 243;
constexpr int LEVEL_LABEL_X = 300;
constexpr int LEVEL_NUMBER_X = 376;
constexpr int LEVEL_Y = 152;
constexpr int GAME_OVER_Y = 197;

// ---------------------------------------------------------------------------
// Sound effects, in load order: a fresh run gives them ids 1 to 7.

constexpr int SOUND_EAT_GHOST = 0;
constexpr int SOUND_EAT_FRUIT = 1;
constexpr int SOUND_DOT = 2;
constexpr int SOUND_PELLET = 3;
constexpr int SOUND_START = 4;
constexpr int SOUND_DEATH = 5;
constexpr int SOUND_TITLE = 6;  // loops
constexpr int SOUND_COUNT = 7;
inline constexpr const char* SOUND_PATHS[SOUND_COUNT] = {
    "wav/comefant.wav", "wav/comefrut.wav", "wav/comecoco.wav", "wav/comegcoc.wav",
    "wav/comienzo.wav", "wav/muerto.wav",   "wav/tambor2.wav",
};

// Every game sound plays at this volume and frequency.
constexpr int SOUND_VOLUME = 128;
constexpr int SOUND_FREQUENCY = 256;

// ---------------------------------------------------------------------------
// Points and items.

constexpr int32_t DOT_POINTS = 10;
constexpr int32_t PELLET_POINTS = 50;
// The n-th ghost eaten on one pellet; none past the last.
constexpr int GHOST_CHAIN_LENGTH = 5;
inline constexpr int32_t GHOST_POINTS[GHOST_CHAIN_LENGTH] = {200, 400, 800, 1600, 3200};
// One value per fruit kind, in the order of the fruit graphs.
constexpr int FRUIT_KINDS = 6;
inline constexpr int32_t FRUIT_VALUES[FRUIT_KINDS] = {100, 300, 500, 700, 1000, 2000};
// An extra life the first frame the score reaches each of these.
inline constexpr int32_t EXTRA_LIFE_SCORES[2] = {10000, 50000};

constexpr int DOTS_PER_LEVEL = 240;
constexpr int PELLETS_PER_LEVEL = 4;
// The fruit shows when this many items were eaten; each showing counts one.
inline constexpr int32_t FRUIT_AT_ITEMS[2] = {100, 200};
constexpr int ITEMS_PER_LEVEL = DOTS_PER_LEVEL + PELLETS_PER_LEVEL + 2;

constexpr int32_t INITIAL_RECORD = 10000;

// ---------------------------------------------------------------------------
// Level tables, indexed by level 1..10 (entry 0 is never read).

constexpr int LEVEL_COUNT = 10;

//                                                          -    1    2    3    4    5    6    7    8    9   10
inline constexpr int32_t fright_frames[LEVEL_COUNT + 1] =      {0, 300, 240, 180, 140, 120, 100,  80,  60,  40,   0};
inline constexpr int32_t chase_chance[LEVEL_COUNT + 1] =       {0,  10,  30,  50,  65,  75,  85,  90,  95, 100, 100};
inline constexpr int32_t fruit_points[LEVEL_COUNT + 1] =       {0, 100, 300, 500, 500, 700, 700, 1000, 1000, 2000, 2000};
inline constexpr int32_t fruit_graph[LEVEL_COUNT + 1] =        {0,  48,  49,  50,  50,  51,  51,  52,  52,  53,  53};
inline constexpr int32_t fruit_points_graph[LEVEL_COUNT + 1] = {0,  54,  55,  56,  56,  57,  57,  58,  58,  59,  59};

// A level's fruit, its value and the picture of that value go together.
constexpr bool fruit_tables_agree() {
    for (int level = 1; level <= LEVEL_COUNT; level++) {
        int kind = fruit_graph[level] - GRAPH_FRUITS;
        if (kind < 0 || kind >= FRUIT_KINDS) return false;
        if (fruit_points[level] != FRUIT_VALUES[kind]) return false;
        if (fruit_points_graph[level] != GRAPH_FRUIT_POINTS + kind) return false;
    }
    return true;
}
static_assert(fruit_tables_agree());
