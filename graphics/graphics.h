// Graphics, the part a program uses: graphics collections loaded by number,
// run-time maps and the pixel primitives on graphics and on the background,
// and whole raw files. A graphic is always named by (file id, graphic code):
// codes 1..999 are graphics of the file, FIRST_MAP_CODE and above run-time
// maps whatever the file.
#pragma once

#include <cstddef>
#include <cstdio>
#include <cstdint>

struct BITMAP;

// Tables of fixed capacity.
constexpr int MAX_FILES = 999;
constexpr int MAX_MAPS = 1024;
constexpr int FIRST_MAP_CODE = 1000;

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
// Replaces the file's contents atomically (temporary file, flush, rename); on
// any failure the old file stays as it was. 1 on success, 0 on failure.
int save_raw(const char* path, const void* data, size_t length);

// ---------------------------------------------------------------------------
// The sprite cache: pictures of graphics already turned, scaled and mirrored
// by the library, placed again with a plain copy, pixel for pixel the same

constexpr size_t SPRITE_CACHE_DEFAULT_BYTES = size_t(32) << 20;

// On (the default) or off. Off draws through the library's turning call
// every time; the pictures already made are kept for when it is on again.
void set_sprite_cache(bool on);
// The memory the pictures may take; the least recently drawn go first. With
// 0 every picture is freed and every draw goes through the library's call.
void set_sprite_cache_limit(size_t bytes);

struct SPRITE_CACHE_STATS {
    size_t bytes;       // memory the pictures take now
    size_t pictures;    // pictures kept now
    uint64_t hits;      // draws from a kept picture
    uint64_t fills;     // pictures made (each also drawn)
    uint64_t direct;    // turned draws that went to the library instead
    uint64_t plain;     // draws that needed no turning at all
    uint64_t rests;     // times filling stopped because pictures were not reused
    bool filling;       // new pictures are being made now
};
SPRITE_CACHE_STATS sprite_cache_stats();
