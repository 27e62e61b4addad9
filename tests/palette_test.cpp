// The stored palette: single colours, rotation, palette files of every kind
// and the lock, fades without a display, and the translucency table.
#include <gtest/gtest.h>

#include <cstring>
#include <utility>
#include <vector>

#include "graphics_fixture.h"

namespace {

// Reads the whole palette currently set in the library and returns entry i, so tests can check
// what reached the hardware apart from the stored game_palette.
RGB hardware(int i) {
    PALETTE p;
    get_palette(p);
    return p[i];
}

// Three bytes per entry, all equal to (entry + shift) & 63, so every component stays within 6
// bits; with shift 5, entry 3 has red 8.
std::vector<uint8_t> ramp(int shift) {
    std::vector<uint8_t> colours(768);
    for (int i = 0; i < 768; ++i) colours[size_t(i)] = uint8_t((i / 3 + shift) & 63);
    return colours;
}

class Palette : public ::testing::Test {
protected:
    std::string dir;
    // Each test gets a freshly started headless runtime and its own temporary directory for the
    // files it writes.
    void SetUp() override {
        start_headless_runtime_for_tests();
        dir = make_temp_dir("palette");
    }
    // A palette file of the given kind ("map", "fpg", "pal") holding colours.
    std::string palette_file(const char* name, const char* kind, const std::vector<uint8_t>& colours,
                             size_t length = 0) {
        // The header is the three letters of the kind followed by 1a 0d 0a 00 00, eight bytes in
        // all.
        std::vector<uint8_t> bytes(kind, kind + 3);
        bytes.insert(bytes.end(), {0x1a, 0x0d, 0x0a, 0x00, 0x00});
        // Colours start at byte 48 in a "map" file and right after the header in any other kind;
        // the gap is zero-filled by the resize.
        size_t offset = std::string(kind) == "map" ? 48 : 8;
        bytes.resize(offset, 0);
        bytes.insert(bytes.end(), colours.begin(), colours.end());
        // Every file is padded with zeros to a fixed size for its kind, so the colours are
        // followed by more bytes.
        bytes.resize(std::string(kind) == "map" ? 1394 : 1352, 0);
        // A non-zero length cuts the file, for example 8 + 768 leaves a "pal" holding its header
        // and colours and nothing more.
        if (length) bytes.resize(length);
        std::string p = dir + "/" + name;
        write_file(p, bytes);
        return p;
    }
};

TEST_F(Palette, SetColourStoresSixBitComponents) {
    // The 8-bit components lose their two low bits: 255 gives 63 and 128 gives 32.
    set_colour(5, 255, 128, 0);
    EXPECT_EQ(game_palette[5].r, 63);
    EXPECT_EQ(game_palette[5].g, 32);
    EXPECT_EQ(game_palette[5].b, 0);
    EXPECT_EQ(hardware(5).r, 63);
    // Indices 256 and -1 are outside 0..255; the test expects neither to write anything, which it
    // checks at entry 255 still being 0.
    set_colour(256, 255, 255, 255);
    set_colour(-1, 255, 255, 255);
    EXPECT_EQ(game_palette[255].r, 0);
}

TEST_F(Palette, RotationWrapsInsideTheRange) {
    // moves says whether the range should turn; a step of zero or of plus or minus the count, and
    // a range running past entry 255 or longer than the palette, must leave every entry as it was.
    struct CASE {
        int first, count, step;
        bool moves;
    } cases[] = {
        {16, 8, 1, true},   {16, 8, -1, true},  {16, 8, 8, false}, {16, 8, -8, false},
        {16, 8, 0, false},  {250, 10, 1, false}, {0, 300, 1, false}, {248, 8, 3, true},
    };
    for (const CASE& c : cases) {
        SCOPED_TRACE(testing::Message() << c.first << ", " << c.count << ", " << c.step);
        PALETTE before;
        // Red is i & 63 and green is i >> 2, so the pair tells every entry apart and shows where
        // each one came from.
        for (int i = 0; i < 256; ++i) before[i] = RGB{uint8_t(i & 63), uint8_t(i >> 2), 0, 0};
        set_palette(before);
        rotate_palette(c.first, c.count, c.step);
        for (int i = 0; i < 256; ++i) {
            int from = i;
            bool inside = i >= c.first && i < c.first + c.count;
            // Entry i takes the colour from step places back, wrapped within the range: for {16,
            // 8, 1}, entry 16 gets ((0 - 1) % 8 + 8) % 8 = 7, that is entry 23; for {248, 8, 3},
            // entry 248 gets entry 253.
            if (c.moves && inside) from = c.first + ((i - c.first - c.step) % c.count + c.count) % c.count;
            EXPECT_EQ(hardware(i).r, before[from].r) << i;
            EXPECT_EQ(hardware(i).g, before[from].g) << i;
        }
    }
    // The stored palette follows: entry 23 went to 16.
    PALETTE p;
    for (int i = 0; i < 256; ++i) p[i] = RGB{uint8_t(i & 63), 0, 0, 0};
    set_palette(p);
    rotate_palette(16, 8, 1);
    EXPECT_EQ(game_palette[16].r, 23);
    EXPECT_EQ(game_palette[17].r, 16);
}

TEST_F(Palette, PaletteFilesOfEveryKind) {
    struct CASE {
        const char* name;
        const char* kind;
        size_t length;  // 0: the full file
        int result;
    } cases[] = {
        {"map", "map", 0, 1},
        {"fpg", "fpg", 0, 1},
        {"pal", "pal", 0, 1},
        {"pal holding just its colours", "pal", 8 + 768, 1},
        {"map cut inside its colours", "map", 48 + 700, 0},
        {"pal cut inside its colours", "pal", 8 + 100, 0},
        {"another kind", "xyz", 0, 0},
    };
    // Each case loads a different ramp than the one before it, so a load that left the previous
    // palette in place would fail the colour checks.
    int shift = 1;
    for (const CASE& c : cases) {
        SCOPED_TRACE(c.name);
        std::vector<uint8_t> colours = ramp(shift++);
        std::string p = palette_file("p.dat", c.kind, colours, c.length);
        EXPECT_EQ(load_palette_file(p.c_str()), c.result);
        if (c.result) {
            // Entry n's components are bytes 3n to 3n + 2, so entry 10's red is byte 30 and entry
            // 255's blue is the last byte, 767.
            EXPECT_EQ(game_palette[10].r, colours[30]);
            EXPECT_EQ(game_palette[255].b, colours[767]);
        }
    }
    // A path that does not exist and a null path are both expected to report failure.
    EXPECT_EQ(load_palette_file((dir + "/missing").c_str()), 0);
    EXPECT_EQ(load_palette_file(nullptr), 0);
}

TEST_F(Palette, ComponentsBeyondSixBitsAreCutToSixBits) {
    // Every byte is 0xFF, and each component is expected to come back as 63.
    std::vector<uint8_t> colours(768, 0xFF);
    ASSERT_EQ(load_palette_file(palette_file("wide.pal", "pal", colours).c_str()), 1);
    for (int i = 0; i < 256; ++i) ASSERT_EQ(game_palette[i].g, 63);
}

TEST_F(Palette, ImagesBringTheirPalette) {
    PALETTE pal;
    // Entry 1 has red 63 - 1 = 62 and blue 7, the values checked after the BMP's palette is
    // loaded.
    for (int i = 0; i < 256; ++i) pal[i] = RGB{uint8_t(63 - (i & 63)), uint8_t(i & 63), 7, 0};
    BITMAP* image = create_bitmap_ex(8, 4, 4);
    clear_to_color(image, 3);
    std::string p = dir + "/image.bmp";
    ASSERT_EQ(save_bitmap(p.c_str(), image, pal), 0);
    destroy_bitmap(image);
    EXPECT_EQ(load_palette_file(p.c_str()), 1);
    EXPECT_EQ(game_palette[1].r, 62);
    EXPECT_EQ(game_palette[1].b, 7);
}

TEST_F(Palette, TheLockKeepsAnExplicitlyLoadedPalette) {
    std::string a = palette_file("a.pal", "pal", ramp(1));
    std::string b = palette_file("b.pal", "pal", ramp(2));
    // Entry 0 of ramp(1) has red 1; load_pal is expected to set the lock as it loads.
    load_pal(a.c_str());
    EXPECT_EQ(palette_state.palette_locked, 1);
    EXPECT_EQ(game_palette[0].r, 1);
    // While locked, neither load_pal nor set_palette_from_rgb3 changes the stored palette, and the
    // latter reports 0.
    load_pal(b.c_str());
    EXPECT_EQ(game_palette[0].r, 1) << "locked";
    EXPECT_EQ(set_palette_from_rgb3(ramp(3).data()), 0);
    EXPECT_FALSE(set_palette_lock(0));
    // Once unlocked, the same file loads (entry 0's red becomes 2) and the lock is taken again.
    load_pal(b.c_str());
    EXPECT_EQ(game_palette[0].r, 2);
    EXPECT_EQ(palette_state.palette_locked, 1);

    // A file whose palette is the stored one changes nothing and does not lock.
    set_palette_lock(0);
    // With no table rebuild pending, loading the palette already stored counts as no change, so no
    // lock is taken.
    palette_state.trans_table_dirty = 0;
    load_pal(b.c_str());
    EXPECT_EQ(palette_state.palette_locked, 0);
    palette_state.trans_table_dirty = 1;
    EXPECT_EQ(set_palette_from_rgb3(ramp(2).data()), 1) << "a pending rebuild still reports a change";
}

TEST_F(Palette, FadesWithoutADisplayAreInstant) {
    std::vector<uint8_t> colours = ramp(5);
    set_palette_from_rgb3(colours.data());
    // The stored palette is pushed to the hardware so that the fades start from it.
    set_palette(reinterpret_cast<RGB*>(game_palette));
    // Setting a speed alone changes nothing on screen; without a display, fade_off then goes
    // straight to black and fade_on straight back.
    fade_off_speed(0);
    EXPECT_EQ(hardware(3).r, 8);
    fade_off();
    EXPECT_EQ(hardware(3).r, 0);
    fade_on_speed(0);
    EXPECT_EQ(hardware(3).r, 0);
    fade_on();
    EXPECT_EQ(hardware(3).r, 8);
    // 70 & 63 = 6 becomes the blue, and 264 as a byte is a speed of 8.
    fade_to_colour(63, 0, 70, 256 + 8);  // blue is taken as 6 bits, speed as a byte
    EXPECT_EQ(hardware(200).r, 63);
    EXPECT_EQ(hardware(200).b, 70 & 63);
    fade_to_palette(4);
    EXPECT_EQ(hardware(200).r, game_palette[200].r);
}

TEST_F(Palette, TheTableRebuildAdoptsTheHardwarePaletteUntilAFileGivesOne) {
    PALETTE hw;
    for (int i = 0; i < 256; ++i) hw[i] = RGB{uint8_t(i & 63), 0, 0, 0};
    // set_palette is expected to mark the translucency table for rebuilding, and the rebuild
    // copies the hardware palette into game_palette (entry 9 has red 9).
    set_palette(hw);
    ASSERT_EQ(palette_state.trans_table_dirty, 1);
    rebuild_trans_table();
    EXPECT_EQ(palette_state.trans_table_dirty, 0);
    EXPECT_EQ(game_palette[9].r, 9);
    ASSERT_NE(color_map, nullptr);

    // The stored palette changes at once, but the hardware keeps its old entry 0 until the
    // rebuild; ramp(20) gives red 20.
    set_palette_from_rgb3(ramp(20).data());
    EXPECT_EQ(palette_state.trans_table_dirty, 1);
    EXPECT_EQ(hardware(0).r, 0) << "8-bit modes change the hardware palette at the rebuild";
    rebuild_trans_table();
    EXPECT_EQ(hardware(0).r, 20);
    EXPECT_EQ(game_palette[0].r, 20);
}

// Tables are kept between rebuilds: going back to a palette or a level must
// give the table made for exactly that palette and level.
TEST_F(Palette, EveryRebuildGivesTheTableOfThePaletteAndLevelInForce) {
    struct CASE {
        int shift, level;
    } cases[] = {{20, 127}, {5, 127}, {20, 127}, {20, 60}, {5, 60}, {20, 127}};
    for (const CASE& c : cases) {
        set_palette_from_rgb3(ramp(c.shift).data());
        set_trans_level(c.level);
        rebuild_trans_table();
        ASSERT_NE(color_map, nullptr);
        COLOR_MAP fresh;
        // The library builds the reference table from the stored palette, with the same level for
        // red, green and blue.
        create_trans_table(&fresh, stored_palette(), c.level, c.level, c.level, nullptr);
        EXPECT_EQ(std::memcmp(color_map->data, fresh.data, sizeof fresh.data), 0)
            << "shift " << c.shift << ", level " << c.level;
    }
}

// The table is made faster than the library makes it, and must equal its
// table cell for cell: palettes with few colours and with many, repeated
// colours, the ends of the colour range, colours past 6 bits, and the levels
// around the middle where the library rounds the weight.
TEST_F(Palette, TheTranslucencyTableIsTheLibrarysToTheLastCell) {
    std::vector<std::pair<const char*, std::vector<RGB>>> palettes;
    std::vector<RGB> p(PALETTE_SIZE);
    for (int i = 0; i < PALETTE_SIZE; ++i)
        p[size_t(i)] = RGB{uint8_t(i & 63), uint8_t((i * 7) & 63), uint8_t((i / 4) & 63), 0};
    palettes.emplace_back("ramps", p);
    uint32_t seed = 12345;
    // A linear congruential step keeps the top six bits of a 32-bit value, so each component is
    // 0..63.
    auto next = [&] { return uint8_t((seed = seed * 1103515245u + 12345u) >> 26); };
    for (RGB& c : p) c = RGB{next(), next(), next(), 0};
    palettes.emplace_back("random", p);
    for (int i = 0; i < PALETTE_SIZE; ++i)
        p[size_t(i)] = i < 16 ? RGB{uint8_t(i * 4), 63, uint8_t(63 - i * 4), 0} : p[size_t(i % 16)];
    palettes.emplace_back("16 colours, repeated", p);
    for (int i = 0; i < PALETTE_SIZE; ++i) p[size_t(i)] = i % 2 ? RGB{63, 63, 63, 0} : RGB{0, 0, 0, 0};
    palettes.emplace_back("black and white", p);
    // Red runs up to 255 and green down from 255, so both go past 6 bits.
    for (int i = 0; i < PALETTE_SIZE; ++i) p[size_t(i)] = RGB{uint8_t(i), uint8_t(255 - i), 40, 0};
    palettes.emplace_back("past 6 bits", p);
    for (const auto& [name, pal] : palettes)
        for (int level : {0, 1, 64, 127, 128, 129, 200, 254, 255}) {
            COLOR_MAP fast, library;
            fill_trans_table(&fast, pal.data(), level);
            create_trans_table(&library, pal.data(), level, level, level, nullptr);
            EXPECT_EQ(std::memcmp(fast.data, library.data, sizeof fast.data), 0) << name << ", level " << level;
        }
}

TEST_F(Palette, ModeChangesKeepALoadedPalette) {
    // Entry 0 of ramp(7) has red 7; it must survive the switch to 16 bits and the mode change,
    // which leaves 0xF81F as the mask colour.
    load_palette_file(palette_file("m.pal", "pal", ramp(7)).c_str());
    rebuild_trans_table();
    set_colour_depth(16);
    ASSERT_EQ(set_mode(8), 1);
    EXPECT_EQ(hardware(0).r, 7);
    EXPECT_EQ(video_state.mask_colour, 0xF81F);
}

TEST_F(Palette, DepthConversionKeepsTransparency) {
    set_colour_depth(16);
    ASSERT_EQ(set_mode(8), 1);
    BITMAP* b = create_bitmap_ex(8, 2, 1);
    putpixel(b, 0, 0, 0);
    putpixel(b, 1, 0, 5);
    PALETTE pal;
    // Every entry is full blue, so index 5 must become makecol16(0, 0, 255), while index 0 must
    // become the mask colour rather than blue.
    for (RGB& c : pal) c = RGB{0, 0, 63, 0};
    set_palette(pal);
    ASSERT_EQ(convert_bitmap_depth(b), 1);
    EXPECT_EQ(bitmap_color_depth(b), 16);
    EXPECT_EQ(getpixel(b, 0, 0), video_state.mask_colour);
    EXPECT_EQ(getpixel(b, 1, 0), makecol16(0, 0, 255));
    destroy_bitmap(b);
}

}  // namespace
