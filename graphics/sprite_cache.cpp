// The sprite cache. A picture is the library's own turning of a graphic (its
// angle, scale and vertical flip exactly as the render pass asks for them)
// into an off-screen bitmap cleared to the mask colour, with room around it,
// cut to the pixels it drew and kept as the library's run-length sprite. The
// library places a turned sprite by whole pixels: the same call at another
// whole-pixel position and under any clip draws the same pixels moved and
// clipped. So a plain sprite copy of the picture, moved by the picture's
// offset, gives what the turning call would have given; the sprite cache
// tests compare both ways pixel by pixel. Run-length sprites skip their
// transparent runs whole, which is where the time goes: a masked copy pixel
// by pixel costs about as much as turning.
//
// A picture is only used while its graphic keeps the change count and the
// bitmap it was made from. When pictures stop being reused (every sprite at a
// new angle every frame, or more pictures than the memory allows), making
// them costs more than it saves: the cache then stops making new ones for a
// while and draws what it lacks through the library, as without it.
#include "graphics/sprite_cache.h"

#include <algorithm>
#include <climits>
#include <cmath>
#include <cstdint>
#include <list>
#include <numbers>
#include <unordered_map>

#include "graphics/graphics.h"
#include "graphics/graphics_local.h"
#include "screen/screen_local.h"

using namespace sprite_cache_parts;

namespace {

void release_pictures(CACHE& c) {
    for (PICTURE& p : c.recent)
        if (p.sprite) destroy_rle_sprite(p.sprite);
    c.recent.clear();
    c.index.clear();
    c.bytes = 0;
}

}  // namespace

// Made once and never destroyed: static teardown runs after the library is
// gone, and the pictures are released with the screen buffers before that.
// A mode change (the screen's buffers went) or a wrap of the change counts
// (a count could come back to a graphic) leaves no picture true: they go
// before anything is drawn or counted.
CACHE& cache() {
    static CACHE* c = new CACHE;
    if (c->screen_serial != video_system.serial || c->change_wraps != change_count_wraps()) {
        release_pictures(*c);
        c->screen_serial = video_system.serial;
        c->change_wraps = change_count_wraps();
    }
    return *c;
}

