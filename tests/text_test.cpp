// Fonts from FNT files (good and damaged), measuring, alignment and drawing,
// the text-object table with its id rules, and where the text layer is drawn
// among the processes and the mouse pointer.
#include <allegro.h>
#include <gtest/gtest.h>

#include <algorithm>
#include <cstdint>
#include <cstring>
#include <fstream>
#include <functional>
#include <string>
#include <vector>

#include "support/test_support.h"

namespace {

constexpr size_t HEADER = 5452;

struct GLYPH {
    unsigned char code;
    uint32_t w, h;
    int32_t dy;
    std::vector<uint8_t> pixels;  // w x h, empty: no glyph data
};

void put_u32(std::vector<uint8_t>& b, size_t at, uint32_t v) {
    for (int i = 0; i < 4; ++i) b[at + i] = uint8_t(v >> (8 * i));
}

// A font file: signature, a grey palette, and the glyphs' pixels after the
// character table. A glyph without pixels keeps data offset 0.
std::vector<uint8_t> make_fnt(const std::vector<GLYPH>& glyphs) {
    std::vector<uint8_t> b(HEADER, 0);
    std::memcpy(b.data(), "fnt\x1a\r\n\0", 7);
    for (int i = 0; i < 256; ++i) b[8 + 3 * i] = b[9 + 3 * i] = b[10 + 3 * i] = uint8_t(i / 4);
    for (const GLYPH& g : glyphs) {
        size_t e = 1356 + 16 * size_t(g.code);
        put_u32(b, e, g.w);
        put_u32(b, e + 4, g.h);
        put_u32(b, e + 8, uint32_t(g.dy));
        if (g.pixels.empty()) continue;
        put_u32(b, e + 12, uint32_t(b.size()));
        b.insert(b.end(), g.pixels.begin(), g.pixels.end());
    }
    return b;
}

std::vector<uint8_t> solid(uint32_t w, uint32_t h, uint8_t colour) { return std::vector<uint8_t>(w * h, colour); }

// Overwrites one field (0 width, 1 height, 2 offset, 3 data offset) of a character's entry.
void patch(std::vector<uint8_t>& b, unsigned char code, int field, uint32_t v) { put_u32(b, 1356 + 16 * code + 4 * field, v); }

class Text : public ::testing::Test {
protected:
    void SetUp() override {
        start_headless_runtime_for_tests();
        dir = make_temp_dir("text");
    }

    std::string write_file(const std::string& name, const std::vector<uint8_t>& bytes) {
        std::string path = dir + "/" + name;
        std::ofstream(path, std::ios::binary).write(reinterpret_cast<const char*>(bytes.data()), bytes.size());
        return path;
    }

    int load(const std::vector<uint8_t>& bytes) { return load_fnt(write_file("f.fnt", bytes).c_str()); }

    // 'A' 5 x 7 one row down, 'B' 3 x 9, a space glyph 4 x 2, and '!' that
    // has a width of 12 but no pixels: the widest entry, so spaces advance 6.
    int load_measuring_font() {
        return load(make_fnt({{'A', 5, 7, 1, solid(5, 7, 3)},
                              {'B', 3, 9, 0, solid(3, 9, 4)},
                              {' ', 4, 2, 0, solid(4, 2, 5)},
                              {'!', 12, 3, 0, {}}}));
    }

    std::string dir;
};

int pixels_not(BITMAP* b, int colour) {
    int n = 0;
    for (int y = 0; y < b->h; ++y)
        for (int x = 0; x < b->w; ++x) n += getpixel(b, x, y) != colour;
    return n;
}

// The smallest rectangle holding every nonzero pixel of an 8-bit bitmap.
struct RECT {
    int left = 1 << 30, top = 1 << 30, right = -1, bottom = -1;
};
RECT ink(BITMAP* b) {
    RECT r;
    for (int y = 0; y < b->h; ++y)
        for (int x = 0; x < b->w; ++x)
            if (getpixel(b, x, y)) {
                r.left = std::min(r.left, x);
                r.top = std::min(r.top, y);
                r.right = std::max(r.right, x);
                r.bottom = std::max(r.bottom, y);
            }
    return r;
}

}  // namespace

