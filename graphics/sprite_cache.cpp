// The sprite cache. A picture is the library's own turning of a graphic (its
// angle, scale and vertical flip exactly as the render pass asks for them)
// into an off-screen bitmap cleared to the mask colour, with room around it.
// The library places a turned sprite by whole pixels: the same call at
// another whole-pixel position and under any clip draws the same pixels
// moved and clipped. So a plain sprite copy of the picture, moved by the
// picture's offset, gives what the turning call would have given; the
// render tests compare both ways pixel by pixel.
//
// A picture is only used while its graphic keeps the change count and the
// bitmap it was made from. When pictures stop being reused (every sprite at a
// new angle every frame, or more pictures than the memory allows), making
// them costs more than it saves: the cache then stops making new ones for a
// while and draws what it lacks through the library, as without it.
#include "graphics/sprite_cache.h"

#include <climits>
#include <cmath>
#include <cstdint>
#include <list>
#include <numbers>
#include <unordered_map>

#include "graphics/graphics.h"
#include "graphics/graphics_local.h"

namespace {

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
    BITMAP* bitmap;
    int offset_x, offset_y;  // from the turning call's corner to the picture's
    size_t bytes;
};

// A picture is judged on windows of this many look-ups: a window where fewer
// than 3 in 5 look-ups found a picture is a bad one.
constexpr int WINDOW = 64;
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
    int window_lookups = 0, window_hits = 0;
    int bad_windows = 0;
    bool filling = true;
    int rest_left = 0, rest_length = FIRST_REST;

    SPRITE_CACHE_STATS stats{};
};

// Made once and never destroyed: static teardown runs after the library is
// gone, and the pictures are released with the screen buffers before that.
CACHE& cache() {
    static CACHE* c = new CACHE;
    return *c;
}

uint32_t change_counter = 0;

void drop(CACHE& c, std::list<PICTURE>::iterator it) {
    destroy_bitmap(it->bitmap);
    c.bytes -= it->bytes;
    c.index.erase(it->key);
    c.recent.erase(it);
}

void make_room(CACHE& c, size_t bytes) {
    while (!c.recent.empty() && c.bytes + bytes > c.limit) drop(c, std::prev(c.recent.end()));
}

void rest(CACHE& c) {
    c.filling = false;
    c.rest_left = c.rest_length;
    c.rest_length = c.rest_length * 2 > LONGEST_REST ? LONGEST_REST : c.rest_length * 2;
    c.bad_windows = 0;
    c.stats.rests += 1;
}

void judge_window(CACHE& c) {
    bool bad = c.window_hits * 5 < c.window_lookups * 3;
    c.window_lookups = c.window_hits = 0;
    if (!bad) {
        c.bad_windows = 0;
        c.rest_length = FIRST_REST;
    } else if (++c.bad_windows >= 2) {
        rest(c);
    }
}