namespace {

void drop(CACHE& c, std::list<PICTURE>::iterator it) {
    if (it->sprite) destroy_rle_sprite(it->sprite);
    c.bytes -= it->bytes;
    c.index.erase(it->key);
    c.recent.erase(it);
}

void make_room(CACHE& c, size_t bytes) {
    while (!c.recent.empty() && c.bytes + bytes > c.limit) drop(c, std::prev(c.recent.end()));
}

void new_window(CACHE& c) { c.window_lookups = c.window_hits = c.window_fills = 0; }

void rest(CACHE& c) {
    c.filling = false;
    c.bypass = false;
    c.rest_left = c.rest_length;
    c.rest_length = c.rest_length * 2 > LONGEST_REST ? LONGEST_REST : c.rest_length * 2;
    c.bad_windows = 0;
    c.stats.rests += 1;
    new_window(c);
}

bool reused(const CACHE& c) { return c.window_hits >= REUSE * c.window_fills; }

void judge_window(CACHE& c, bool good) {
    new_window(c);
    if (good) {
        c.bad_windows = 0;
        c.rest_length = FIRST_REST;
    } else if (++c.bad_windows >= 2) {
        rest(c);
    }
}

// Counts a look-up (and whether it found a picture or made one).
void count_lookup(CACHE& c, bool hit, bool filled) {
    c.window_lookups += 1;
    c.window_hits += hit;
    c.window_fills += filled;
    if (!c.filling) {
        // Resting: when the pictures kept are not what is drawn now, stop
        // looking them up until the rest ends.
        if (c.window_lookups >= WINDOW) {
            c.bypass = c.window_hits * 8 < c.window_lookups;
            new_window(c);
        }
        return;
    }
    if (c.bad_windows == 0) return;
    if (c.window_lookups >= WINDOW && reused(c))
        judge_window(c, true);
    else if (c.window_fills >= WINDOW)
        judge_window(c, false);
}

void draw_plain(BITMAP* target, BITMAP* sprite, int left, int top, bool half_turn, bool v_flip) {
    if (!half_turn)
        v_flip ? draw_sprite_v_flip(target, sprite, left, top) : draw_sprite(target, sprite, left, top);
    else
        v_flip ? draw_sprite_h_flip(target, sprite, left, top) : draw_sprite_vh_flip(target, sprite, left, top);
}

void turn(BITMAP* target, BITMAP* sprite, int left, int top, fixed angle, fixed scale, bool v_flip) {
    if (v_flip)
        rotate_scaled_sprite_v_flip(target, sprite, left, top, angle, scale);
    else
        rotate_scaled_sprite(target, sprite, left, top, angle, scale);
}

// The rectangle the turning call can cover, relative to its corner: the
// scaled graphic turned about its centre, plus the margin.
struct EXTENT {
    int64_t x0, y0, w, h;
};

EXTENT extent_of(BITMAP* sprite, uint32_t angle, fixed scale) {
    double sw = double(int64_t(sprite->w) * scale) / 65536.0;
    double sh = double(int64_t(sprite->h) * scale) / 65536.0;
    double radians = double(angle) / 65536.0 * (2 * std::numbers::pi / 256.0);
    double c = std::fabs(std::cos(radians)), s = std::fabs(std::sin(radians));
    double ex = (c * sw + s * sh) / 2, ey = (s * sw + c * sh) / 2;
    int64_t x0 = int64_t(std::floor(sw / 2 - ex)) - MARGIN, x1 = int64_t(std::ceil(sw / 2 + ex)) + MARGIN;
    int64_t y0 = int64_t(std::floor(sh / 2 - ey)) - MARGIN, y1 = int64_t(std::ceil(sh / 2 + ey)) + MARGIN;
    return EXTENT{x0, y0, x1 - x0 + 1, y1 - y0 + 1};
}

bool inside_safe_range(int64_t corner, int64_t from, int64_t size) {
    return corner + from >= -SAFE_RANGE && corner + from + size <= SAFE_RANGE;
}

// The rectangle of pixels that are not the mask colour; empty when there are
// none.
struct BOX {
    int x0, y0, x1, y1;  // x1, y1 one past
    bool empty() const { return x1 <= x0; }
};

template <int (*READ)(BITMAP*, int, int)>
BOX drawn_box(BITMAP* b) {
    int mask = bitmap_mask_color(b);
    BOX box{b->w, b->h, 0, 0};
    for (int y = 0; y < b->h; ++y) {
        int x = 0;
        while (x < b->w && READ(b, x, y) == mask) ++x;
        if (x == b->w) continue;
        int last = b->w - 1;
        while (READ(b, last, y) == mask) --last;
        box = BOX{std::min(box.x0, x), std::min(box.y0, y), std::max(box.x1, last + 1), y + 1};
    }
    return box.x0 < box.x1 ? box : BOX{0, 0, 0, 0};
}

BOX drawn_box_of(BITMAP* b) {
    switch (bitmap_color_depth(b)) {
        case 8: return drawn_box<_getpixel>(b);
        case 15: return drawn_box<_getpixel15>(b);
        case 16: return drawn_box<_getpixel16>(b);
        case 24: return drawn_box<_getpixel24>(b);
        default: return drawn_box<_getpixel32>(b);
    }
}

size_t bytes_of(const RLE_SPRITE* s) {
    // The list node and the index entry besides the sprite itself.
    return (s ? sizeof(RLE_SPRITE) + size_t(s->size) : 0) + sizeof(PICTURE) + 64;
}

void draw_picture(BITMAP* target, const PICTURE& p, int left, int top) {
    if (p.sprite) draw_rle_sprite(target, p.sprite, left + p.offset_x, top + p.offset_y);
}

// Makes, keeps and draws a new picture; false (nothing drawn) when it cannot.
bool fill(CACHE& c, BITMAP* target, const CGRAPHIC* g, const KEY& key, int left, int top, fixed angle,
          fixed scale) {
    BITMAP* graphic = g->bitmap;
    EXTENT e = extent_of(graphic, key.angle, scale);
    if (e.w > 8192 || e.h > 8192) return false;
    int depth = bitmap_color_depth(graphic);
    // The turned bitmap is made whole before it is cut.
    if (size_t(e.w) * size_t(e.h) * size_t((depth + 7) / 8) > c.limit) return false;
    if (!inside_safe_range(left, e.x0, e.w) || !inside_safe_range(top, e.y0, e.h)) return false;
    BITMAP* b = create_bitmap_ex(depth, int(e.w), int(e.h));
    if (!b) return false;
    clear_to_color(b, bitmap_mask_color(b));
    turn(b, graphic, int(-e.x0), int(-e.y0), angle, scale, key.v_flip);
    BOX box = drawn_box_of(b);
    // Something drawn on the outer ring may have been cut.
    if (!box.empty() && (box.x0 == 0 || box.y0 == 0 || box.x1 == b->w || box.y1 == b->h)) {
        destroy_bitmap(b);
        return false;
    }
    RLE_SPRITE* sprite = nullptr;
    if (!box.empty()) {
        BITMAP* cut = create_sub_bitmap(b, box.x0, box.y0, box.x1 - box.x0, box.y1 - box.y0);
        sprite = cut ? get_rle_sprite(cut) : nullptr;
        if (cut) destroy_bitmap(cut);
        if (!sprite) {
            destroy_bitmap(b);
            return false;
        }
    }
    destroy_bitmap(b);
    size_t bytes = bytes_of(sprite);
    // One picture may not push out most of the others.
    if (bytes > c.limit / 4) {
        if (sprite) destroy_rle_sprite(sprite);
        return false;
    }
    make_room(c, bytes);
    c.recent.push_front(PICTURE{key, g->changes, graphic, sprite, int(e.x0) + box.x0, int(e.y0) + box.y0,
                                box.x1 - box.x0, box.y1 - box.y0, bytes});
    c.index[key] = c.recent.begin();
    c.bytes += bytes;
    c.stats.fills += 1;
    draw_picture(target, c.recent.front(), left, top);
    return true;
}

}  // namespace

