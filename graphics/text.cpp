// Bitmap fonts from FNT files, measuring and drawing strings, and the table of
// text objects the render pass redraws every frame.
//
// A font file is outside input, read through the format library: every size
// and offset in it is checked against what the file really holds before
// anything is allocated or read.
#include <allegro.h>

#include <cstdint>
#include <cstdio>
#include <cstring>
#include <limits>
#include <memory>

#include "base/formats.h"
#include "graphics/graphics_local.h"
#include "screen/screen_local.h"

CTEXT texts[MAX_TEXTS];
int text_count = 0;
int text_z = TEXT_Z_AT_START;
TEXT_PASS_HOOK text_pass_hook = nullptr;

namespace {

// No sensible glyph is larger than the largest screen mode; an entry beyond
// this is corrupt and is taken as empty, so one bad entry can neither make a
// huge allocation nor blow up the space advance.
constexpr uint32_t MAX_GLYPH_SIDE = 1024;
// Vertical offsets are kept where adding a glyph height or a screen position
// cannot overflow.
constexpr int32_t MAX_GLYPH_OFFSET = 32767;
// The space's advance is kept in its own width slot.
constexpr int SPACE = ' ';

struct FILE_CLOSER {
    void operator()(std::FILE* f) const { std::fclose(f); }
};
using FILE_HANDLE = std::unique_ptr<std::FILE, FILE_CLOSER>;

int clamp_int(int64_t v) {
    if (v > std::numeric_limits<int>::max()) return std::numeric_limits<int>::max();
    if (v < std::numeric_limits<int>::min()) return std::numeric_limits<int>::min();
    return int(v);
}

CFONT* loaded_font(int id) {
    if (id < 1 || id > MAX_FONTS) return nullptr;
    CFONT* f = &resources.fonts[id - 1];
    return f->loaded ? f : nullptr;
}

void release_glyphs(CFONT& f) {
    for (BITMAP*& g : f.glyphs) {
        if (g) destroy_bitmap(g);
        g = nullptr;
    }
}

// A free font slot: the last freed id first, else the next never-used one;
// -1 when all 100 are taken.
int take_font_slot(bool& reused) {
    reused = false;
    if (uint16_t id = pop_free_id(resources.font_ids)) {
        reused = true;
        return id - 1;
    }
    return resources.font_count < MAX_FONTS ? resources.font_count : -1;
}

// Reads one glyph's pixels, row by row from the top; none when the file
// does not hold them all.
BITMAP* read_glyph(formats::Source& source, const formats::FntEntry& e, bool& out_of_memory) {
    out_of_memory = false;
    if (!formats::fnt_glyph_held(source, e)) return nullptr;
    BITMAP* g = create_bitmap_ex(8, int(e.width), int(e.height));
    if (!g) {
        out_of_memory = true;
        return nullptr;
    }
    BITMAP_ROWS rows(g);
    if (formats::read_fnt_glyph(source, e, rows)) return g;
    destroy_bitmap(g);
    return nullptr;
}

// Brings a glyph to the mode in force: converted to a deeper screen, or
// remapped onto a locked 8-bit palette. False when the conversion failed.
bool fit_glyph_to_screen(BITMAP*& g, const unsigned char* palette) {
    if (video_state.current_depth > 8) {
        set_palette_from_rgb3(palette);
        return convert_bitmap_depth(g) != 0;
    }
    if (palette_state.palette_locked && video_state.current_depth == 8) remap_to_palette(g, palette);
    return true;
}

// Fills the slot's glyphs from the character table; false when a glyph
// could not be made at all, with the slot's glyphs released again.
bool load_glyphs(CFONT& font, formats::Source& source, const formats::FntHeader& header) {
    const unsigned char* palette = header.palette.data();
    uint32_t largest = 0;
    static_assert(GLYPH_COUNT == std::tuple_size_v<decltype(header.entries)>);
    for (int c = 0; c < GLYPH_COUNT; ++c) {
        const formats::FntEntry& e = header.entries[size_t(c)];
        uint32_t w = e.width, h = e.height;
        int32_t dy = e.y_offset;
        font.glyphs[c] = nullptr;
        font.y_offsets[c] = 0;
        font.widths[c] = 0;
        if (w > MAX_GLYPH_SIDE || h > MAX_GLYPH_SIDE) continue;
        font.widths[c] = int32_t(w);
        if (w > largest) largest = w;
        if (!e.has_pixels()) continue;

        bool out_of_memory;
        BITMAP* g = read_glyph(source, e, out_of_memory);
        if (out_of_memory) {
            release_glyphs(font);
            return false;
        }
        // Pixels missing from the file: the character shows nothing.
        if (!g) continue;
        if (!fit_glyph_to_screen(g, palette)) {
            destroy_bitmap(g);
            release_glyphs(font);
            return false;
        }
        font.glyphs[c] = g;
        font.y_offsets[c] = dy < -MAX_GLYPH_OFFSET ? -MAX_GLYPH_OFFSET : dy > MAX_GLYPH_OFFSET ? MAX_GLYPH_OFFSET : dy;
    }
    font.widths[SPACE] = int32_t(largest >> 1);
    return true;
}

// Writes the string form of a text object's data into buf; null for an
// unknown kind.
const char* text_of(const void* data, int kind, char* buf, size_t size) {
    switch (kind) {
    case TEXT_INT:
        std::snprintf(buf, size, "%d", *static_cast<const int32_t*>(data));
        return buf;
    case TEXT_STRING:
        return static_cast<const char*>(data);
    case TEXT_FLOAT:
        std::snprintf(buf, size, "%.2f", double(*static_cast<const float*>(data)));
        return buf;
    default:
        return nullptr;
    }
}

// Where an alignment's column (left, centre, right) or row (top, middle,
// bottom) lies on its 3 x 3 grid; a code outside the grid is at neither.
enum GRID_PLACE { NEAR_EDGE, MIDDLE, FAR_EDGE, OFF_GRID };
bool on_grid(int align) { return align >= ALIGN_TOP_LEFT && align <= ALIGN_BOTTOM_RIGHT; }
GRID_PLACE align_column(int align) { return on_grid(align) ? GRID_PLACE(align % 3) : OFF_GRID; }
GRID_PLACE align_row(int align) { return on_grid(align) ? GRID_PLACE(align / 3) : OFF_GRID; }

// The top-left corner of a text of size w x h anchored at (x, y).
void align_anchor(int align, int w, int h, int& x, int& y) {
    int64_t left = x, top = y;
    if (align_column(align) == MIDDLE) left -= w >> 1;
    if (align_column(align) == FAR_EDGE) left -= w;
    if (align_row(align) == MIDDLE) top -= h >> 1;
    if (align_row(align) == FAR_EDGE) top -= h;
    x = clamp_int(left);
    y = clamp_int(top);
}

int add_text(int font_id, int x, int y, int align, const void* data, int8_t kind) {
    if (!text_pass_hook) text_pass_hook = text_pass;
    if (text_count >= MAX_TEXTS || !data) return 0;
    texts[text_count] = CTEXT{font_id, x, y, int8_t(align), 0, -1, data, kind, true};
    return ++text_count;
}

bool valid_text_id(int id) { return id >= 1 && id <= MAX_TEXTS; }

}  // namespace

