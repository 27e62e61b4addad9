// Drawing processes: the render pass, every visible process drawn into the
// back buffer from the farthest to the nearest with the text layer and the
// mouse pointer slotted in at their depths; and each process's drawing
// geometry, worked out at its frame points.
#include <allegro.h>

#include <climits>
#include <cstdlib>

#include "devices/devices.h"
#include "graphics/graphics_local.h"
#include "graphics/sprite_cache.h"
#include "process/process_local.h"
#include "screen/screen_local.h"

namespace {

// The fields a drawing mode (DRAW_MODE) reads.
struct DRAW_FIELDS {
    int32_t x, y, angle, size, file, graph, coord_space, offset_x, offset_y;
    const int32_t* angle_graphs;
    int flags, region;
};

DRAW_FIELDS fields_of(const CPROCESS* p, int mode) {
    if (mode == DRAW_PREVIOUS)
        return DRAW_FIELDS{p->prev_x, p->prev_y, p->prev_angle, p->prev_size, p->prev_file, p->prev_graph,
                           p->prev_coord_space, p->prev_draw_offset_x, p->prev_draw_offset_y,
                           p->prev_angle_graphs, p->prev_flags, p->prev_region};
    DRAW_FIELDS f{p->x, p->y, p->angle, p->size, p->file, p->graph, p->coord_space,
                  p->draw_offset_x, p->draw_offset_y, p->angle_graphs, p->flags, p->region};
    if (mode == DRAW_EFFECT) {
        f.x = int32_t((int64_t(p->box_right) - p->box_left + 1) >> 1);
        f.y = int32_t((int64_t(p->box_bottom) - p->box_top + 1) >> 1);
        f.coord_space = COORD_SCREEN;
        f.offset_x = f.offset_y = 0;
    }
    return f;
}

// The entry of an angle table for an angle, or none when its sector count is
// unusable. The sliver past the last whole sector (when the count does not
// divide a full turn) belongs to sector 0.
const int32_t* sector_entry(const int32_t* table, int32_t angle) {
    int32_t n = table[0];
    if (n < 1 || n > 360000) return nullptr;
    int64_t width = 360000 / n;
    int64_t r = ((width >> 1) - int64_t(angle)) % 360000;
    if (r < 0) r += 360000;
    int64_t index = r / width;
    if (index >= n) index = 0;
    return &table[index + 1];
}

int abs_code(int32_t code) { return code == INT_MIN ? INT_MAX : std::abs(code); }

// Clips the back buffer to a region, skipping the call when the clip already
// in place is the one asked for.
struct CLIP_CACHE {
    BITMAP* target = nullptr;
    int w = 0, h = 0;
    CREGION asked{};
    int cl = 0, ct = 0, cr = 0, cb = 0;
};
CLIP_CACHE clip_cache;

bool same_region(const CREGION& a, const CREGION& b) {
    return a.x1 == b.x1 && a.y1 == b.y1 && a.x2 == b.x2 && a.y2 == b.y2;
}

void clip_back_buffer(BITMAP* target, int region) {
    CREGION asked = region >= 0 && region < REGION_COUNT ? regions[region]
                                                         : CREGION{0, 0, target->w, target->h};
    const CLIP_CACHE& c = clip_cache;
    if (c.target == target && c.w == target->w && c.h == target->h && same_region(c.asked, asked) &&
        target->cl == c.cl && target->ct == c.ct && target->cr == c.cr && target->cb == c.cb)
        return;
    set_clip_rect(target, asked.x1, asked.y1, asked.x2, asked.y2);
    clip_cache = CLIP_CACHE{target, target->w, target->h, asked, target->cl, target->ct, target->cr, target->cb};
}

int64_t box_width(const CPROCESS* p) { return int64_t(p->box_right) - p->box_left + 1; }
int64_t box_height(const CPROCESS* p) { return int64_t(p->box_bottom) - p->box_top + 1; }

// The effect buffer is made with int sizes by the library.
bool box_fits_a_bitmap(const CPROCESS* p) {
    int64_t w = box_width(p), h = box_height(p);
    return w > 0 && h > 0 && w * h * 4 <= INT_MAX;
}

// The next process's fields the pass reads lie on three cache lines; fetching
// them while the current sprite is drawn hides the misses.
void prefetch_process(const CPROCESS* p) {
    if (!p) return;
    __builtin_prefetch(p);
    __builtin_prefetch(&p->status);
    __builtin_prefetch(&run_flags(p));
}

bool drawable(const CPROCESS* p) {
    return (run_flags(p) & STARTED) && p->frame_percent >= 100 && p->status != STATUS_SLEEPING;
}

void draw_translucent_process(CPROCESS* p) {
    ensure_effect_buffer(p);
    if (!screen_buffers.effect_buffer || !box_fits_a_bitmap(p) || box_width(p) > screen_buffers.effect_buffer->w ||
        box_height(p) > screen_buffers.effect_buffer->h)
        return;
    clear_to_color(screen_buffers.effect_buffer, video_state.mask_colour);
    draw_process(p, screen_buffers.effect_buffer, DRAW_EFFECT, 0, 0);
    draw_translucent(p, screen_buffers.effect_buffer, screen_buffers.back_buffer);
}

// Draws the layers (text, mouse pointer) that lie at or behind depth z.
void draw_layers_behind(int32_t z, uint8_t& text_pending, bool& mouse_pending) {
    if (text_pass_hook && text_pending && text_z >= z) text_pass_hook(text_pending);
    if (mouse_pending && mouse.z >= z) {
        draw_mouse_pointer(mouse, screen_buffers.back_buffer);
        mouse_pending = false;
    }
}

}  // namespace