TEST_F(Text, MeasuresWithTheBuiltInFont) {
    int w = -1, h = -1;
    measure_text(0, "abc", w, h);
    EXPECT_EQ(w, 24);
    EXPECT_EQ(h, 8);
    measure_text_spaced(0, "abc", 5, w, h);  // spacing does not apply
    EXPECT_EQ(w, 24);
    measure_text(0, nullptr, w, h);
    EXPECT_EQ(w, 0);
    EXPECT_EQ(h, 0);
}

TEST_F(Text, MeasuresWithALoadedFont) {
    int id = load_measuring_font();
    ASSERT_EQ(id, 1);
    struct CASE {
        const char* text;
        int spacing, w, h;
    } cases[] = {
        {"A", 0, 5, 8},           {"AB", 0, 8, 9},     {"AB", 2, 12, 9},
        {"A B", 0, 5 + 4 + 6 + 3, 9},  // the space glyph plus the space advance
        {" ", 1, 4 + 6 + 1, 2},   {"", 0, 0, 0},       {"zz", 0, 0, 0},
        {"zz", 3, 6, 0},  // spacing after every character, glyph or not
    };
    for (const CASE& c : cases) {
        SCOPED_TRACE(std::string("\"") + c.text + "\" spacing " + std::to_string(c.spacing));
        int w = -1, h = -1;
        measure_text_spaced(id, c.text, c.spacing, w, h);
        EXPECT_EQ(w, c.w);
        EXPECT_EQ(h, c.h);
    }
    int w = -1, h = -1;
    measure_text(57, "AB", w, h);  // a font that is not loaded
    EXPECT_EQ(w, 0);
    measure_text(1000, "AB", w, h);  // outside the table
    EXPECT_EQ(w, 0);
}

TEST_F(Text, AlignsAroundTheAnchor) {
    int id = load(make_fnt({{'#', 3, 3, 0, solid(3, 3, 7)}}));
    ASSERT_NE(id, 0);
    BITMAP* b = create_bitmap_ex(8, 64, 64);
    // The glyph is 3 wide, so halving puts the odd pixel right of the anchor.
    const int left[] = {30, 29, 27, 30, 29, 27, 30, 29, 27, 30};
    const int top[] = {30, 30, 30, 29, 29, 29, 27, 27, 27, 30};
    for (int align = 0; align <= 9; ++align) {
        SCOPED_TRACE("alignment " + std::to_string(align));
        clear_bitmap(b);
        draw_text(b, id, 30, 30, align, 0, -1, "#", 1);
        RECT r = ink(b);
        EXPECT_EQ(r.left, left[align]);
        EXPECT_EQ(r.top, top[align]);
        EXPECT_EQ(r.right - r.left, 2);
    }
    destroy_bitmap(b);
}

