// The sprite cache: pictures of graphics already turned, scaled and mirrored
// by the library, kept so that later frames place them with a plain sprite
// copy instead of turning them again. What it draws is pixel for pixel what
// the library's own call would draw.
#pragma once

#include <allegro.h>

#include <cstddef>
#include <cstdint>
#include <list>
#include <unordered_map>

#include "graphics/graphics.h"

struct CGRAPHIC;

// The memory the pictures may take until a test sets another limit.
constexpr size_t SPRITE_CACHE_DEFAULT_BYTES = size_t(32) << 20;

// ---------------------------------------------------------------------------
// Hooks for the runtime's own sources

// Draws the graphic's bitmap as draw_sprite_mirrored(target, bitmap, left,
// top, a0, a180, scale, mirror) would, from a kept picture when it can. The
// caller has checked library_can_draw.
void draw_sprite_cached(BITMAP* target, const CGRAPHIC* graphic, int left, int top, fixed a0, fixed a180,
                        fixed scale, int mirror);

// A frame's drawing starts: whether pictures were reused last frame decides
// whether new ones are made.
void sprite_cache_frame_starts();

// Gives the graphic a change count no kept picture was made from.
// (graphic_changed(file, graph), the public form, is in graphics.h.)
void graphic_changed(CGRAPHIC* graphic);
// Drops the pictures made from a bitmap whose pixels or depth are changed in
// place or which is about to be replaced.
void forget_pictures_of(BITMAP* bitmap);
// Drops every picture (a mode change, shutdown).
void clear_sprite_cache();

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

// The cache's own state, shared with its test support.
namespace sprite_cache_parts {

struct KEY {
    const CGRAPHIC* graphic;
    uint32_t angle;  // the library's fixed-point angle modulo a turn
    int32_t scale;
    uint8_t v_flip;
    bool operator==(const KEY&) const = default;
};

struct KEY_HASH {
    size_t operator()(const KEY& k) const {
        uint64_t h = uint64_t(reinterpret_cast<uintptr_t>(k.graphic)) * 0x9E3779B97F4A7C15ull;
        h ^= (uint64_t(k.angle) << 1 | k.v_flip) * 0xC2B2AE3D27D4EB4Full;
        h ^= uint64_t(uint32_t(k.scale)) * 0x165667B19E3779F9ull;
        return size_t(h ^ (h >> 29));
    }
};

struct PICTURE {
    KEY key;
    uint32_t changes;  // of the graphic when the picture was made
    BITMAP* source;    // the graphic's bitmap then
    RLE_SPRITE* sprite;      // none when the call draws nothing
    int offset_x, offset_y;  // from the turning call's corner to the picture's
    int w, h;
    size_t bytes;
};

// Making a picture costs about as much as fifteen turned draws and a kept
// picture saves about two thirds of one, so pictures pay when each is drawn
// about twenty times. Reuse is judged over windows of look-ups: a window is
// good once it has WINDOW look-ups and REUSE hits per picture made, bad when
// it has made WINDOW pictures without that. The first window is a whole
// frame (the frame after a cold one finds everything); after a bad one,
// windows are judged as they fill, so a second frame of all-new pictures
// stops making them after WINDOW of them.
constexpr int WINDOW = 64, REUSE = 16;
// Two bad windows in a row stop the filling for a rest of this many frames,
// doubled after every rest that ends in another bad window.
constexpr int FIRST_REST = 16, LONGEST_REST = 256;
// Free space kept around a picture: the library's corners fall within a pixel
// of the ones worked out here, and the outer ring must stay empty.
constexpr int MARGIN = 2;
// Pictures are placed with int positions; the library's fixed-point corners
// stay far from overflowing inside this range.
constexpr int SAFE_RANGE = 30000;
constexpr uint32_t TURN_MASK = 0x00FFFFFF;  // 256 << 16: a whole turn
constexpr uint32_t HALF_TURN = 0x00800000;

struct CACHE {
    std::list<PICTURE> recent;  // most recently drawn first
    std::unordered_map<KEY, std::list<PICTURE>::iterator, KEY_HASH> index;
    size_t bytes = 0;
    size_t limit = SPRITE_CACHE_DEFAULT_BYTES;
    bool on = true;

    // Reuse over the current window of look-ups.
    int window_lookups = 0, window_hits = 0, window_fills = 0;
    int bad_windows = 0;
    bool filling = true;
    int rest_left = 0, rest_length = FIRST_REST;
    // Resting, and the look-ups found next to nothing: not even looking.
    bool bypass = false;

    SPRITE_CACHE_STATS stats{};

    // What the pictures were made under: the screen's buffers and the
    // registry's change counts.
    uint32_t screen_serial = 0;
    uint32_t change_wraps = 0;
};

}  // namespace sprite_cache_parts

// The cache, made on first use; pictures made under an older screen or
// change count are dropped here before anything uses them.
sprite_cache_parts::CACHE& cache();
