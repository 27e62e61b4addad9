// The resource registry: every table of things loaded by number (graphics
// files, maps, fonts, sounds, songs) in one object, `resources`. It sits in
// the base layer because graphics, text and sound all keep their things in it;
// each of them owns the operations on its own tables.
#pragma once

#include <cstdint>

#include "base/limits.h"
#include "base/shared.h"

struct BITMAP;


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
};

extern CRESOURCES resources;

// Control point 0 of a graphic is its hot spot while set (1 at start).
extern uint8_t use_control_point;

CGRAPHIC* find_graphic(int file, int graph);
// Shutdown: frees every graphic, map, font, sound and song; the registry is
// left empty, so a second call releases nothing twice.
void release_all_resources();

// The change count a graphic stored now gets; never 0. Pictures made from a
// graphic are only used while it keeps its count.
uint32_t new_change_count();
// How often the change count has wrapped: after a wrap a count can come back
// to a graphic, so what was kept under the old counts must go.
uint32_t change_count_wraps();