// ---------------------------------------------------------------------------
// Drawing

// Draws one process, its hot spot on its position minus the origin.
void draw_process(CPROCESS* p, BITMAP* target, int mode, int origin_x, int origin_y) {
    if (!p || !target) return;
    DRAW_FIELDS f = fields_of(p, mode);
    const CGRAPHIC* graphic;
    if (f.angle_graphs) {
        const int32_t* entry = sector_entry(f.angle_graphs, f.angle);
        if (!entry) return;
        graphic = find_graphic(f.file, abs_code(*entry));
        if (*entry < 0 && f.flags >= 0 && f.flags <= FLAGS_MAX) f.flags ^= FLAG_MIRROR_X;
        f.angle = 0;
    } else {
        graphic = find_graphic(f.file, f.graph);
    }
    BITMAP* sprite = graphic ? graphic->bitmap : nullptr;
    if (!sprite || f.coord_space == COORD_SCROLL || f.flags < 0 || f.flags > FLAGS_MAX) return;
    if (target == screen_buffers.back_buffer) clip_back_buffer(target, f.region);

    int64_t left = int64_t(f.x) - ((int64_t(sprite->w) * f.size / 100) >> 1) - origin_x + f.offset_x;
    int64_t top = int64_t(f.y) - ((int64_t(sprite->h) * f.size / 100) >> 1) - origin_y + f.offset_y;
    fixed scale = f.size == 100 ? itofix(1) : ftofix(f.size / 100.0);
    if (!library_can_draw(target, sprite, left, top, scale)) return;
    int64_t d = f.angle / 1000;
    fixed a0 = library_turn(-((d * 32) / 45));
    fixed a180 = library_turn(-(((d + 180) * 32) / 45));
    draw_sprite_cached(target, graphic, int(left), int(top), a0, a180, scale, mirror_bits(f.flags));
    // Unscaled and turned by whole half turns, it covers its own rectangle
    // (a row more each way for the turning call's rounding).
    if (scale == itofix(1) && (uint32_t(a0) & 0x7FFFFFu) == 0)
        damage_rows(target, top - 1, top + sprite->h);
    else
        damage_turned_rows(target, sprite, top, scale);
}

// Grows the effect buffer to the process's bounding rectangle; it is never
// shrunk. A failed creation leaves no effect buffer.
void ensure_effect_buffer(CPROCESS* p) {
    if (!p || !box_fits_a_bitmap(p)) return;
    int w = int(box_width(p)), h = int(box_height(p));
    if (screen_buffers.effect_buffer && screen_buffers.effect_buffer->w >= w && screen_buffers.effect_buffer->h >= h)
        return;
    if (screen_buffers.effect_buffer) destroy_bitmap(screen_buffers.effect_buffer);
    screen_buffers.effect_buffer = create_bitmap(w, h);
}