// ---------------------------------------------------------------------------
// Fonts

int load_fnt(const char* path) {
    if (!path) return 0;
    FILE_HANDLE f(open_regular_file(path));
    if (!f) return 0;
    formats::Source source(f.get());
    formats::FntHeader header;
    if (formats::read_fnt_header(source, header) != formats::FntStart::OK) return 0;

    bool reused;
    int slot = take_font_slot(reused);
    if (slot < 0) return 0;
    set_palette_from_rgb3(header.palette.data());
    CFONT& font = resources.fonts[slot];
    if (!load_glyphs(font, source, header)) {
        if (reused) push_free_id(resources.font_ids, uint16_t(slot));
        return 0;
    }
    font.loaded = 1;
    if (slot == resources.font_count) resources.font_count += 1;
    return slot + 1;
}

// Ids that are not loaded are ignored, so an id is never freed twice.
void unload_fnt(int id) {
    CFONT* f = loaded_font(id);
    if (!f) return;
    release_glyphs(*f);
    f->loaded = 0;
    push_free_id(resources.font_ids, uint16_t(id - 1));
}

// A font id above 100 or a font not loaded measures as nothing.
void measure_text_spaced(int font_id, const char* text, int spacing, int& w, int& h) {
    w = h = 0;
    if (!text) return;
    if (font_id <= 0) {
        h = 8;
        w = clamp_int(8 * int64_t(std::strlen(text)));
        return;
    }
    const CFONT* f = loaded_font(font_id);
    if (!f) return;
    int64_t width = 0;
    int height = 0;
    for (const unsigned char* s = reinterpret_cast<const unsigned char*>(text); *s; ++s) {
        if (const BITMAP* g = f->glyphs[*s]) {
            width += g->w;
            if (f->y_offsets[*s] + g->h > height) height = f->y_offsets[*s] + g->h;
        }
        if (*s == ' ') width += f->widths[SPACE];
        width += spacing;
    }
    w = clamp_int(width);
    h = height;
}

void measure_text(int font_id, const char* text, int& w, int& h) { measure_text_spaced(font_id, text, 0, w, h); }

