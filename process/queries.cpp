// Process queries by type name, collision tests against the previous frame,
// and signals to one process, a subtree, a type or everything but one.
//
// The queries walk the z snapshot (farthest first) and never change the
// table's lists, so they are safe inside the execute pass.
#include <allegro.h>

#include <algorithm>
#include <cstdio>
#include <cstring>
#include <string_view>

#include "devices/devices.h"
#include "graphics/graphics_local.h"
#include "process/process_local.h"
#include "screen/screen_local.h"

namespace {

CPROCESS_TABLE& T = process_table;

// Whether the name held in a fixed field contains t (exact: equals t). The
// field is searched only up to its size, terminated or not.
bool name_holds(const char* name, size_t size, const char* t, int exact) {
    std::string_view held(name, strnlen(name, size));
    std::string_view wanted(t);
    if (exact) return held == wanted;
    return held.find(wanted) != std::string_view::npos;
}

// Where a query series goes on: after the remembered slot when the caller's
// last hit was for this very text, else from the farthest process.
int16_t series_start(int32_t cursor, const char* name, size_t size, const char* t, int exact) {
    if (cursor >= 0 && cursor < MAX_PROCESSES && name[0] && name_holds(name, size, t, exact))
        return T.snapshot_next[cursor];
    return T.snapshot_head;
}

// A text too long for the field cannot match any type name (those are
// shorter still), so the bounded copy never loses a text a series needs.
template <size_t N>
void remember(char (&field)[N], const char* t) {
    std::snprintf(field, N, "%s", t);
}

uint8_t low_byte(int32_t code) { return uint8_t(code & 0xFF); }

// Pre-order walk of the subtree below root through child and the older
// sibling chains; a chain ends where a link points back to its own process.
void set_subtree_status(CPROCESS* root, uint8_t status) {
    CPROCESS* q = root;
    for (;;) {
        q->status = status;
        if (q->child) {
            q = q->child;
            continue;
        }
        while (q != root && q->older_sibling == q) {
            q = q->father;
            if (!q) return;  // a broken chain: stop rather than wander off
        }
        if (q == root) return;
        q = q->older_sibling;
    }
}

// What a collision test compares: a process as it was drawn in the last frame.
struct DRAWN {
    int32_t x, y, region, shape, offset_x, offset_y, radius, left, top, right, bottom;
};

DRAWN previous_values(const CPROCESS* p) {
    return {p->prev_x,
            p->prev_y,
            p->prev_region,
            p->prev_shape,
            p->prev_draw_offset_x,
            p->prev_draw_offset_y,
            p->prev_radius,
            p->prev_box_left,
            p->prev_box_top,
            p->prev_box_right,
            p->prev_box_bottom};
}

// A candidate that has never yielded has no previous frame: its current
// fields are what there is.
DRAWN candidate_values(const CPROCESS* p) {
    if (run_flags(p) & YIELDED) return previous_values(p);
    return {p->x,        p->y,         p->region,   p->shape,     p->draw_offset_x, p->draw_offset_y,
            p->radius,   p->box_left,  p->box_top,  p->box_right, p->box_bottom};
}

// The caller is compared as last drawn too, but with the shape it has now.
DRAWN caller_values(const CPROCESS* c) {
    DRAWN d = previous_values(c);
    d.shape = c->shape;
    return d;
}

// Whether a pixel of a bitmap made by create_bitmap is drawn on: 8-bit
// pictures are transparent at 0, deeper ones at the mask colour.
bool opaque_pixel(BITMAP* b, int depth, int x, int y) {
    const unsigned char* line = b->line[y];
    switch (depth) {
    case 8:
        return line[x] != 0;
    case 15:
    case 16:
        return reinterpret_cast<const uint16_t*>(line)[x] != uint16_t(video_state.mask_colour);
    case 24: {
        const unsigned char* p = line + 3 * x;
        unsigned v = unsigned(p[0]) | unsigned(p[1]) << 8 | unsigned(p[2]) << 16;
        return v != (unsigned(video_state.mask_colour) & 0xFFFFFF);
    }
    case 32:
        return reinterpret_cast<const uint32_t*>(line)[x] != uint32_t(video_state.mask_colour);
    default:
        return false;
    }
}

// Grows the two scratch bitmaps to at least w x h; false when one cannot be made.
// Both sizes are checked: after a failed creation one may be older and smaller.
bool ensure_collision_bitmaps(int w, int h) {
    if (!screen_buffers.collision_bitmap_a) screen_buffers.collision_bitmap_a = create_bitmap(w, h);
    if (!screen_buffers.collision_bitmap_b) screen_buffers.collision_bitmap_b = create_bitmap(w, h);
    if (!screen_buffers.collision_bitmap_a || !screen_buffers.collision_bitmap_b) return false;
    BITMAP* a = screen_buffers.collision_bitmap_a;
    BITMAP* b = screen_buffers.collision_bitmap_b;
    if (a->w >= w && a->h >= h && b->w >= w && b->h >= h) return true;
    int nw = std::max({a->w, b->w, w});
    int nh = std::max({a->h, b->h, h});
    destroy_bitmap(screen_buffers.collision_bitmap_a);
    destroy_bitmap(screen_buffers.collision_bitmap_b);
    screen_buffers.collision_bitmap_a = create_bitmap(nw, nh);
    screen_buffers.collision_bitmap_b = create_bitmap(nw, nh);
    return screen_buffers.collision_bitmap_a && screen_buffers.collision_bitmap_b;
}

enum PIXEL_RESULT { PIXELS_APART, PIXELS_TOUCH, PIXELS_FAILED };

// Draws both processes as they were last shown into the overlap rectangle
// and looks for a pixel opaque in both.
PIXEL_RESULT pixels_touch(CPROCESS* caller, CPROCESS* p, int left, int top, int w, int h) {
    if (!ensure_collision_bitmaps(w, h)) return PIXELS_FAILED;
    BITMAP* a = screen_buffers.collision_bitmap_a;
    BITMAP* b = screen_buffers.collision_bitmap_b;
    // Only the overlap matters: clip to it so neither clearing nor drawing
    // touches the rest of a grown bitmap.
    set_clip_rect(a, 0, 0, w - 1, h - 1);
    set_clip_rect(b, 0, 0, w - 1, h - 1);
    clear_to_color(a, video_state.mask_colour);
    clear_to_color(b, video_state.mask_colour);
    draw_process(caller, a, DRAW_PREVIOUS, left, top);
    draw_process(p, b, (run_flags(p) & YIELDED) ? DRAW_PREVIOUS : DRAW_CURRENT, left, top);
    int depth = bitmap_color_depth(a);
    for (int y = 0; y < h; ++y)
        for (int x = 0; x < w; ++x)
            if (opaque_pixel(a, depth, x, y) && opaque_pixel(b, depth, x, y)) return PIXELS_TOUCH;
    return PIXELS_APART;
}

bool collision_candidate(const CPROCESS* caller, const CPROCESS* p, const char* t, int exact) {
    if (!p || p == caller) return false;
    if (p->status == STATUS_DEAD || p->status == STATUS_SLEEPING) return false;
    if ((run_flags(p) & (STARTED | RESUMED)) != (STARTED | RESUMED)) return false;
    return type_matches(p, t, exact);
}

}  // namespace