// Blends the process image, drawn centred into the top-left of the source,
// onto the target at the process's place.
void draw_translucent(CPROCESS* p, BITMAP* source, BITMAP* target) {
    if (!p || !source || !target || p->coord_space == COORD_SCROLL || !box_fits_a_bitmap(p)) return;
    // 8-bit blending needs the translucency table; there is none before the
    // first rebuild.
    if (bitmap_color_depth(target) == 8 && !color_map) return;
    if (bitmap_color_depth(source) != bitmap_color_depth(target)) return;
    int w = int(box_width(p)), h = int(box_height(p));
    int64_t left = int64_t(p->x) - (w >> 1) + p->draw_offset_x;
    int64_t top = int64_t(p->y) - (h >> 1) + p->draw_offset_y;
    if (!library_can_place(left) || !library_can_place(top)) return;
    BITMAP* view = create_sub_bitmap(source, 0, 0, w, h);
    if (!view) return;
    if (target == screen_buffers.back_buffer) clip_back_buffer(target, p->region);
    draw_trans_sprite(target, view, int(left), int(top));
    damage_rows(target, top, top + h - 1);
    destroy_bitmap(view);
}

// ---------------------------------------------------------------------------
// The render pass

static bool plain_draw_hook_ran = false;

void CPROCESS::draw_hook(BITMAP* target) {
    (void)target;
    plain_draw_hook_ran = true;
}

void render_processes() {
    if (!screen_buffers.back_buffer) return;
    sprite_cache_frame_starts();
    uint8_t text_pending = 1;
    bool mouse_pending = mouse.graph != 0;
    const CPROCESS_TABLE& t = process_table;
    for (int16_t s = t.snapshot_head; s != -1; s = t.snapshot_next[s]) {
        CPROCESS* p = t.slots[s];
        if (t.snapshot_next[s] != -1) prefetch_process(t.slots[t.snapshot_next[s]]);
        if (!p || p->coord_space == COORD_HIDDEN || p->coord_space == COORD_HIDDEN_FIXED) continue;
        draw_layers_behind(p->z, text_pending, mouse_pending);
        if (!drawable(p)) continue;
        plain_draw_hook_ran = false;
        p->draw_hook(screen_buffers.back_buffer);
        // A class's own hook may draw anywhere.
        if (!plain_draw_hook_ran) damage_rows(screen_buffers.back_buffer, 0, screen_buffers.back_buffer->h - 1);
        if (p->flags > FLAGS_MAX) continue;  // drawn as nothing, translucent or not
        if (p->flags >= FLAG_TRANSLUCENT)
            draw_translucent_process(p);
        else
            draw_process(p, screen_buffers.back_buffer, DRAW_CURRENT, 0, 0);
    }
    if (text_pass_hook && text_pending) text_pass_hook(text_pending);
    if (mouse_pending) draw_mouse_pointer(mouse, screen_buffers.back_buffer);
}

// ---------------------------------------------------------------------------
// Drawing geometry