// Counts a look-up while filling. After one bad window the next is judged as
// soon as it is full, so a frame of all-new pictures stops early.
void count_lookup(CACHE& c, bool hit) {
    if (!c.filling) return;
    c.window_lookups += 1;
    c.window_hits += hit;
    if (c.bad_windows > 0 && c.window_lookups >= WINDOW) judge_window(c);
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

// The picture's outer ring is all mask colour: nothing the call drew was cut.
bool ring_is_empty(BITMAP* b) {
    int mask = bitmap_mask_color(b);
    for (int x = 0; x < b->w; ++x)
        if (getpixel(b, x, 0) != mask || getpixel(b, x, b->h - 1) != mask) return false;
    for (int y = 0; y < b->h; ++y)
        if (getpixel(b, 0, y) != mask || getpixel(b, b->w - 1, y) != mask) return false;
    return true;
}

size_t bytes_of(const EXTENT& e, int depth) {
    size_t pixels = size_t(e.w) * size_t(e.h) * size_t((depth + 7) / 8);
    // The bitmap's record and row table, the list node and the index entry.
    return pixels + size_t(e.h) * sizeof(void*) + sizeof(BITMAP) + sizeof(PICTURE) + 64;
}

// Makes, keeps and draws a new picture; false (nothing drawn) when it cannot.
bool fill(CACHE& c, BITMAP* target, const CGRAPHIC* g, const KEY& key, int left, int top, fixed angle,
          fixed scale) {
    BITMAP* sprite = g->bitmap;
    EXTENT e = extent_of(sprite, key.angle, scale);
    if (e.w > 8192 || e.h > 8192) return false;
    int depth = bitmap_color_depth(sprite);
    size_t bytes = bytes_of(e, depth);
    if (bytes > c.limit / 4) return false;
    if (!inside_safe_range(left, e.x0, e.w) || !inside_safe_range(top, e.y0, e.h)) return false;
    make_room(c, bytes);
    BITMAP* b = create_bitmap_ex(depth, int(e.w), int(e.h));
    if (!b) return false;
    clear_to_color(b, bitmap_mask_color(b));
    turn(b, sprite, int(-e.x0), int(-e.y0), angle, scale, key.v_flip);
    if (!ring_is_empty(b)) {
        destroy_bitmap(b);
        return false;
    }
    c.recent.push_front(PICTURE{key, g->changes, sprite, b, int(e.x0), int(e.y0), bytes});
    c.index[key] = c.recent.begin();
    c.bytes += bytes;
    c.stats.fills += 1;
    draw_sprite(target, b, left + int(e.x0), top + int(e.y0));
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
    if (scale == itofix(1) && (turned == 0 || turned == HALF_TURN)) {
        c.stats.plain += 1;
        draw_plain(target, g->bitmap, left, top, turned == HALF_TURN, v_flip);
        return;
    }
    // Graphics stored outside the registry's store have no change count.
    if (g->changes == 0) {
        c.stats.direct += 1;
        turn(target, g->bitmap, left, top, angle, scale, v_flip);
        return;
    }
    KEY key{g, turned, scale, uint8_t(v_flip)};
    auto found = c.index.find(key);
    if (found != c.index.end()) {
        auto it = found->second;
        if (it->changes == g->changes && it->source == g->bitmap) {
            int x = left + it->offset_x, y = top + it->offset_y;
            if (inside_safe_range(left, it->offset_x, it->bitmap->w) &&
                inside_safe_range(top, it->offset_y, it->bitmap->h)) {
                c.recent.splice(c.recent.begin(), c.recent, it);
                c.stats.hits += 1;
                count_lookup(c, true);
                draw_sprite(target, it->bitmap, x, y);
                return;
            }
        } else {
            drop(c, it);
        }
    }
    count_lookup(c, false);
    if (c.filling && fill(c, target, g, key, left, top, angle, scale)) return;
    c.stats.direct += 1;
    turn(target, g->bitmap, left, top, angle, scale, v_flip);
}

void sprite_cache_frame_starts() {
    CACHE& c = cache();
    if (!c.on) return;
    if (!c.filling) {
        if (--c.rest_left > 0) return;
        // Back on trial: one more bad window and it rests again, longer.
        c.filling = true;
        c.bad_windows = 1;
        c.window_lookups = c.window_hits = 0;
        return;
    }
    if (c.window_lookups >= WINDOW) judge_window(c);
}

// ---------------------------------------------------------------------------
// Keeping pictures true

uint32_t new_change_count() {
    // After a wrap a count could come back to a graphic with pictures made
    // from it under that count: none may survive it.
    if (++change_counter == 0) {
        clear_sprite_cache();
        change_counter = 1;
    }
    return change_counter;
}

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

void clear_sprite_cache() {
    CACHE& c = cache();
    for (PICTURE& p : c.recent) destroy_bitmap(p.bitmap);
    c.recent.clear();
    c.index.clear();
    c.bytes = 0;
}

void reset_sprite_cache() {
    clear_sprite_cache();
    CACHE& c = cache();
    c = CACHE{};
}

// ---------------------------------------------------------------------------
// Operations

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