// ---------------------------------------------------------------------------
// Lookups

bool type_matches(const CPROCESS* p, const char* t, int exact) {
    if (!p || !t) return false;
    return name_holds(p->type_name, sizeof p->type_name, t, exact);
}

CPROCESS* find_process(CPROCESS* caller, const char* t, int exact) {
    if (!caller || !t || T.snapshot_head == -1) return nullptr;
    int16_t s = series_start(lookup_cursor(caller), lookup_name(caller), sizeof lookup_name(caller), t, exact);
    for (; s != -1; s = T.snapshot_next[s]) {
        CPROCESS* p = T.slots[s];
        if (!type_matches(p, t, exact)) continue;
        lookup_cursor(caller) = s;
        remember(lookup_name(caller), t);
        return p;
    }
    lookup_cursor(caller) = -1;
    return find_spawned(t, exact);
}

// The spawn list has one cursor shared by every caller; a stale one (the
// list was emptied or changed since) is noticed and dropped before use.
CPROCESS* find_spawned(const char* t, int exact) {
    CSPAWN_LIST& S = spawn_list;
    if (S.spawn_count <= 0 || !t) return nullptr;
    if (!S.found_process) S.found_index = -1;
    if (S.found_index != -1 &&
        (S.found_index < 0 || S.found_index >= S.spawn_count || S.spawned[S.found_index] != S.found_process ||
         !type_matches(S.found_process, t, 0)))
        S.found_index = -1;
    for (int32_t i = S.found_index + 1; i < S.spawn_count; ++i) {
        if (!type_matches(S.spawned[i], t, exact)) continue;
        S.found_process = S.spawned[i];
        S.found_index = i;
        return S.found_process;
    }
    S.found_process = nullptr;
    S.found_index = 0;
    return nullptr;
}

// ---------------------------------------------------------------------------
// Collisions

