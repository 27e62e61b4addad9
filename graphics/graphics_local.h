// Graphics, the runtime's own part: the registry's graphics, loaded pictures
// fitted to the mode, sprites as the library draws them, the mouse pointer,
// fonts and text objects, and what the graphics sources share.
#pragma once

#include <allegro.h>

#include <cstdint>

#include "devices/devices.h"
#include "graphics/graphics.h"
#include "base/formats.h"
#include "base/registry.h"
#include "base/shared.h"
#include "screen/screen.h"

// ---------------------------------------------------------------------------
// Loaded pictures fitted to the mode

// The format reader fills a bitmap of the file's depth row by row.
class BITMAP_ROWS final : public formats::PixelRows {
public:
    explicit BITMAP_ROWS(BITMAP* b) : bitmap(b) {}
    void* row(int32_t y) override { return bitmap->line[y]; }

private:
    BITMAP* bitmap;
};


// Recolours the nonzero pixels of an 8-bit bitmap, drawn with the file's
// palette, to the nearest colours of the stored palette; 0 stays transparent.
void remap_to_palette(BITMAP* bitmap, const uint8_t* file_palette);
// Replaces the bitmap by a copy at the mode's depth; transparent pixels stay
// transparent. 0 (bitmap unchanged) when the copy cannot be made.
[[nodiscard]] int convert_bitmap_depth(BITMAP*& bitmap);

// ---------------------------------------------------------------------------
// Text objects: the table lives for the run; delete_text empties it.

struct CTEXT {
    int32_t font;
    int32_t x, y;
    int8_t align;
    int32_t spacing;
    int8_t region;
    const void* data;
    int8_t kind;  // TEXT_KIND
    bool in_use;
};
extern CTEXT texts[MAX_TEXTS];
extern int text_count;
// The depth the text layer is drawn at among the processes.
constexpr int TEXT_Z_AT_START = -256;
extern int text_z;
typedef void (*TEXT_PASS_HOOK)(uint8_t& pending);
extern TEXT_PASS_HOOK text_pass_hook;

void draw_text_at(BITMAP* bitmap, int font, int x, int y, int align, const void* data, int kind);
void clear_texts();
void text_pass(uint8_t& pending);

// ---------------------------------------------------------------------------
// Graphics collections

constexpr int FPG_NONE = 0, FPG_8BIT = 1, FPG_16BIT = 2;

// FPG_NONE (not a collection, or unreadable), FPG_8BIT or FPG_16BIT.
int detect_fpg_kind(const char* path);
// Forgets which graphics file ids are loaded (the registry was rebuilt).
void forget_loaded_files();

// ---------------------------------------------------------------------------
// Sprites as the library draws them

constexpr int MIRROR_BITS = FLAG_MIRROR_X | FLAG_MIRROR_Y;

// The mirror bits of a drawable flags value (0..FLAGS_MAX); 0 for any other.
inline int mirror_bits(int flags) { return flags >= 0 && flags <= FLAGS_MAX ? flags & MIRROR_BITS : 0; }

// 256ths of a turn as the library's fixed-point angle, wrapped to one turn.
int32_t library_turn(int64_t turn_256ths);
// Whole degrees as the library's fixed-point angle.
fixed library_angle(int64_t degrees);
// Mirror: 0 or the FLAG_MIRROR_* bits; a0 and a180 are the library angles of
// the turn without and with an extra half turn.
void draw_sprite_mirrored(BITMAP* target, BITMAP* sprite, int left, int top, fixed a0, fixed a180,
                          fixed scale, int mirror);
// Whether the library's fixed-point arithmetic can place a sprite corner here.
bool library_can_place(int64_t v);
// False when the library cannot draw the sprite at this place and scale
// without its fixed-point arithmetic overflowing, or at another depth.
bool library_can_draw(BITMAP* target, BITMAP* sprite, int64_t left, int64_t top, fixed scale);
// Marks the rows a sprite scaled by `scale`, its unturned corner row at
// `top`, may cover at any turn: the circle about its centre, and a margin.
void damage_turned_rows(BITMAP* target, BITMAP* sprite, int64_t top, fixed scale);

// ---------------------------------------------------------------------------
// The mouse pointer

// Samples the mouse into the `mouse` record in game pixels, moving the device
// first when a program moved the record, and places the pointer's hot spot.
void update_mouse();
// The pointer's graphic at its place, depth aside.
void draw_mouse_pointer(CMOUSE& m, BITMAP* target);

// ---------------------------------------------------------------------------
// Raw files: while set, load_raw and save_raw go through these (replays feed
// the recorded bytes and write nothing); load_raw_file is the plain read.
typedef int (*RAW_LOAD_HOOK)(const char* path, void* buffer, size_t capacity);
typedef int (*RAW_SAVE_HOOK)(const char* path, const void* data, size_t length);
extern RAW_LOAD_HOOK raw_load_hook;
extern RAW_SAVE_HOOK raw_save_hook;
int load_raw_file(const char* path, void* buffer, size_t capacity);