TEST_F(Text, DrawsGlyphsWithOffsetsSpacingAndTransparency) {
    int id = load(make_fnt({{'a', 2, 2, 3, {0, 5, 6, 0}}, {'m', 8, 1, 0, {}}}));
    BITMAP* b = create_bitmap_ex(8, 40, 20);
    clear_to_color(b, 1);
    draw_text(b, id, 10, 10, 0, 1, -1, "a a", 1);
    // The second 'a' starts after 2 + 1 (spacing), a space of 4 and 1 more.
    for (int x0 : {10, 18}) {
        SCOPED_TRACE("glyph at x " + std::to_string(x0));
        EXPECT_EQ(getpixel(b, x0, 13), 1);  // transparent: the background stays
        EXPECT_EQ(getpixel(b, x0 + 1, 13), 5);
        EXPECT_EQ(getpixel(b, x0, 14), 6);
        EXPECT_EQ(getpixel(b, x0 + 1, 14), 1);
    }
    EXPECT_EQ(getpixel(b, 10, 10), 1);  // nothing above the offset
    // Bad font ids, missing data and unknown kinds draw nothing.
    clear_to_color(b, 1);
    draw_text(b, 99, 0, 0, 0, 0, -1, "a", 1);
    draw_text(b, 101, 0, 0, 0, 0, -1, "a", 1);
    draw_text(b, -1, 0, 0, 0, 0, -1, "a", 1);
    draw_text(b, id, 0, 0, 0, 0, -1, nullptr, 1);
    draw_text(b, id, 0, 0, 0, 0, -1, "a", 7);
    draw_text(nullptr, id, 0, 0, 0, 0, -1, "a", 1);
    EXPECT_EQ(pixels_not(b, 1), 0);
    destroy_bitmap(b);
}

TEST_F(Text, DamagedFontFilesNeverReadOrAllocateOutOfBounds) {
    const std::vector<uint8_t> good = make_fnt({{'A', 4, 4, 0, solid(4, 4, 9)}, {'B', 6, 2, 0, solid(6, 2, 8)}});
    const uint32_t size = uint32_t(good.size());  // 'A' holds 16 bytes, 'B' the last 12
    struct CASE {
        const char* what;
        int field;
        uint32_t value;
        bool a_glyph;
        int a_width;
    } cases[] = {
        {"intact", 0, 4, true, 4},
        {"data offset past the end", 3, size + 100, false, 4},
        {"data offset near 4 GiB", 3, 0xFFFFFFF0u, false, 4},
        {"pixels cut short by one byte", 3, size - 16 + 1, false, 4},
        {"width zero", 0, 0, false, 0},
        {"height zero", 1, 0, false, 4},
        {"width negative", 0, 0xFFFFFFFFu, false, 0},
        {"height negative", 1, 0x80000000u, false, 0},
        {"width huge", 0, 100000, false, 0},
        {"wider than any screen", 0, 2000, false, 0},
        {"pixels end at the file's end", 3, size - 16, true, 4},
        {"extreme vertical offset", 2, 0x80000000u, true, 4},
    };
    for (const CASE& c : cases) {
        SCOPED_TRACE(c.what);
        std::vector<uint8_t> bytes = good;
        patch(bytes, 'A', c.field, c.value);
        int id = load(bytes);
        ASSERT_EQ(id, 1);
        const CFONT& f = resources.fonts[0];
        EXPECT_EQ(f.glyphs['A'] != nullptr, c.a_glyph);
        EXPECT_EQ(f.widths['A'], c.a_width);
        EXPECT_NE(f.glyphs['B'], nullptr);
        EXPECT_EQ(f.widths[' '], 3);  // half the widest entry: a bad one does not count
        int w, h;
        measure_text(id, "AB A", w, h);  // no overflow, whatever the offsets say
        EXPECT_EQ(w, (c.a_glyph ? 8 : 0) + 6 + 3);
        unload_fnt(id);
    }

    // Whole-file faults: nothing is loaded and no slot is taken.
    std::vector<uint8_t> wrong_signature = good;
    wrong_signature[2] = 'x';
    std::vector<uint8_t> header_cut(good.begin(), good.begin() + 1000);
    std::vector<uint8_t> empty;
    for (const auto& bytes : {wrong_signature, header_cut, empty}) EXPECT_EQ(load(bytes), 0);
    EXPECT_EQ(load_fnt((dir + "/missing.fnt").c_str()), 0);
    EXPECT_EQ(load_fnt(nullptr), 0);
    // A header without any glyph data loads as a font that draws nothing.
    EXPECT_EQ(load(make_fnt({{'A', 4, 4, 0, {}}})), 1);
}

