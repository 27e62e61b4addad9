// Screen, palette and text: video modes and screen buffers, presentation and
// clipping regions; the stored palette, fades and translucency; bitmap fonts
// and the text objects the runtime redraws every frame.
#pragma once

#include <cstdint>

#include "graphics/graphics.h"

struct BITMAP;
struct RGB;

// ---------------------------------------------------------------------------
// Video modes and screen buffers

struct CVIDEO_MODE {
    int32_t width, height;
};
extern const CVIDEO_MODE video_modes[11];

extern int video_mode;
extern int requested_depth;
extern int requested_driver;
extern int game_width, game_height;
extern int current_depth, current_driver;
extern uint8_t video_ready;
extern int mask_colour;
extern uint8_t bgr16;
extern int page_bytes;
extern int vram_committed;

extern BITMAP* back_buffer;
extern BITMAP* background_buffer;
extern BITMAP* flip_pages[2];
extern uint8_t page_flipping;
extern int present_x, present_y;
typedef void (*PRESENT_HOOK)(BITMAP* back);
extern PRESENT_HOOK present_hook;

inline CREGION (&regions)[REGION_COUNT] = resources.regions;

int set_colour_depth(int bits);
void set_display_driver(int kind);
void mode_size(int& index, int& width, int& height);
int set_video_mode(int display_mode, int game_mode);
int set_mode(int mode);
int get_video_mode();
int get_colour_depth();
int get_display_driver();
int get_bgr16();
BITMAP* create_page_bitmap(int width, int height);
BITMAP* create_offscreen_bitmap(int width, int height);
bool ensure_background();
bool create_screen_buffers();
void destroy_screen_buffers();
void define_region(int n, int x, int y, int width, int height);
int out_of_region(const CPROCESS* p, int n);
void set_present_offset(int x, int y);
void set_present_hook(PRESENT_HOOK hook);
void present_frame();
// Clips a bitmap to region n (0..32), or to the whole bitmap for any other n.
void clip_to_region(BITMAP* target, int n);

// Without a display (tests, benchmarks) modes open on memory bitmaps only:
// nothing is shown, fades are instant and presenting does nothing.
extern uint8_t headless_video;

// Destroys every screen buffer and puts the video and palette state back to
// its start values, so a test can open a mode afresh.
void reset_screen_state();

// ---------------------------------------------------------------------------
// Palette and fades

struct CPALETTE_ENTRY {
    uint8_t r, g, b, filler;
};
extern CPALETTE_ENTRY game_palette[256];
extern uint8_t palette_locked;
extern uint8_t palette_loaded;
extern uint8_t trans_table_dirty;
extern uint8_t trans_level;

void load_pal(const char* path);
int load_palette_file(const char* path);
bool set_palette_lock(int value);
int set_palette_from_rgb3(const uint8_t* data);
int set_palette_from_rgb4(const uint8_t* data);
void set_colour(int index, int red, int green, int blue);
int make_colour(int red, int green, int blue);
void rotate_palette(int first, int count, int step);
void fade_on();
void fade_on_speed(int speed);
void fade_off();
void fade_off_speed(int speed);
void fade_to_palette(int speed);
void fade_to_colour(int red, int green, int blue, int speed);
void set_trans_level(int level);
void remap_to_palette(BITMAP* bitmap, const uint8_t* file_palette);
[[nodiscard]] int convert_bitmap_depth(BITMAP*& bitmap);
void rebuild_trans_table();
// Palette, lock, flags and translucency back to their start values.
void reset_palette_state();

// ---------------------------------------------------------------------------
// Fonts and text objects

struct CTEXT {
    int32_t font;
    int32_t x, y;
    int8_t align;
    int32_t spacing;
    int8_t region;
    const void* data;
    int8_t kind;  // 0 int32, 1 text, 2 float
    bool in_use;
};
constexpr int MAX_TEXTS = 1024;
extern CTEXT texts[MAX_TEXTS];
extern int text_count;
extern int text_colour;
extern int text_z;
typedef void (*TEXT_PASS_HOOK)(uint8_t& pending);
extern TEXT_PASS_HOOK text_pass_hook;

[[nodiscard]] int load_fnt(const char* path);
void unload_fnt(int id);
void measure_text_spaced(int font, const char* text, int spacing, int& w, int& h);
void measure_text(int font, const char* text, int& w, int& h);
void draw_text(BITMAP* bitmap, int font, int x, int y, int align, int spacing, int region, const void* data,
               int kind);
void draw_text_at(BITMAP* bitmap, int font, int x, int y, int align, const void* data, int kind);
int write_text(int font, int x, int y, int align, const char* text);
int write_int(int font, int x, int y, int align, const int32_t* value);
int write_float(int font, int x, int y, int align, const float* value);
int write_in_map_spaced(int font, const char* text, int align, int spacing);
int write_in_map(int font, const char* text, int align);
void delete_text(int id);
void get_text_position(int id, int& x, int& y);
void move_text(int id, int x, int y);
void set_text_spacing(int id, int spacing);
void set_text_region(int id, int region);
void clear_texts();
void set_text_colour(int red, int green, int blue);
// Recomputes text_colour from its stored components (after a mode or palette change).
void refresh_text_colour();
void text_pass(uint8_t& pending);
// Tests: unloads every font, deletes every text, removes the text hook and
// restores the initial text colour and depth.
void reset_text_state();

// ---------------------------------------------------------------------------
// Scaled and full-screen display. The game area keeps its size; the display
// shows it enlarged K times with whole-pixel squares. Nothing of this is used
// until a program asks: by default the display is the game's size.

constexpr int MAX_DISPLAY_SCALE = 8;
extern int display_scale_request;  // 0 chooses K from the desktop, 1..8 fixes it; initial 1
extern uint8_t fullscreen_request;
extern int display_scale;                        // K of the display in force
extern int display_origin_x, display_origin_y;   // where the enlarged picture starts on it
extern uint8_t scaled_display;                   // the display in force is scaled or full screen
extern uint8_t fullscreen_active;
extern int last_display_mode;                    // display mode of the last successful set_video_mode
extern uint8_t display_keys_enabled;

// The largest K for which K times the game, plus room for a title bar and a
// panel (10 % of the desktop's height, 5 % of its width), fits the desktop;
// 1..MAX_DISPLAY_SCALE.
int choose_display_scale(int desktop_w, int desktop_h, int game_w, int game_h);
// The largest K for which K times the game fits the whole desktop; at least 1.
int fullscreen_scale(int desktop_w, int desktop_h, int game_w, int game_h);
// 0: choose at each mode change; 1..8: this K. Other values are ignored.
// Takes effect when the next mode opens.
void set_display_scale(int k);
// Full screen on (1) or off (0). Before a mode is open it only records the
// wish; with a mode open the display is opened again at once, keeping the
// game's picture, palettes and buffers' contents. Where full screen cannot
// be opened the window stays. Result: 1 when the display now is as asked.
int set_fullscreen(int on);
int toggle_fullscreen();
// F11 and Alt+Enter toggle full screen (and do not reach the program); initial off.
void set_display_keys(int on);
void handle_display_keys();
// Mouse positions between display pixels and game pixels.
void display_to_game(int& x, int& y);
void game_to_display(int& x, int& y);

// Used by the mode change and the presentation above.
int open_scaled_display(int w, int h, int desktop_w, int desktop_h, int desktop_depth);
bool display_in_force(int w, int h);
void present_scaled(BITMAP* back);
bool fade_scaled(const RGB* from, const RGB* to, int speed);
void drop_scaled_frames();
void reset_scale_state();
void ask_window_manager_for_fullscreen(bool on, int width, int height);