CPROCESS* find_collision(CPROCESS* caller, const char* t, int exact) {
    if (!t || !caller) return nullptr;
    if (std::strstr(t, "mouse")) return mouse_collision(caller);
    if (T.snapshot_head == -1) return nullptr;
    if (!(run_flags(caller) & RESUMED)) {
        collision_cursor(caller) = -1;
        return nullptr;
    }
    const DRAWN c = caller_values(caller);
    int16_t s = series_start(collision_cursor(caller), collision_name(caller), sizeof collision_name(caller), t,
                             exact);
    for (; s != -1; s = T.snapshot_next[s]) {
        CPROCESS* p = T.slots[s];
        if (!collision_candidate(caller, p, t, exact)) continue;
        const DRAWN o = candidate_values(p);
        if (o.region != c.region) continue;
        if (c.shape == SHAPE_CIRCLE && o.shape == SHAPE_CIRCLE) {
            int d = approx_distance(c.x + c.offset_x, c.y + c.offset_y, o.x + o.offset_x, o.y + o.offset_y);
            if (d > c.radius + o.radius) continue;
        } else {
            // Boxes include their edges, so boxes that only touch overlap.
            if (c.left > o.right || o.left > c.right || c.top > o.bottom || o.top > c.bottom) continue;
            if (c.shape == SHAPE_PIXELS || o.shape == SHAPE_PIXELS) {
                int left = c.left > o.left ? c.left : o.left;
                int top = c.top > o.top ? c.top : o.top;
                int w = (c.right < o.right ? c.right : o.right) - left + 1;
                int h = (c.bottom < o.bottom ? c.bottom : o.bottom) - top + 1;
                PIXEL_RESULT r = pixels_touch(caller, p, left, top, w, h);
                if (r == PIXELS_FAILED) return nullptr;
                if (r == PIXELS_APART) continue;
            }
        }
        collision_cursor(caller) = s;
        remember(collision_name(caller), t);
        return p;
    }
    collision_cursor(caller) = -1;
    return nullptr;
}

CPROCESS* mouse_collision(CPROCESS* caller) {
    if (!caller || mouse.graph <= 0 || T.snapshot_head == -1) return nullptr;
    CPROCESS* frontmost = nullptr;
    for (int16_t s = T.snapshot_head; s != -1; s = T.snapshot_next[s]) {
        CPROCESS* p = T.slots[s];
        if (!p) continue;
        if (mouse.x < p->prev_box_left || mouse.x > p->prev_box_right || mouse.y < p->prev_box_top ||
            mouse.y > p->prev_box_bottom)
            continue;
        if (!screen_buffers.probe_bitmap && !(screen_buffers.probe_bitmap = create_bitmap(1, 1))) return nullptr;
        clear_to_color(screen_buffers.probe_bitmap, video_state.mask_colour);
        draw_process(p, screen_buffers.probe_bitmap, DRAW_PREVIOUS, mouse.x, mouse.y);
        if (opaque_pixel(screen_buffers.probe_bitmap, bitmap_color_depth(screen_buffers.probe_bitmap), 0, 0))
            frontmost = p;
    }
    return frontmost == caller ? caller : nullptr;
}

// Touching edges count as inside.
int out_of_region(const CPROCESS* p, int n) {
    if (!p || n < 0 || n >= REGION_COUNT) return 0;
    const CREGION& r = regions[n];
    return p->prev_box_left > r.x2 || r.x1 > p->prev_box_right || p->prev_box_top > r.y2 ||
           r.y1 > p->prev_box_bottom;
}

// ---------------------------------------------------------------------------
// Signals

void signal(CPROCESS* p, int32_t code) {
    if (!p) return;
    p->status = low_byte(code);
    if (code >= SIGNAL_TREE) set_subtree_status(p, low_byte(code - SIGNAL_TREE));
}

void signal_spawned(const char* t, int32_t code, int exact) {
    if (!t) return;
    // A process created this frame has no descendants yet.
    uint8_t status = low_byte(code >= SIGNAL_TREE ? code - SIGNAL_TREE : code);
    for (int32_t i = 0; i < spawn_list.spawn_count; ++i)
        if (type_matches(spawn_list.spawned[i], t, exact)) spawn_list.spawned[i]->status = status;
}

void signal_type(const char* t, int32_t code, int exact) {
    if (!t) return;
    signal_spawned(t, code, exact);
    for (int16_t s = T.snapshot_head; s != -1; s = T.snapshot_next[s])
        if (type_matches(T.slots[s], t, exact)) signal(T.slots[s], code);
}

int32_t kill_all_except(CPROCESS* p) {
    if (!p) return 0;
    for (int16_t s = T.z_head; s != -1; s = T.z_next[s])
        if (T.slots[s] && T.slots[s] != p) T.slots[s]->status = STATUS_DEAD;
    return destroy_spawned();
}
