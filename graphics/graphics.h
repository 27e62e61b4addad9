// Graphics, the part a program uses: graphics collections loaded by number,
// run-time maps and the pixel primitives on graphics and on the background,
// and whole raw files. A graphic is always named by (file id, graphic code):
// codes 1..999 are graphics of the file, FIRST_MAP_CODE and above run-time
// maps whatever the file.
#pragma once

#include <cstddef>
#include <cstdio>
#include <cstdint>

#include "base/limits.h"

struct BITMAP;

// Drawing flags of a process, a graphic drawn on the background and the mouse
// pointer: mirror and translucency bits; a value above FLAGS_MAX draws nothing.
enum : int8_t {
    FLAG_MIRROR_X = 0x01,
    FLAG_MIRROR_Y = 0x02,
    FLAG_TRANSLUCENT = 0x04,
    FLAGS_MAX = 0x07,
};

// ---------------------------------------------------------------------------
// Graphics collections

// The new file id (1..MAX_FILES), or 0 for a missing, unreadable or corrupt
// file. An 8-bit file's palette becomes the game's palette.
[[nodiscard]] int load_fpg(const char* path);
// The library bitmap of a graphic or run-time map, for drawing it yourself (in
// a draw hook or an offline tool); none when there is no such graphic.
BITMAP* graphic_bitmap(int file, int graph);
// Call after drawing straight into a graphic's bitmap (graphic_bitmap): the
// turned and scaled pictures kept of it are made again from the new pixels.
// The runtime's own writers (graphic_put_pixel, paste_graphic, ...) call it
// themselves. An unknown graphic is ignored.
void graphic_changed(int file, int graph);
// Frees the file's graphics and its id; an id not loaded is ignored.
void unload_fpg(int id);

// ---------------------------------------------------------------------------
// Run-time maps and pixel primitives. Operations on graphics need an open
// mode (they do nothing before it) except the recolourings.

// A new blank graphic filled with colour, its hot spot at (centre_x,
// centre_y); its code (FIRST_MAP_CODE for the first), or 0.
int create_map(int width, int height, int centre_x, int centre_y, int colour);
// The pixel's colour; 0 both for a pixel of colour 0 and for a bad place or graphic.
unsigned graphic_get_pixel(int file, int graph, int x, int y);
// The background's pixel, 0 outside it or before it exists (never creates it).
unsigned background_get_pixel(int x, int y);
// Draws the graphic centred on (x, y) into the background, turned by angle
// (thousandths of a degree), scaled by size (percent, 0 or less draws
// nothing) and mirrored by the FLAG_MIRROR_* bits of flags, clipped to region
// (whose clip stays on the background). Any other flags draw plainly.
void draw_graphic_on_background(int file, int graph, int x, int y, int angle, int size, int flags, int region);
// An opaque copy of the graphic into the background, its control point 0
// (or its centre) on (x, y).
void stamp_graphic_on_background(int file, int graph, int x, int y);
// Clears the background and the screen.
void clear_background();
// The block (source_x, source_y, width, height) of one graphic copied into
// another of the same file at (target_x, target_y).
void copy_graphic_block(int file, int target_graph, int target_x, int target_y, int source_graph,
                        int source_x, int source_y, int width, int height);
// The source's top-left corner at (x, y) of the target, colour 0 transparent.
void paste_graphic(int file, int target_graph, int source_graph, int x, int y);
// The source centred on (x, y) of the target, turned, scaled and mirrored
// as draw_graphic_on_background does.
void paste_graphic_transformed(int file, int target_graph, int source_graph, int x, int y, int angle,
                               int size, int flags);
// Puts one pixel; places outside the graphic are ignored.
void graphic_put_pixel(int file, int graph, int x, int y, int colour);
// Puts one pixel of the background, creating it when needed.
void background_put_pixel(int x, int y, int colour);
// A graphic of the game's size covers the background; any other is centred.
void set_background_graphic(int file, int graph);
// The block at the region's corner of the frame being drawn lands at (x, y)
// of the graphic.
void capture_to_graphic(int region, int file, int graph, int x, int y, int width, int height);
// Every pixel of colour `from` becomes `to`.
void replace_colour(int file, int graph, int from, int to);
// Pixels of colour a become b and those of b become a.
void swap_colours(int file, int graph, int a, int b);
// Every pixel c becomes table[c] (256 entries); in deeper modes pixels
// beyond the table stay as they are.
void remap_colours(int file, int graph, const uint8_t* table);

// ---------------------------------------------------------------------------
// Raw files

// Reads the whole file into the buffer when its size is a multiple of 4 and at
// most `capacity` bytes; 1 on success, 0 otherwise with the buffer untouched.
[[nodiscard]] int load_raw(const char* path, void* buffer, size_t capacity);
// Replaces the file's contents atomically (a new file beside it, flushed, put
// in its place); on any failure the old file stays as it was and nothing is
// left behind. 1 on success, 0 on failure with errno saying why.
int save_raw(const char* path, const void* data, size_t length);

// ---------------------------------------------------------------------------
// Fonts and text objects

constexpr int MAX_TEXTS = 1024;

// Where (x, y) lies on a text: a 3 x 3 grid read by rows.
enum : int {
    ALIGN_TOP_LEFT = 0,
    ALIGN_TOP = 1,
    ALIGN_TOP_RIGHT = 2,
    ALIGN_LEFT = 3,
    ALIGN_CENTRE = 4,
    ALIGN_RIGHT = 5,
    ALIGN_BOTTOM_LEFT = 6,
    ALIGN_BOTTOM = 7,
    ALIGN_BOTTOM_RIGHT = 8,
};

// The new font id (1..MAX_FONTS), or 0 for a missing, corrupt or surplus file.
[[nodiscard]] int load_fnt(const char* path);
// Frees the font and its id; an id not loaded is ignored.
void unload_fnt(int id);
// The size of a string in a font (font 0: the library's 8 x 8 font); 0 x 0
// for a font not loaded. The spaced form adds `spacing` after each character.
void measure_text(int font, const char* text, int& w, int& h);
void measure_text_spaced(int font, const char* text, int spacing, int& w, int& h);
// What a text object's data points at.
enum TEXT_KIND : int8_t {
    TEXT_INT = 0,     // an int32, drawn with "%d"
    TEXT_STRING = 1,  // the text itself
    TEXT_FLOAT = 2,   // a float, drawn with "%.2f"
};

// Draws a string (TEXT_STRING) or the int it points at (TEXT_INT) into a
// bitmap now, as text objects are drawn; region -1 clips to the bitmap alone.
void draw_text(BITMAP* bitmap, int font, int x, int y, int align, int spacing, int region, const void* data,
               int kind);
// Text objects: redrawn every frame at depth -256 until deleted. The text or
// the number is read at each frame, so it must outlive the object. Each
// returns the object's id, or 0 when the table is full or the data is none.
int write_text(int font, int x, int y, int align, const char* text);
int write_int(int font, int x, int y, int align, const int32_t* value);
int write_float(int font, int x, int y, int align, const float* value);
// Renders the text into a new run-time map whose hot spot follows align; its
// code, or 0.
int write_in_map(int font, const char* text, int align);
int write_in_map_spaced(int font, const char* text, int align, int spacing);
// Deletes one text object; 0 or less deletes them all. Ids stay fixed.
void delete_text(int id);
// Reads or changes a text object; bad ids are ignored.
void get_text_position(int id, int& x, int& y);
void move_text(int id, int x, int y);
void set_text_spacing(int id, int spacing);
void set_text_region(int id, int region);
