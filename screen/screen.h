// Screen, palette and text, the part a program uses: video modes and clipping
// regions, the palette, fades and translucency, fonts and the text objects
// the runtime redraws every frame.
#pragma once

#include <cstdint>

#include "base/limits.h"

struct BITMAP;

// ---------------------------------------------------------------------------
// Video modes

// Mode numbers for set_mode and set_video_mode.
enum : int {
    MODE_320X200 = 0,
    MODE_320X240 = 1,
    MODE_320X400 = 2,
    MODE_360X240 = 3,
    MODE_360X360 = 4,
    MODE_376X282 = 5,
    MODE_400X300 = 6,
    MODE_640X400 = 7,
    MODE_640X480 = 8,
    MODE_800X600 = 9,
    MODE_1024X768 = 10,
};
constexpr int VIDEO_MODE_COUNT = 11;

// Display kinds for set_display_driver, passed to the library as they are.
enum : int {
    DRIVER_AUTODETECT = 0,
    DRIVER_FULLSCREEN = 1,
    DRIVER_WINDOWED = 2,
};

// The depth for the next mode change: 15, 16, 24 or 32 bits, any other value
// 8. Returns the depth taken.
int set_colour_depth(int bits);
// The display kind (DRIVER_*) for the next mode change, taken without a check.
// A mode as large as the desktop opens full screen whatever the kind.
void set_display_driver(int kind);
// Opens a display of mode display_mode with a game area of mode game_mode
// (numbers outside 0..10 mean MODE_320X200), falling back to lower depths
// and to a window. 1 on success; 0 on failure or when it is already in force.
int set_video_mode(int display_mode, int game_mode);
// set_video_mode(mode, mode).
int set_mode(int mode);
// Whether frames are presented by flipping video pages when the mode allows
// it, instead of copying the back buffer; off at start.
void set_page_flipping(bool on);
// The game mode, depth and display kind of the mode in force.
int get_video_mode();
int get_colour_depth();
int get_display_driver();

// ---------------------------------------------------------------------------
// Clipping regions: 0 is the whole game area, 1..32 are the program's.

constexpr int REGION_COUNT = 33;

// Region n becomes the rectangle at (x, y) of width x height; a bad number or
// an empty size is ignored. Regions never defined clip to 1024 x 768.
void define_region(int n, int x, int y, int width, int height);

// ---------------------------------------------------------------------------
// Palette and fades. Palettes hold 6-bit components.

// Takes the palette of a MAP, FPG, PAL or FNT file or of an image file, and
// locks it so later loads keep it. Does nothing while a palette is locked.
void load_pal(const char* path);
// Locks (value > 0) or unlocks the palette; returns the lock.
bool set_palette_lock(int value);
// Sets one entry from 0..255 components; an index outside 0..255 is ignored.
void set_colour(int index, int red, int green, int blue);
// The colour value of 0..255 components in the mode in force.
int make_colour(int red, int green, int blue);
// Moves the `count` entries from `first` up by `step` places, wrapping inside
// that range; a range past 256 entries or a step of its size or more is ignored.
void rotate_palette(int first, int count, int step);
// Fades from black to the palette, or from the palette to black, at speed
// 16; the _speed forms take 1 (slowest) to 64 (fastest), 0 does nothing.
void fade_on();
void fade_on_speed(int speed);
void fade_off();
void fade_off_speed(int speed);
// Fades from what is shown to the stored palette.
void fade_to_palette(int speed);
// Fades every entry to one colour of 6-bit components.
void fade_to_colour(int red, int green, int blue, int speed);
// How opaque translucent drawing is: 0..255 (only the low byte counts).
void set_trans_level(int level);
// The colour of the library's own font (font 0), from 0..255 components.
void set_text_colour(int red, int green, int blue);

// ---------------------------------------------------------------------------
// Scaled and full-screen display. The game area keeps its size; the display
// shows it enlarged K times with whole-pixel squares. Nothing of this is used
// until a program asks: by default the display is the game's size.

constexpr int MAX_DISPLAY_SCALE = 8;

// 0: choose K at each mode change, the largest that fits the desktop with room
// for a title bar and a panel; 1..8: this K. Other values are ignored. Takes
// effect when the next mode opens (initial 1). A K whose window would not fit
// the desktop is lowered to the largest that does.
void set_display_scale(int k);
// K of the display in force: 1 for a plain window, 0 without a display.
int get_display_scale();
// Full screen on (1) or off (0), at the desktop's size with the picture
// enlarged by the largest whole K and centred on black. Before a mode is open
// it only records the wish; with a mode open the display is opened again at
// once, keeping the game's picture, palettes and buffers. Where full screen
// cannot be opened the window stays. 1 when the display now is as asked.
int set_fullscreen(int on);
int toggle_fullscreen();
// 1 while the display in force is full screen.
int get_fullscreen();
// F11 and Alt+Enter toggle full screen (and do not reach the program); initial off.
void set_display_keys(int on);