void draw_text(BITMAP* bitmap, int font_id, int x, int y, int align, int spacing, int region, const void* data,
               int kind) {
    if (!bitmap || !data || font_id < 0 || font_id > MAX_FONTS) return;
    const CFONT* f = font_id ? loaded_font(font_id) : nullptr;
    if (font_id && !f) return;
    char buf[64];
    const char* text = text_of(data, kind, buf, sizeof buf);
    if (!text) return;
    if (align != ALIGN_TOP_LEFT) {
        int w, h;
        measure_text_spaced(font_id, text, spacing, w, h);
        align_anchor(align, w, h, x, y);
    }
    clip_to_region(bitmap, region);
    if (!f) {
        textout_ex(bitmap, ::font, text, x, y, text_colour, -1);
        damage_rows(bitmap, y, int64_t(y) + text_height(::font) - 1);
        return;
    }
    int64_t pen = x;
    for (const unsigned char* s = reinterpret_cast<const unsigned char*>(text); *s; ++s) {
        if (BITMAP* g = f->glyphs[*s]) {
            // A font loaded before a mode change keeps its glyphs' depth. The
            // library draws 8-bit sprites onto any depth; a glyph deeper than
            // the target keeps its place but is not drawn.
            if (bitmap_color_depth(g) == 8 || bitmap_color_depth(g) == bitmap_color_depth(bitmap)) {
                int top = clamp_int(int64_t(y) + f->y_offsets[*s]);
                draw_sprite(bitmap, g, clamp_int(pen), top);
                damage_rows(bitmap, top, int64_t(top) + g->h - 1);
            }
            pen += g->w;
        }
        if (*s == ' ') pen += f->widths[SPACE];
        pen += spacing;
    }
}

void draw_text_at(BITMAP* bitmap, int font_id, int x, int y, int align, const void* data, int kind) {
    draw_text(bitmap, font_id, x, y, align, 0, 0, data, kind);
}

// ---------------------------------------------------------------------------
// Text objects

int write_text(int font_id, int x, int y, int align, const char* text) {
    return add_text(font_id, x, y, align, text, TEXT_STRING);
}

int write_int(int font_id, int x, int y, int align, const int32_t* value) {
    return add_text(font_id, x, y, align, value, TEXT_INT);
}

int write_float(int font_id, int x, int y, int align, const float* value) {
    return add_text(font_id, x, y, align, value, TEXT_FLOAT);
}

int write_in_map_spaced(int font_id, const char* text, int align, int spacing) {
    if (!text_pass_hook) text_pass_hook = text_pass;
    if (!text) return 0;
    int w, h;
    measure_text_spaced(font_id, text, spacing, w, h);
    int cx = 0, cy = 0;
    if (align_column(align) == MIDDLE) cx = w >> 1;
    if (align_column(align) == FAR_EDGE) cx = w - 1;
    if (align_row(align) == MIDDLE) cy = h >> 1;
    if (align_row(align) == FAR_EDGE) cy = h - 1;
    int code = create_map(w, h, cx, cy, video_state.mask_colour);
    if (!code) return 0;
    BITMAP* b = graphic_bitmap(0, code);
    if (!b) return 0;
    draw_text(b, font_id, 0, 0, ALIGN_TOP_LEFT, spacing, -1, text, TEXT_STRING);
    return code;
}

int write_in_map(int font_id, const char* text, int align) { return write_in_map_spaced(font_id, text, align, 0); }

// Ids stay fixed: the table only shrinks past trailing holes.
void delete_text(int id) {
    if (text_count == 0 || id > MAX_TEXTS) return;
    if (id <= 0) {
        clear_texts();
        return;
    }
    texts[id - 1].in_use = false;
    while (text_count > 0 && !texts[text_count - 1].in_use) --text_count;
}

void get_text_position(int id, int& x, int& y) {
    if (!valid_text_id(id)) return;
    x = texts[id - 1].x;
    y = texts[id - 1].y;
}

void move_text(int id, int x, int y) {
    if (!valid_text_id(id)) return;
    texts[id - 1].x = x;
    texts[id - 1].y = y;
}

void set_text_spacing(int id, int spacing) {
    if (valid_text_id(id)) texts[id - 1].spacing = spacing;
}

void set_text_region(int id, int region) {
    if (valid_text_id(id)) texts[id - 1].region = int8_t(region);
}

void clear_texts() {
    for (CTEXT& t : texts) t.in_use = false;
    text_count = 0;
}

void text_pass(uint8_t& pending) {
    for (int i = 0; i < text_count; ++i) {
        const CTEXT& t = texts[i];
        if (t.in_use)
            draw_text(screen_buffers.back_buffer, t.font, t.x, t.y, t.align, t.spacing, t.region, t.data, t.kind);
    }
    pending = 0;
}
