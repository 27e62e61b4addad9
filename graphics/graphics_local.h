// Graphics, the runtime's own part: the resource registry (every table of
// things loaded by number: graphics files, maps, fonts, sounds, songs), the
// render pass with the drawing geometry, and helpers the graphics sources share.
#pragma once

#include <allegro.h>

#include <cstdint>

#include "devices/devices.h"
#include "graphics/graphics.h"
#include "process/process.h"
#include "runtime/shared.h"
#include "screen/screen.h"

// ---------------------------------------------------------------------------
// Resource registry

struct CGRAPHIC {
    BITMAP* bitmap;
    uint16_t* points;  // x, y pairs; point 0 is the hot spot
    int32_t point_count;
    uint32_t changes;  // new at every store and every write into the bitmap; 0 none
};

// Graphic codes 1..999 of a file and the maps share this table size.
constexpr int GRAPHICS_PER_TABLE = 1024;

struct CGRAPHIC_FILE {
    CGRAPHIC entries[GRAPHICS_PER_TABLE];
    uint32_t count;
    uint8_t initialised;
};

int clear_table(CGRAPHIC_FILE& t);
int store_graphic(CGRAPHIC_FILE& t, unsigned index, BITMAP* bitmap, uint16_t* points, int32_t point_count);
int append_graphic(CGRAPHIC_FILE& t, BITMAP* bitmap, uint16_t* points, int32_t point_count);
void release_graphics(CGRAPHIC_FILE& t);

struct SAMPLE;
struct MIDI;

constexpr int GLYPH_COUNT = 256;

// A loaded font (screen/text.cpp).
struct CFONT {
    BITMAP* glyphs[GLYPH_COUNT];
    int32_t y_offsets[GLYPH_COUNT];
    int32_t widths[GLYPH_COUNT];
    uint8_t loaded;
};

// A loaded sound effect (devices/sound.cpp).
struct CSOUND {
    SAMPLE* sample;
    int8_t loop;
};

struct CSONG {
    MIDI* midi;
    uint8_t reserved[4];
};

constexpr int MAX_SONGS = 100;

struct CRESOURCES {
    CGRAPHIC_FILE maps;
    CID_STACK map_ids;
    // Indexed by file id - 1; the last slot is never handed out.
    CGRAPHIC_FILE files[MAX_FILES + 1];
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

    CRESOURCES();
};

extern CRESOURCES resources;

// Control point 0 of a graphic is its hot spot while set (1 at start).
extern uint8_t use_control_point;

CGRAPHIC* find_graphic(int file, int graph);
void release_all_resources();
// Releases every resource and rebuilds the registry as at start-up, so a test
// can start afresh.
void reset_graphics_state();

// ---------------------------------------------------------------------------
// Graphics collections

constexpr int FPG_NONE = 0, FPG_8BIT = 1, FPG_16BIT = 2;

// FPG_NONE (not a collection, or unreadable), FPG_8BIT or FPG_16BIT.
int detect_fpg_kind(const char* path);
// Forgets which graphics file ids are loaded (the registry was rebuilt).
void forget_loaded_files();

// ---------------------------------------------------------------------------
// Render pass and drawing geometry

// Which fields draw_process reads.
enum DRAW_MODE {
    DRAW_CURRENT = 0,   // the current fields
    DRAW_PREVIOUS = 1,  // the previous-frame copies: the process as last drawn
    DRAW_EFFECT = 3,    // the current fields, centred in the effect buffer
};

void render_processes();
void draw_process(CPROCESS* p, BITMAP* target, int mode, int origin_x, int origin_y);
// The mouse pointer's graphic at its place, depth aside.
void draw_mouse_pointer(CMOUSE& m, BITMAP* target);
void update_draw_geometry(CPROCESS* p);
void ensure_effect_buffer(CPROCESS* p);
void draw_translucent(CPROCESS* p, BITMAP* source, BITMAP* target);

constexpr int MIRROR_BITS = FLAG_MIRROR_X | FLAG_MIRROR_Y;

// The mirror bits of a drawable flags value (0..FLAGS_MAX); 0 for any other.
inline int mirror_bits(int flags) { return flags >= 0 && flags <= FLAGS_MAX ? flags & MIRROR_BITS : 0; }

// 256ths of a turn as the library's fixed-point angle, wrapped to one turn.
int32_t library_turn(int64_t turn_256ths);
// Mirror: 0 or the FLAG_MIRROR_* bits; a0 and a180 are the library angles of
// the turn without and with an extra half turn.
void draw_sprite_mirrored(BITMAP* target, BITMAP* sprite, int left, int top, fixed a0, fixed a180,
                          fixed scale, int mirror);
// False when the library cannot draw the sprite at this place and scale
// without its fixed-point arithmetic overflowing, or at another depth.
bool library_can_draw(BITMAP* target, BITMAP* sprite, int64_t left, int64_t top, fixed scale);

// ---------------------------------------------------------------------------
// Raw files: while set, load_raw and save_raw go through these (replays feed
// the recorded bytes and write nothing); load_raw_file is the plain read.
typedef int (*RAW_LOAD_HOOK)(const char* path, void* buffer, size_t capacity);
typedef int (*RAW_SAVE_HOOK)(const char* path, const void* data, size_t length);
extern RAW_LOAD_HOOK raw_load_hook;
extern RAW_SAVE_HOOK raw_save_hook;
int load_raw_file(const char* path, void* buffer, size_t capacity);