// ---------------------------------------------------------------------------
// Drawing

void draw_sprite_cached(BITMAP* target, const CGRAPHIC* g, int left, int top, fixed a0, fixed a180, fixed scale,
                        int mirror) {
    CACHE& c = cache();
    if (!c.on || c.limit == 0 || !g || !g->bitmap) {
        if (g && g->bitmap) draw_sprite_mirrored(target, g->bitmap, left, top, a0, a180, scale, mirror);
        return;
    }
    // Mirror 1 and 3 turn by the extra half turn; 1 and 2 flip.
    fixed angle = mirror == 1 || mirror == 3 ? a180 : a0;
    bool v_flip = mirror == 1 || mirror == 2;
    uint32_t turned = uint32_t(angle) & TURN_MASK;
    // Unturned at natural size, the plain (flipped) sprite calls draw the
    // same pixels; a kept picture is faster still, having no transparent
    // pixels to test.
    bool plain = scale == itofix(1) && (turned == 0 || turned == HALF_TURN);
    auto uncached = [&] {
        if (plain) {
            c.stats.plain += 1;
            draw_plain(target, g->bitmap, left, top, turned == HALF_TURN, v_flip);
        } else {
            c.stats.direct += 1;
            turn(target, g->bitmap, left, top, angle, scale, v_flip);
        }
    };
    // Graphics stored outside the registry's store have no change count.
    if (g->changes == 0 || (!c.filling && c.bypass)) {
        uncached();
        return;
    }
    KEY key{g, turned, scale, uint8_t(v_flip)};
    auto found = c.index.find(key);
    if (found != c.index.end()) {
        auto it = found->second;
        if (it->changes == g->changes && it->source == g->bitmap) {
            if (inside_safe_range(left, it->offset_x, it->w) && inside_safe_range(top, it->offset_y, it->h)) {
                c.recent.splice(c.recent.begin(), c.recent, it);
                c.stats.hits += 1;
                count_lookup(c, true, false);
                draw_picture(target, *it, left, top);
                return;
            }
        } else {
            drop(c, it);
        }
    }
    if (c.filling && fill(c, target, g, key, left, top, angle, scale)) {
        count_lookup(c, false, true);
        return;
    }
    count_lookup(c, false, false);
    uncached();
}

void sprite_cache_frame_starts() {
    CACHE& c = cache();
    if (!c.on) return;
    if (!c.filling) {
        if (--c.rest_left > 0) return;
        // Back on trial: one more bad window and it rests again, longer.
        c.filling = true;
        c.bypass = false;
        c.bad_windows = 1;
        new_window(c);
        return;
    }
    if (c.bad_windows == 0 && c.window_lookups >= WINDOW) judge_window(c, reused(c));
}

// ---------------------------------------------------------------------------
// Keeping pictures true

void graphic_changed(CGRAPHIC* g) {
    if (g) g->changes = new_change_count();
}

void graphic_changed(int file, int graph) { graphic_changed(find_graphic(file, graph)); }

void forget_pictures_of(BITMAP* bitmap) {
    if (!bitmap) return;
    CACHE& c = cache();
    for (auto it = c.recent.begin(); it != c.recent.end();) {
        auto next = std::next(it);
        if (it->source == bitmap) drop(c, it);
        it = next;
    }
}

void clear_sprite_cache() { release_pictures(cache()); }

// ---------------------------------------------------------------------------
// Switches and counters for tests and benchmarks

void set_sprite_cache(bool on) { cache().on = on; }

void set_sprite_cache_limit(size_t bytes) {
    CACHE& c = cache();
    c.limit = bytes;
    make_room(c, 0);
}

SPRITE_CACHE_STATS sprite_cache_stats() {
    CACHE& c = cache();
    SPRITE_CACHE_STATS s = c.stats;
    s.bytes = c.bytes;
    s.pictures = c.recent.size();
    s.filling = c.on && c.limit > 0 && c.filling;
    return s;
}
