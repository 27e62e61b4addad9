// Graphics resources and drawing: the registry of everything loaded by number,
// graphics collections, the render pass and the run-time maps and pixel
// primitives. A graphic is always named by (file id, graphic code).
#pragma once

#include <cstddef>
#include <cstdint>

#include "process/process.h"

struct BITMAP;

// ---------------------------------------------------------------------------
// Resource registry

struct CGRAPHIC {
    BITMAP* bitmap;
    uint16_t* points;  // x, y pairs; point 0 is the hot spot
    int32_t point_count;
    uint32_t changes;  // new at every store and every write into the bitmap; 0 none
};

struct CGRAPHIC_FILE {
    CGRAPHIC entries[1024];
    uint32_t count;
    uint8_t initialised;
};

int clear_table(CGRAPHIC_FILE& t);
int store_graphic(CGRAPHIC_FILE& t, unsigned index, BITMAP* bitmap, uint16_t* points, int32_t point_count);
int append_graphic(CGRAPHIC_FILE& t, BITMAP* bitmap, uint16_t* points, int32_t point_count);
void release_graphics(CGRAPHIC_FILE& t);

struct SAMPLE;
struct MIDI;

// A loaded font (see screen/screen.h for the operations).
struct CFONT {
    BITMAP* glyphs[256];
    int32_t y_offsets[256];
    int32_t widths[256];
    uint8_t loaded;
};

// A loaded sound effect (see devices/devices.h for the operations).
struct CSOUND {
    SAMPLE* sample;
    int8_t loop;
};

struct CSONG {
    MIDI* midi;
    uint8_t reserved[4];
};

struct CREGION {
    int32_t x1, y1, x2, y2;
};

constexpr int MAX_FILES = 999;
constexpr int MAX_FONTS = 100;
constexpr int MAX_SOUNDS = 1024;
constexpr int MAX_SONGS = 100;
constexpr int MAX_MAPS = 1024;
constexpr int REGION_COUNT = 33;

struct CRESOURCES {
    CGRAPHIC_FILE maps;
    CID_STACK map_ids;
    CGRAPHIC_FILE files[1000];
    CID_STACK file_ids;
    int32_t file_count;
    CFONT fonts[MAX_FONTS];
    CID_STACK font_ids;
    int32_t font_count;
    CSOUND sounds[MAX_SOUNDS];
    CID_STACK sound_ids;
    int32_t sound_count;
    CSONG songs[MAX_SONGS];
    CID_STACK song_ids;
    int32_t song_count;
    CREGION regions[REGION_COUNT];

    CRESOURCES();
};

extern CRESOURCES resources;

CGRAPHIC* find_graphic(int file, int graph);
BITMAP* graphic_bitmap(int file, int graph);
void release_all_resources();
// Releases every resource and rebuilds the registry as at start-up, so a test
// can start afresh.
void reset_graphics_state();

// ---------------------------------------------------------------------------
// Graphics collections

constexpr int FPG_NONE = 0, FPG_8BIT = 1, FPG_16BIT = 2;

int detect_fpg_kind(const char* path);
[[nodiscard]] int load_fpg(const char* path);
void unload_fpg(int id);

// ---------------------------------------------------------------------------
// Render pass and drawing geometry

// Control point 0 of a graphic is its hot spot while set.
extern uint8_t use_control_point;
extern BITMAP* effect_buffer;

void render_processes();
void draw_process(CPROCESS* p, BITMAP* target, int mode, int origin_x, int origin_y);
void update_draw_geometry(CPROCESS* p);
void ensure_effect_buffer(CPROCESS* p);
void draw_translucent(CPROCESS* p, BITMAP* source, BITMAP* target);

// ---------------------------------------------------------------------------
// Run-time maps and pixel primitives

int create_map(int width, int height, int centre_x, int centre_y, int colour);
unsigned graphic_get_pixel(int file, int graph, int x, int y);
unsigned background_get_pixel(int x, int y);
void draw_graphic_on_background(int file, int graph, int x, int y, int angle, int size, int flags, int region);
void stamp_graphic_on_background(int file, int graph, int x, int y);
void clear_background();
void copy_graphic_block(int file, int target_graph, int target_x, int target_y, int source_graph,
                        int source_x, int source_y, int width, int height);
void paste_graphic(int file, int target_graph, int source_graph, int x, int y);
void paste_graphic_transformed(int file, int target_graph, int source_graph, int x, int y, int angle,
                               int size, int flags);
void graphic_put_pixel(int file, int graph, int x, int y, int colour);
void background_put_pixel(int x, int y, int colour);
void set_background_graphic(int file, int graph);
void capture_to_graphic(int region, int file, int graph, int x, int y, int width, int height);
void replace_colour(int file, int graph, int from, int to);
void swap_colours(int file, int graph, int a, int b);
void remap_colours(int file, int graph, const uint8_t* table);

// Reads the whole file into the buffer when its size is a multiple of 4 and at
// most `capacity` bytes; 1 on success, 0 otherwise with the buffer untouched.
[[nodiscard]] int load_raw(const char* path, void* buffer, size_t capacity);
// Replaces the file's contents atomically (temporary file, flush, rename); on
// any failure the old file stays as it was. 1 on success, 0 on failure.
int save_raw(const char* path, const void* data, size_t length);