TEST_F(Text, FontIdsAreReusedAndNeverHandedOutTwice) {
    std::string path = write_file("f.fnt", make_fnt({{'A', 1, 1, 0, {1}}}));
    for (int i = 1; i <= MAX_FONTS; ++i) ASSERT_EQ(load_fnt(path.c_str()), i);
    EXPECT_EQ(load_fnt(path.c_str()), 0);  // all 100 slots taken
    unload_fnt(37);
    unload_fnt(37);  // not loaded any more: ignored
    unload_fnt(0);
    unload_fnt(101);
    EXPECT_EQ(load_fnt(path.c_str()), 37);
    EXPECT_EQ(load_fnt(path.c_str()), 0);
}

TEST_F(Text, GlyphsAreConvertedForDeeperModes) {
    set_colour_depth(32);
    ASSERT_NE(set_mode(8), 0);
    ASSERT_EQ(video_state.current_depth, 32);
    int id = load(make_fnt({{'a', 2, 1, 0, {0, 200}}}));
    ASSERT_NE(id, 0);
    BITMAP* g = resources.fonts[id - 1].glyphs['a'];
    ASSERT_NE(g, nullptr);
    EXPECT_EQ(bitmap_color_depth(g), 32);
    EXPECT_EQ(getpixel(g, 0, 0), video_state.mask_colour);  // transparent stays transparent
    EXPECT_NE(getpixel(g, 1, 0), video_state.mask_colour);
}

TEST_F(Text, TextIdsKeepTheirPlace) {
    EXPECT_EQ(text_pass_hook, nullptr);
    EXPECT_EQ(write_text(0, 0, 0, 0, nullptr), 0);
    EXPECT_NE(text_pass_hook, nullptr);  // installed by the first write, even a refused one
    EXPECT_EQ(write_text(0, 0, 0, 0, "a"), 1);
    EXPECT_EQ(write_text(0, 0, 0, 0, "b"), 2);
    EXPECT_EQ(write_text(0, 0, 0, 0, "c"), 3);
    delete_text(2);  // a hole in the middle is not refilled
    EXPECT_EQ(write_text(0, 0, 0, 0, "d"), 4);
    delete_text(4);  // the last one's id is
    EXPECT_EQ(write_text(0, 0, 0, 0, "e"), 4);
    delete_text(4);
    delete_text(3);  // trailing holes go, back past the hole at 2
    EXPECT_EQ(text_count, 1);
    delete_text(2000);
    EXPECT_EQ(text_count, 1);
    delete_text(0);
    EXPECT_EQ(text_count, 0);

    for (int i = 1; i <= MAX_TEXTS; ++i) ASSERT_EQ(write_text(0, 0, 0, 0, "x"), i);
    EXPECT_EQ(write_text(0, 0, 0, 0, "x"), 0);
    delete_text(MAX_TEXTS);
    EXPECT_EQ(write_text(0, 0, 0, 0, "x"), MAX_TEXTS);

    move_text(5, 70, 80);
    set_text_region(5, 300);  // stored as a signed byte
    int x = 0, y = 0;
    get_text_position(5, x, y);
    EXPECT_EQ(x, 70);
    EXPECT_EQ(y, 80);
    EXPECT_EQ(texts[4].region, int8_t(300 & 0xFF));
    for (int bad : {0, -1, MAX_TEXTS + 1}) {
        move_text(bad, 1, 1);
        set_text_spacing(bad, 1);
        get_text_position(bad, x, y);
    }
    EXPECT_EQ(x, 70);
}