namespace {

struct TURN {
    int degrees;  // 0..359
    double s, c;
};

// Geometry is worked out on 64 bits and saturated when stored, so no
// position a body can set overflows.
struct PT {
    int64_t x, y;
};

int32_t sat32(int64_t v) { return int32_t(v < INT_MIN ? INT_MIN : v > INT_MAX ? INT_MAX : v); }

// Integer division truncating toward zero.
int64_t scale_about(int64_t v, int64_t centre, int64_t size) { return (v * size + (100 - size) * centre) / 100; }

// Adds 0.5, then truncates toward zero.
PT rotate_about(PT q, int64_t x, int64_t y, const TURN& t) {
    double qx = double(q.x), qy = double(q.y), cx = double(x), cy = double(y);
    double rx = qx * t.c - qy * t.s + cx * (1 - t.c) + cy * t.s + 0.5;
    double ry = qx * t.s + qy * t.c + cy * (1 - t.c) - cx * t.s + 0.5;
    return PT{int64_t(rx), int64_t(ry)};
}

PT scale_and_turn(PT q, const CPROCESS* p, const TURN& t) {
    if (p->size != 100) q = PT{scale_about(q.x, p->x, p->size), scale_about(q.y, p->y, p->size)};
    if (t.degrees != 0) q = rotate_about(q, p->x, p->y, t);
    return q;
}

TURN turn_of(const CPROCESS* p) {
    int64_t b = p->angle_graphs ? 0 : -int64_t(p->angle) / 1000;
    if (mirror_bits(p->flags) & FLAG_MIRROR_Y) b += 180;
    int d = int(((b % 360) + 360) % 360);
    return TURN{d, sin_table[d], cos_table[d]};
}

// The graphic the geometry follows. An angle table's entry is looked up as
// it is, sign included, so a mirrored entry finds nothing.
CGRAPHIC* geometry_graphic(const CPROCESS* p) {
    if (!p->angle_graphs) return find_graphic(p->file, p->graph);
    const int32_t* entry = sector_entry(p->angle_graphs, p->angle);
    return entry ? find_graphic(p->file, *entry) : nullptr;
}

// The offset from the position to the drawn centre that puts control point 0
// on the position.
PT draw_offset(const CPROCESS* p, const CGRAPHIC& g, const TURN& t) {
    if (!use_control_point || g.point_count < 1 || !g.points || g.points[0] == 65535) return PT{0, 0};
    int64_t w = g.bitmap->w, h = g.bitmap->h, px = g.points[0], py = g.points[1];
    // Both mirrors are a half turn, which the turn already applies.
    int m = mirror_bits(p->flags);
    bool mirrored_x = m == FLAG_MIRROR_X || m == FLAG_MIRROR_Y;
    int64_t hx = mirrored_x ? p->x + (w >> 1) - w + px : p->x + (w >> 1) - px;
    int64_t hy = p->y + (h >> 1) - py;
    PT centre = scale_and_turn(PT{hx, hy}, p, t);
    return PT{centre.x - p->x, centre.y - p->y};
}

void update_corners(CPROCESS* p, int64_t w, int64_t h, PT offset, const TURN& t, PT out[4]) {
    int64_t left = p->x - (w >> 1), top = p->y - (h >> 1);
    const PT unturned[4] = {{left, top}, {left + w, top}, {left + w, top + h}, {left, top + h}};
    for (int i = 0; i < 4; ++i) {
        PT q = scale_and_turn(unturned[i], p, t);
        out[i] = PT{q.x + offset.x, q.y + offset.y};
        p->corners[i] = CPOINT{sat32(out[i].x), sat32(out[i].y)};
    }
}

// The bounding rectangle: which corner gives which edge depends on the
// quarter of a turn the graphic is in.
void update_box(CPROCESS* p, const PT c[4], int degrees) {
    enum { TL, TR, BR, BL };
    static const int edges[5][4] = {
        {TL, TL, BR, BR}, {BL, TL, TR, BR}, {BR, BL, TL, TR}, {TR, BR, BL, TL}, {TL, TR, BR, BL},
    };
    int q = degrees == 0 ? 0 : degrees <= 90 ? 1 : degrees <= 180 ? 2 : degrees <= 270 ? 3 : 4;
    int64_t left = c[edges[q][0]].x, top = c[edges[q][1]].y;
    int64_t right = c[edges[q][2]].x, bottom = c[edges[q][3]].y;
    p->box_left = sat32(left);
    p->box_top = sat32(top);
    p->box_right = sat32(right);
    p->box_bottom = sat32(bottom);
    int64_t bw = right - left, bh = bottom - top;
    p->radius = sat32(bw > bh ? bh >> 1 : bw >> 1);
}

void move_box(CPROCESS* p) {
    int64_t dx = int64_t(p->x) - p->prev_x, dy = int64_t(p->y) - p->prev_y;
    p->box_left = sat32(p->box_left + dx);
    p->box_right = sat32(p->box_right + dx);
    p->box_top = sat32(p->box_top + dy);
    p->box_bottom = sat32(p->box_bottom + dy);
}

bool only_moved(const CPROCESS* p) {
    return (run_flags(p) & RESUMED) && p->angle == p->prev_angle && p->size == p->prev_size &&
           p->file == p->prev_file && p->graph == p->prev_graph && p->angle_graphs == p->prev_angle_graphs &&
           p->flags == p->prev_flags;
}

}  // namespace

// Brings the offset, corners, bounding rectangle and radius up to date. A
// pure move only translates the rectangle; a missing graphic keeps the old
// geometry.
void update_draw_geometry(CPROCESS* p) {
    if (!p || (p->graph <= 0 && !p->angle_graphs) || p->coord_space == COORD_HIDDEN_FIXED) return;
    if (only_moved(p)) {
        move_box(p);
        return;
    }
    CGRAPHIC* g = geometry_graphic(p);
    if (!g || !g->bitmap) return;
    TURN t = turn_of(p);
    PT offset = draw_offset(p, *g, t);
    p->draw_offset_x = sat32(offset.x);
    p->draw_offset_y = sat32(offset.y);
    PT corners[4];
    update_corners(p, g->bitmap->w, g->bitmap->h, offset, t, corners);
    update_box(p, corners, t.degrees);
}
