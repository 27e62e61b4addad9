// Graphics collections: kinds, ids, codes and points, pixels and palettes in
// 8- and 16-bit modes, and files that lie about their sizes.
#include <gtest/gtest.h>

#include "graphics_fixture.h"

namespace {

class Fpg : public ::testing::Test {
protected:
    std::string dir;

    // Each test starts from a fresh headless runtime and its own temporary folder, so file names
    // can be reused across tests without clashing.
    void SetUp() override {
        start_headless_runtime_for_tests();
        dir = make_temp_dir("fpg");
    }
    std::string path(const char* name) const { return dir + "/" + name; }
    std::string saved(const char* name, const FPG_BYTES& f) const {
        f.save(path(name));
        return path(name);
    }
    std::string raw(const char* name, const std::vector<uint8_t>& bytes) const {
        write_file(path(name), bytes);
        return path(name);
    }
    // Changes the colour depth and sets the mode again so later loads convert to that depth; the
    // ASSERT stops the test at once if the mode cannot be set.
    void reopen(int depth) {
        set_colour_depth(depth);
        ASSERT_EQ(set_mode(8), 1);
    }
};

// Takes an explicit length so that embedded NUL bytes are kept; building from the literal alone
// would stop at the first "\0".
std::vector<uint8_t> bytes_of(const char* text, size_t n) { return std::vector<uint8_t>(text, text + n); }

TEST_F(Fpg, KindComesFromTheFirstSevenBytes) {
    struct CASE {
        const char* name;
        std::vector<uint8_t> bytes;
        int kind;
    } cases[] = {
        {"8-bit, byte 7 zero", bytes_of("fpg\x1a\r\n\0\0", 8), FPG_8BIT},
        {"8-bit, byte 7 any", bytes_of("fpg\x1a\r\n\0\xff", 8), FPG_8BIT},
        {"8-bit, exactly 7 bytes", bytes_of("fpg\x1a\r\n\0", 7), FPG_8BIT},
        {"16-bit", bytes_of("c16\x1a\r\n\0x", 8), FPG_16BIT},
        {"upper case", bytes_of("FPG\x1a\r\n\0x", 8), FPG_NONE},
        {"six bytes", bytes_of("fpg\x1a\r\n", 6), FPG_NONE},
        {"byte 6 not NUL", bytes_of("fpg\x1a\r\nX", 8), FPG_NONE},
        {"another file kind", bytes_of("map\x1a\r\n\0x", 8), FPG_NONE},
        {"empty", {}, FPG_NONE},
    };
    // Every case rewrites the same file, so each detection sees only that case's bytes.
    for (const CASE& c : cases) {
        SCOPED_TRACE(c.name);
        std::string p = raw("kind.fpg", c.bytes);
        EXPECT_EQ(detect_fpg_kind(p.c_str()), c.kind);
        // A file that detection rejects must also fail to load, so loading never takes an id for
        // it.
        if (c.kind == FPG_NONE) { EXPECT_EQ(load_fpg(p.c_str()), 0); }
    }
    EXPECT_EQ(detect_fpg_kind(path("missing.fpg").c_str()), FPG_NONE);
    EXPECT_EQ(detect_fpg_kind(nullptr), FPG_NONE);
    EXPECT_EQ(load_fpg(path("missing.fpg").c_str()), 0);
    EXPECT_EQ(load_fpg(nullptr), 0);
}

// Freed ids go on a last-freed-first list: with 1 and 2 taken, freeing 1 makes the next load
// return 1 again rather than 3.
TEST_F(Fpg, IdsAreReusedLastFreedFirstAndOnlyLoadedIdsAreFreed) {
    std::string p = saved("a.fpg", FPG_BYTES(2).graphic16(1, 1, 1, {0x1234}));
    EXPECT_EQ(load_fpg(p.c_str()), 1);
    EXPECT_EQ(load_fpg(p.c_str()), 2);
    unload_fpg(1);
    EXPECT_EQ(graphic_bitmap(1, 1), nullptr);
    EXPECT_EQ(load_fpg(p.c_str()), 1);

    // Ids never loaded, out of range or unloaded twice are not freed again.
    unload_fpg(5);
    unload_fpg(0);
    unload_fpg(1000);
    unload_fpg(-3);
    // Freeing 2 twice must record it once; otherwise the next two loads would both return 2 and
    // the second would share a slot with the first.
    unload_fpg(2);
    unload_fpg(2);
    EXPECT_EQ(load_fpg(p.c_str()), 2);
    EXPECT_EQ(load_fpg(p.c_str()), 3);
    EXPECT_NE(graphic_bitmap(2, 1), nullptr);
    EXPECT_NE(graphic_bitmap(3, 1), nullptr);
}

TEST_F(Fpg, ALoadWhenEveryIdIsTakenFails) {
    std::string p = raw("empty.fpg", bytes_of("c16\x1a\r\n\0x", 8));
    // Fills every id from 1 to MAX_FILES with an empty 16-bit collection, so the next load finds
    // no free id.
    for (int id = 1; id <= MAX_FILES; ++id) ASSERT_EQ(load_fpg(p.c_str()), id);
    EXPECT_EQ(load_fpg(p.c_str()), 0);
    EXPECT_EQ(resources.file_count, MAX_FILES);
    unload_fpg(500);
    // A single freed id in the middle, 500, is handed out again, and after that the table is full
    // once more.
    EXPECT_EQ(load_fpg(p.c_str()), 500);
    EXPECT_EQ(load_fpg(p.c_str()), 0);
}

TEST_F(Fpg, ACollectionWithoutGraphicsTakesAnIdAndFindsNothing) {
    std::string p = raw("empty.fpg", bytes_of("c16\x1a\r\n\0x", 8));
    int id = load_fpg(p.c_str());
    EXPECT_EQ(id, 1);
    EXPECT_EQ(find_graphic(id, 1), nullptr);
    EXPECT_EQ(graphic_bitmap(id, 999), nullptr);
    // A file of only the seven detected bytes still counts as an empty collection and takes the
    // next id, 2.
    EXPECT_EQ(load_fpg(raw("seven.fpg", bytes_of("c16\x1a\r\n\0", 7)).c_str()), 2);
}

TEST_F(Fpg, CodesPointsAndDuplicates) {
    FPG_BYTES f(1);
    // graphic8 takes code, width, height, fill colour and optional point values, two per point;
    // the last four entries test the edges of the code table.
    f.graphic8(5, 2, 2, 3, {1, 0, 0, 1})
        .graphic8(5, 3, 3, 4)  // same code: the later one wins
        .graphic8(7, 4, 2, 6, {3, 1, 65535, 9, 2, 2})
        .graphic8(0, 1, 1, 1)     // stored, never found
        .graphic8(1000, 1, 1, 1)  // stored, but 1000 names a map
        .graphic8(1024, 1, 1, 1)  // refused by the table
        .graphic8(-1, 1, 1, 1);   // refused by the table
    int id = load_fpg(saved("codes.fpg", f).c_str());
    ASSERT_EQ(id, 1);

    CGRAPHIC* five = find_graphic(id, 5);
    ASSERT_NE(five, nullptr);
    ASSERT_NE(five->bitmap, nullptr);
    EXPECT_EQ(five->bitmap->w, 3);
    EXPECT_EQ(five->point_count, 0);
    EXPECT_EQ(five->points, nullptr);

    CGRAPHIC* seven = find_graphic(id, 7);
    ASSERT_EQ(seven->point_count, 3);
    // The six values make three points, and 65535 comes back unchanged, so point values are stored
    // as unsigned 16-bit.
    EXPECT_EQ(std::vector<uint16_t>(seven->points, seven->points + 6), (std::vector<uint16_t>{3, 1, 65535, 9, 2, 2}));
    EXPECT_EQ(getpixel(seven->bitmap, 3, 1), 6);

    EXPECT_EQ(find_graphic(id, 0), nullptr);
    // Entries are indexed directly by code, and files by id minus one, so code 0 and code 1000 are
    // both stored even though lookup skips them.
    EXPECT_NE(resources.files[id - 1].entries[0].bitmap, nullptr);
    EXPECT_NE(resources.files[id - 1].entries[1000].bitmap, nullptr);
    EXPECT_EQ(find_graphic(id, 1000), nullptr);
    int map = create_map(2, 2, 0, 0, 9);
    // Code 1000 is looked up among maps, not in this file: before any map exists it finds nothing,
    // and afterwards it finds the same graphic as file 0 with the new map's code.
    EXPECT_EQ(find_graphic(id, 1000), find_graphic(0, map));
}

TEST_F(Fpg, EightBitFileGivesItsPaletteAndPixels) {
    std::vector<uint8_t> pal(768, 0);
    pal[9 * 3 + 0] = 63;
    pal[9 * 3 + 1] = 70;  // beyond 6 bits: the extra bits are dropped
    pal[9 * 3 + 2] = 1;
    FPG_BYTES f(1, pal);
    f.record(1, 3, 2, 0, {}, {0, 9, 0, 9, 9, 1});
    // Cleared first so that the check below proves this load is what set the flag.
    palette_state.trans_table_dirty = 0;
    int id = load_fpg(saved("pal.fpg", f).c_str());
    ASSERT_EQ(id, 1);
    EXPECT_EQ(game_palette[9].r, 63);
    // Palette values keep only their low six bits: 70 is 0b1000110, and 70 & 63 gives 6.
    EXPECT_EQ(game_palette[9].g, 70 & 63);
    EXPECT_EQ(game_palette[9].b, 1);
    EXPECT_EQ(palette_state.trans_table_dirty, 1);
    EXPECT_EQ(palette_state.palette_loaded, 1);
    BITMAP* b = graphic_bitmap(id, 1);
    ASSERT_NE(b, nullptr);
    EXPECT_EQ(bitmap_color_depth(b), 8);
    // Pixels are read row by row: the six bytes 0,9,0,9,9,1 fill a 3-wide, 2-high graphic as two
    // rows of three.
    int expected[2][3] = {{0, 9, 0}, {9, 9, 1}};
    for (int y = 0; y < 2; ++y)
        for (int x = 0; x < 3; ++x) EXPECT_EQ(getpixel(b, x, y), expected[y][x]) << x << "," << y;
}

TEST_F(Fpg, LockedPaletteRemapsToTheNearestColourAndKeepsZero) {
    // With every other entry black, pure red (63,0,0) lies 3969 from black in squared distance but
    // only 9+4+4 = 17 from entry 200, so file index 9 must map to 200.
    for (int i = 0; i < 256; ++i) game_palette[i] = CPALETTE_ENTRY{0, 0, 0, 0};
    game_palette[200] = CPALETTE_ENTRY{60, 2, 2, 0};  // the only reddish colour
    set_palette_lock(1);
    std::vector<uint8_t> pal(768, 0);
    pal[9 * 3] = 63;  // pure red in the file's palette
    FPG_BYTES f(1, pal);
    f.record(1, 2, 1, 0, {}, {0, 9});
    int id = load_fpg(saved("locked.fpg", f).c_str());
    ASSERT_EQ(id, 1);
    EXPECT_EQ(game_palette[9].r, 0) << "a locked palette is not taken over";
    BITMAP* b = graphic_bitmap(id, 1);
    // Index 0 is not remapped to a nearest colour: it stays 0, even though black entries lie just
    // as near it.
    EXPECT_EQ(getpixel(b, 0, 0), 0);
    EXPECT_EQ(getpixel(b, 1, 0), 200);
}

TEST_F(Fpg, EightBitFileInASixteenBitModeKeepsTransparency) {
    reopen(16);
    std::vector<uint8_t> pal(768, 0);
    pal[9 * 3 + 1] = 63;  // green
    FPG_BYTES f(1, pal);
    f.record(1, 2, 1, 0, {}, {0, 9});
    int id = load_fpg(saved("deep.fpg", f).c_str());
    ASSERT_EQ(id, 1);
    BITMAP* b = graphic_bitmap(id, 1);
    ASSERT_EQ(bitmap_color_depth(b), 16);
    // In a 16-bit mode, 8-bit index 0 becomes 0xF81F, the pink mask colour, so it stays
    // transparent, and the 6-bit green 63 becomes full 255.
    EXPECT_EQ(getpixel(b, 0, 0), 0xF81F);
    EXPECT_EQ(getpixel(b, 1, 0), makecol16(0, 255, 0));
}

TEST_F(Fpg, SixteenBitFilesKeepTheirColoursOrComeDownToEightBits) {
    std::vector<uint16_t> pixels = {0xF81F, 0x07E0, 0x001F, 0xFFFF};
    FPG_BYTES f(2);
    f.graphic16(3, 2, 2, pixels);
    std::string p = saved("c16.fpg", f);

    reopen(16);
    int id = load_fpg(p.c_str());
    ASSERT_EQ(id, 1);
    BITMAP* b = graphic_bitmap(id, 3);
    // The file keeps red in the high bits, whatever order the library uses.
    int expected[] = {makecol16(255, 0, 255), makecol16(0, 255, 0), makecol16(0, 0, 255), makecol16(255, 255, 255)};
    for (int i = 0; i < 4; ++i) EXPECT_EQ(getpixel(b, i % 2, i / 2), expected[i]) << i;
    EXPECT_EQ(expected[0], bitmap_mask_color(b)) << "pink stays the transparent colour";

    reopen(8);
    // A grey ramp where entry i has all three channels i & 63, so entry 0 is black and entries 1
    // to 63 repeat every 64.
    for (int i = 0; i < 256; ++i) game_palette[i] = CPALETTE_ENTRY{uint8_t(i & 63), uint8_t(i & 63), uint8_t(i & 63), 0};
    set_palette(reinterpret_cast<RGB*>(game_palette));
    id = load_fpg(p.c_str());
    b = graphic_bitmap(id, 3);
    ASSERT_EQ(bitmap_color_depth(b), 8);
    // Converted to 8 bits, the 16-bit pink maps to index 0 rather than a nearest grey, while white
    // at (1,1) maps to some nonzero entry.
    EXPECT_EQ(getpixel(b, 0, 0), 0) << "the 16-bit mask colour stays transparent";
    EXPECT_NE(getpixel(b, 1, 1), 0);
}

// Each file holds a good graphic, then one whose header lies. Sizes that are
// impossible in themselves fail the load; a graphic cut short by the end of
// the file is stored, missing points and pixels zero, unless it claims more
// than the whole file is long: then it is dropped and nothing is allocated.
TEST_F(Fpg, GraphicsThatLieAboutTheirSizeFailOrEndTheCollection) {
    enum OUTCOME { FAILS, DROPPED, STORED };
    struct CASE {
        const char* name;
        int32_t w, h, point_count;
        std::vector<uint16_t> points;
        size_t pixel_bytes;
        OUTCOME outcome;
    } cases[] = {
        {"width 0", 0, 4, 0, {}, 16, FAILS},
        {"negative height", 4, -3, 0, {}, 16, FAILS},
        {"negative point count", 2, 2, -1, {}, 4, FAILS},
        {"pixel size overflows", 0x7fffffff, 0x7fffffff, 0, {}, 16, DROPPED},
        {"more pixels than the file is long", 100000, 100000, 0, {}, 16, DROPPED},
        {"pixels cut short", 4, 4, 0, {}, 10, STORED},
        {"more points than the file is long", 2, 2, 1000000000, {}, 4, DROPPED},
        {"points cut short", 2, 2, 3, {1, 0x0302}, 0, STORED},
    };
    std::string good = saved("good.fpg", FPG_BYTES(1).graphic8(1, 2, 2, 5));
    for (const CASE& c : cases) {
        SCOPED_TRACE(c.name);
        // Resetting before each case makes every load start from id 1 with no earlier collections.
        reset_graphics_state();
        FPG_BYTES f(1);
        // The first graphic, code 1 and 2x2 filled with 5, is always intact; code 2 carries the
        // lying header, with its pixel bytes all set to 7.
        f.graphic8(1, 2, 2, 5).record(2, c.w, c.h, c.point_count, c.points, std::vector<uint8_t>(c.pixel_bytes, 7));
        int id = load_fpg(saved("bad.fpg", f).c_str());
        if (c.outcome == FAILS) {
            EXPECT_EQ(id, 0);
            EXPECT_EQ(resources.file_count, 0);
            // The good graphic read before the failure must not remain reachable under the refused
            // id.
            EXPECT_EQ(graphic_bitmap(1, 1), nullptr) << "a failed load leaves nothing visible";
            continue;
        }
        EXPECT_EQ(id, 1);
        EXPECT_EQ(resources.file_count, 1);
        BITMAP* b = graphic_bitmap(1, 1);
        ASSERT_NE(b, nullptr) << "the graphic before it stays";
        EXPECT_EQ(getpixel(b, 1, 1), 5);
        BITMAP* cut = graphic_bitmap(1, 2);
        if (c.outcome == DROPPED) {
            EXPECT_EQ(cut, nullptr);
            continue;
        }
        ASSERT_NE(cut, nullptr) << "the graphic cut short is stored";
        EXPECT_EQ(cut->w, c.w);
        EXPECT_EQ(cut->h, c.h);
        EXPECT_EQ(getpixel(cut, 0, 0), c.pixel_bytes ? 7 : 0);
        // For "pixels cut short", 4x4 needs 16 bytes but only 10 are given, so pixel 15 at (3,3)
        // is zero; with no pixel bytes, every pixel is zero.
        EXPECT_EQ(getpixel(cut, c.w - 1, c.h - 1), 0) << "pixels the file does not hold";
        // Read through the entry table because find_graphic is not needed to reach the points.
        const CGRAPHIC& g = resources.files[0].entries[2];
        ASSERT_EQ(g.point_count, c.point_count);
        for (int i = 0; i < 2 * c.point_count; ++i)
            EXPECT_EQ(g.points[i], i < int(c.points.size()) ? c.points[i] : 0) << "point value " << i;
    }
    reset_graphics_state();
    // After all the bad loads and a reset, an ordinary file still loads under id 1.
    EXPECT_EQ(load_fpg(good.c_str()), 1);
    EXPECT_NE(graphic_bitmap(1, 1), nullptr);
}

// 16-bit pixels and points are little-endian in the file, whatever the
// machine: a graphic cut short keeps its whole pixels in the right order.
TEST_F(Fpg, SixteenBitGraphicCutShortKeepsItsWholePixels) {
    reopen(16);
    FPG_BYTES f(2);
    f.graphic16(1, 3, 1, {0xF800, 0x07E0, 0x001F});
    // Three pixels take six bytes; cutting three removes the last pixel and the high byte of the
    // middle one, so only the first pixel is whole.
    f.bytes.resize(f.bytes.size() - 3);  // the last pixel and half of the one before are gone
    int id = load_fpg(saved("cut16.fpg", f).c_str());
    ASSERT_NE(id, 0);
    BITMAP* b = graphic_bitmap(id, 1);
    ASSERT_NE(b, nullptr);
    // 0xF800 is pure red in the file's order, so a correct little-endian read gives red 255 and
    // green 0.
    EXPECT_EQ(getr16(getpixel(b, 0, 0)), 255);
    EXPECT_EQ(getg16(getpixel(b, 0, 0)), 0);
    // The missing last pixel reads as zero.
    EXPECT_EQ(getpixel(b, 2, 0), 0);
}

TEST_F(Fpg, AHeaderCutShortEndsTheCollection) {
    FPG_BYTES f(2);
    f.graphic16(1, 1, 1, {0x1234});
    // Appends 63 filler bytes after the graphic, too few to complete the next graphic's header, so
    // the collection ends after code 1.
    f.bytes.resize(f.bytes.size() + 63, 0xEE);
    int id = load_fpg(saved("tail.fpg", f).c_str());
    ASSERT_EQ(id, 1);
    EXPECT_NE(graphic_bitmap(id, 1), nullptr);

    // An 8-bit file whose palette block is cut short is an empty collection
    // that leaves the palette as it was.
    for (int i = 0; i < 256; ++i) game_palette[i] = CPALETTE_ENTRY{7, 8, 9, 0};
    FPG_BYTES g(1);
    // Keeps only 800 bytes after the eight-byte kind header, which the comment above treats as a
    // palette block cut short.
    g.bytes.resize(8 + 800);
    id = load_fpg(saved("shortpal.fpg", g).c_str());
    EXPECT_EQ(id, 2);
    EXPECT_EQ(graphic_bitmap(id, 1), nullptr);
    EXPECT_EQ(game_palette[5].r, 7);
    EXPECT_EQ(game_palette[200].b, 9);
}

TEST_F(Fpg, AFailedLoadDoesNotGiveBackTheFreedIdItTook) {
    std::string good = saved("good.fpg", FPG_BYTES(2).graphic16(1, 1, 1, {1}));
    std::string bad = saved("bad.fpg", FPG_BYTES(2).record(1, 0, 0, 0, {}, {}));
    EXPECT_EQ(load_fpg(good.c_str()), 1);
    unload_fpg(1);
    // The bad file has width 0, so it fails, yet it has already used the freed id 1, which is not
    // returned to the free list.
    EXPECT_EQ(load_fpg(bad.c_str()), 0);
    // The next good load therefore gets 2, not 1.
    EXPECT_EQ(load_fpg(good.c_str()), 2);
}

}  // namespace