TEST_F(Text, NumbersAreReadAgainAtEveryPass) {
    int32_t score = 42;
    float ratio = 2.5f;
    write_int(0, 10, 10, 0, &score);
    write_float(0, 10, 30, 0, &ratio);
    score = 1234;
    BITMAP* expected = create_bitmap_ex(8, screen_buffers.back_buffer->w, screen_buffers.back_buffer->h);
    clear_bitmap(expected);
    textout_ex(expected, font, "1234", 10, 10, text_colour, -1);
    textout_ex(expected, font, "2.50", 10, 30, text_colour, -1);
    clear_bitmap(screen_buffers.back_buffer);
    uint8_t pending = 1;
    text_pass(pending);
    EXPECT_EQ(pending, 0);
    int differing = 0;
    for (int y = 0; y < 50; ++y)
        for (int x = 0; x < 60; ++x)
            differing += getpixel(screen_buffers.back_buffer, x, y) != getpixel(expected, x, y);
    EXPECT_EQ(differing, 0);
    EXPECT_NE(ink(expected).right, -1);
    destroy_bitmap(expected);
}

TEST_F(Text, WritesTextIntoANewMap) {
    int id = load_measuring_font();
    EXPECT_EQ(write_in_map(id, "", 0), 0);
    EXPECT_EQ(write_in_map(id, nullptr, 0), 0);
    int code = write_in_map(id, "AB", 4);
    ASSERT_NE(code, 0);
    const CGRAPHIC* g = find_graphic(0, code);
    ASSERT_NE(g, nullptr);
    ASSERT_NE(g->bitmap, nullptr);
    EXPECT_EQ(g->bitmap->w, 8);
    EXPECT_EQ(g->bitmap->h, 9);
    ASSERT_GE(g->point_count, 1);
    EXPECT_EQ(g->points[0], 4);
    EXPECT_EQ(g->points[1], 4);
    EXPECT_EQ(getpixel(g->bitmap, 0, 1), 3);  // 'A' starts one row down
    EXPECT_EQ(getpixel(g->bitmap, 0, 0), video_state.mask_colour);
    EXPECT_EQ(getpixel(g->bitmap, 5, 0), 4);  // 'B'
}

// A square of one colour, drawn by the render pass at its depth.
struct block : CPROCESS {
    explicit block(int graph_code) {
        graph = graph_code;
        x = y = 100;
        register_process(this, "block");
    }
    PROCESS_BODY body() override {
        for (;;) co_await frame();
    }
    void draw_hook(BITMAP*) override {}
};

struct idle_root : CPROCESS {
    idle_root() { register_main_process(this, "root"); }
    PROCESS_BODY body() override {
        for (;;) co_await frame();
    }
    void draw_hook(BITMAP*) override {}
};

TEST_F(Text, TextLayerAndPointerAreDrawnAtTheirDepths) {
    int font_id = load(make_fnt({{'#', 3, 3, 0, solid(3, 3, 20)}}));
    // The block covers 80..119, the text 99..101, the pointer 100..103.
    block* b = new block(create_map(40, 40, 20, 20, 10));
    new idle_root();
    write_text(font_id, 100, 100, 4, "#");
    mouse.graph = create_map(4, 4, 0, 0, 30);
    mouse_x = 100;
    mouse_y = 100;
    begin_frames();
    step_frames(3);
    struct LOOK {
        int x, y;
    };
    auto colours = [] {
        std::vector<int> out;
        for (LOOK at : {LOOK{99, 99}, LOOK{100, 100}, LOOK{102, 102}, LOOK{110, 110}})
            out.push_back(getpixel(screen_buffers.back_buffer, at.x, at.y));
        return out;
    };
    // Block (z 0) behind the text (-256), the pointer (-512) in front of both.
    EXPECT_EQ(colours(), (std::vector<int>{20, 30, 30, 10}));
    b->z = -300;  // between the text and the pointer
    step_frames(2);
    EXPECT_EQ(colours(), (std::vector<int>{10, 30, 30, 10}));
    // Below the pointer and in front of the text: the pointer goes before the
    // block, the text after every process.
    b->z = -550;
    text_z = -600;
    step_frames(2);
    EXPECT_EQ(colours(), (std::vector<int>{20, 20, 10, 10}));
}
