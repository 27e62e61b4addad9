// Run-time maps and pixel primitives: map codes, pixels of graphics and of
// the background, stamping and pasting, recolouring, and raw files.
#include <gtest/gtest.h>

#include <signal.h>
#include <sys/resource.h>
#include <sys/stat.h>

#include <cerrno>
#include <filesystem>
#include <string>
#include <vector>

#include "graphics_fixture.h"

namespace {

// Each test gets a fresh headless runtime and its own temporary folder; path names a file inside
// that folder.
class Maps : public ::testing::Test {
protected:
    std::string dir;
    void SetUp() override {
        start_headless_runtime_for_tests();
        dir = make_temp_dir("maps");
    }
    std::string path(const char* name) const { return dir + "/" + name; }
};

TEST_F(Maps, CreateMapChecksItsArgumentsAndCountsFrom1000) {
    // code is the expected return: accepted maps are numbered upwards from 1000, and refused ones
    // give 0. A centre x of 10 on a width of 10 is refused, so a centre must lie within 0 to w -
    // 1. The centre is kept as 16 bits, so 65536 + 3 is stored as 3.
    struct CASE {
        const char* name;
        int w, h, cx, cy, colour;
        int code;
    } cases[] = {
        {"first map", 10, 10, 9, 9, 0, 1000},
        {"second map", 10, 10, 0, 0, 4, 1001},
        {"centre taken as 16 bits", 10, 10, 65536 + 3, 0, 0, 1002},
        {"centre x past the width", 10, 10, 10, 0, 0, 0},
        {"negative centre", 10, 10, 0, -1, 0, 0},
        {"no width", 0, 5, 0, 0, 0, 0},
        {"negative colour", 10, 10, 0, 0, -1, 0},
        {"larger than the library can size", 100000, 100000, 0, 0, 0, 0},
    };
    for (const CASE& c : cases) {
        SCOPED_TRACE(c.name);
        EXPECT_EQ(create_map(c.w, c.h, c.cx, c.cy, c.colour), c.code);
    }
    EXPECT_EQ(graphic_get_pixel(0, 1000, 9, 9), 0u);
    EXPECT_EQ(graphic_get_pixel(77, 1001, 9, 9), 4u) << "the file is ignored for map codes";
    // The centre becomes the map's single control point, stored as x then y.
    CGRAPHIC* g = find_graphic(0, 1000);
    ASSERT_EQ(g->point_count, 1);
    EXPECT_EQ(g->points[0], 9);
    EXPECT_EQ(g->points[1], 9);
    EXPECT_EQ(find_graphic(0, 1002)->points[0], 3);

    // Without video no map is made; the flag is set back afterwards so the tests that follow see
    // video ready.
    video_state.video_ready = 0;
    EXPECT_EQ(create_map(4, 4, 0, 0, 0), 0);
    video_state.video_ready = 1;
}

TEST_F(Maps, TheMapTableHolds1024Maps) {
    // With 1024 maps, the codes run from 1000 to 2023; the next call gives 0, and code 2024 has no
    // bitmap.
    for (int i = 0; i < MAX_MAPS; ++i) ASSERT_EQ(create_map(1, 1, 0, 0, 0), 1000 + i);
    EXPECT_EQ(create_map(1, 1, 0, 0, 0), 0);
    EXPECT_NE(graphic_bitmap(0, 2023), nullptr);
    EXPECT_EQ(graphic_bitmap(0, 2024), nullptr);
}

TEST_F(Maps, PixelReadsAndWritesStayInside) {
    put_graphic(1, 1, 4, 3, 6);
    struct CASE {
        int x, y;
        unsigned colour;
    } reads[] = {{0, 0, 6}, {3, 2, 6}, {-1, 0, 0}, {4, 0, 0}, {0, 3, 0}};
    for (const CASE& c : reads) EXPECT_EQ(graphic_get_pixel(1, 1, c.x, c.y), c.colour) << c.x << "," << c.y;

    graphic_put_pixel(1, 1, 1, 1, 9);
    graphic_put_pixel(1, 1, 1, 2, -1);  // negative colours are ignored
    // A write just past the right edge is dropped and leaves the graphic as it was.
    graphic_put_pixel(1, 1, 4, 0, 9);
    EXPECT_EQ(graphic_get_pixel(1, 1, 1, 1), 9u);
    EXPECT_EQ(graphic_get_pixel(1, 1, 1, 2), 6u);

    EXPECT_EQ(background_get_pixel(0, 0), 0u);
    EXPECT_EQ(screen_buffers.background_buffer, nullptr) << "reading does not create the background";
    // The first write creates the 640 x 480 background, so (639, 479) is its last pixel and x =
    // 640 reads 0.
    background_put_pixel(639, 479, 5);
    ASSERT_NE(screen_buffers.background_buffer, nullptr);
    EXPECT_EQ(background_get_pixel(639, 479), 5u);
    EXPECT_EQ(background_get_pixel(640, 0), 0u);
    clear_background();
    EXPECT_EQ(background_get_pixel(639, 479), 0u);
}

TEST_F(Maps, StampsAreOpaqueAndPlacedByHotSpot) {
    BITMAP* spot = put_graphic(1, 1, 10, 10, 3, {3, 4});
    putpixel(spot, 9, 9, 0);
    put_graphic(1, 2, 20, 10, 8);
    ensure_background();
    clear_to_color(screen_buffers.background_buffer, 5);
    // The hot spot (3, 4) lands on (100, 100), which puts the top-left at (97, 96). Pixel (9, 9)
    // of the graphic then lands on (106, 105).
    stamp_graphic_on_background(1, 1, 100, 100);
    EXPECT_EQ(background_get_pixel(97, 96), 3u);
    EXPECT_EQ(background_get_pixel(96, 96), 5u);
    EXPECT_EQ(background_get_pixel(106, 105), 0u) << "transparent pixels overwrite the background too";
    // With no control points the graphic is centred: a 20 x 10 graphic at (300, 100) covers x
    // 290..309 and y 95..104.
    stamp_graphic_on_background(1, 2, 300, 100);
    EXPECT_EQ(background_get_pixel(290, 95), 8u);
    EXPECT_EQ(background_get_pixel(289, 95), 5u);
    EXPECT_EQ(background_get_pixel(309, 104), 8u);
    EXPECT_EQ(background_get_pixel(310, 104), 5u);
}

TEST_F(Maps, BackgroundGraphicsAreCentred) {
    put_graphic(1, 1, 320, 200, 4);
    put_graphic(1, 2, 640, 480, 2);
    // Centred on the screen: (640 - 320) / 2 = 160 and (480 - 200) / 2 = 140, so the graphic
    // covers x 160..479 and y 140..339.
    set_background_graphic(1, 1);
    EXPECT_EQ(background_get_pixel(160, 140), 4u);
    EXPECT_EQ(background_get_pixel(159, 140), 0u);
    EXPECT_EQ(background_get_pixel(479, 339), 4u);
    EXPECT_EQ(background_get_pixel(480, 339), 0u);
    set_background_graphic(1, 2);
    EXPECT_EQ(background_get_pixel(0, 0), 2u);
}

TEST_F(Maps, DrawingOnTheBackgroundMirrorsOnlyByFlags1To3AndKeepsTheClip) {
    BITMAP* g = put_graphic(1, 1, 4, 2, 1);
    putpixel(g, 0, 0, 9);
    struct CASE {
        int flags, size;
        int marker_x, marker_y;  // -1: nothing drawn
    } cases[] = {{0, 100, 98, 49}, {1, 100, 101, 49}, {2, 100, 98, 50}, {3, 100, 101, 50},
                 {5, 100, 98, 49}, {0, 0, -1, -1},    {0, -50, -1, -1}};
    // The 4 x 2 graphic is centred on (100, 50), so it covers 98..101 and 49..50, with its marker
    // pixel at (98, 49). Flags 1 and 2 move the marker to x 101 or y 50, and 3 does both. Flags 5
    // leaves it where flags 0 does. A size of 0 or below draws nothing.
    for (const CASE& c : cases) {
        SCOPED_TRACE(testing::Message() << "flags " << c.flags << " size " << c.size);
        ensure_background();
        clear_bitmap(screen_buffers.background_buffer);
        draw_graphic_on_background(1, 1, 100, 50, 0, c.size, c.flags, 0);
        for (int y = 49; y <= 50; ++y)
            for (int x = 98; x <= 101; ++x) {
                unsigned expected = c.marker_x < 0 ? 0 : (x == c.marker_x && y == c.marker_y ? 9 : 1);
                EXPECT_EQ(background_get_pixel(x, y), expected) << x << "," << y;
            }
    }

    // A quarter turn is -64 in the library's turns of 256.
    BITMAP* expected = create_bitmap(640, 480);
    clear_bitmap(expected);
    clear_bitmap(screen_buffers.background_buffer);
    // The reference sprite's top-left is (200 - 2, 100 - 1), at scale 1.
    rotate_scaled_sprite(expected, g, 198, 99, itofix(-64), itofix(1));
    draw_graphic_on_background(1, 1, 200, 100, 90000, 100, 0, 0);
    // A 20 x 20 window around the point must match the library's own rotation pixel for pixel.
    for (int y = 90; y < 110; ++y)
        for (int x = 190; x < 210; ++x)
            ASSERT_EQ(getpixel(screen_buffers.background_buffer, x, y), getpixel(expected, x, y));
    destroy_bitmap(expected);

    // The region's clip stays on the background for later stamps.
    define_region(1, 0, 0, 99, 479);
    clear_bitmap(screen_buffers.background_buffer);
    draw_graphic_on_background(1, 1, 100, 50, 0, 100, 0, 1);
    EXPECT_EQ(background_get_pixel(99, 50), 1u);
    EXPECT_EQ(background_get_pixel(100, 50), 0u);
    // Without a region, this stamp would cover x 198..201; x 199 stays 0 because the clip from
    // region 1 is still set.
    stamp_graphic_on_background(1, 1, 200, 200);
    EXPECT_EQ(background_get_pixel(199, 200), 0u);
}

TEST_F(Maps, PastingCopyingAndCapturing) {
    BITMAP* target = put_graphic(1, 1, 8, 8, 2);
    BITMAP* source = put_graphic(1, 2, 3, 3, 7);
    putpixel(source, 1, 1, 0);  // transparent: the target shows through
    // paste_graphic puts the source's top-left at (4, 4). (5, 5) is the source's transparent
    // centre, and (3, 3) lies outside the source.
    paste_graphic(1, 1, 2, 4, 4);
    EXPECT_EQ(getpixel(target, 4, 4), 7);
    EXPECT_EQ(getpixel(target, 5, 5), 2);
    EXPECT_EQ(getpixel(target, 3, 3), 2);

    copy_graphic_block(1, 1, 0, 0, 2, 0, 0, 2, 1);
    // The copied block covers target x 0 and 1 but stops before x 2.
    EXPECT_EQ(getpixel(target, 1, 0), 7);
    EXPECT_EQ(getpixel(target, 2, 0), 2);

    paste_graphic_transformed(1, 1, 2, 1, 6, 0, 100, 0);  // centred on (1, 6)
    // The source spans (0..2, 5..7): (0, 5) is its corner and (1, 6) its transparent centre.
    EXPECT_EQ(getpixel(target, 0, 5), 7);
    EXPECT_EQ(getpixel(target, 1, 6), 2);

    // A graphic of another depth is never pasted with the wrong pixel size.
    BITMAP* deep = create_bitmap_ex(16, 3, 3);
    clear_to_color(deep, 0x1234);
    // File id 1 is slot 0; code 3 now holds a 16-bit bitmap.
    store_graphic(resources.files[0], 3, deep, nullptr, 0);
    clear_to_color(target, 2);
    paste_graphic(1, 1, 3, 0, 0);
    EXPECT_EQ(getpixel(target, 0, 0), 2);

    define_region(2, 10, 20, 5, 5);
    putpixel(screen_buffers.back_buffer, 10, 20, 44);
    putpixel(screen_buffers.back_buffer, 11, 21, 45);
    // The corner of region 2, (10, 20) on the back buffer, lands at (1, 1) of the target, and (11,
    // 21) lands at (2, 2).
    capture_to_graphic(2, 1, 1, 1, 1, 2, 2);
    EXPECT_EQ(getpixel(target, 1, 1), 44);
    EXPECT_EQ(getpixel(target, 2, 2), 45);
    // Region 33 captures nothing, so the target keeps colour 2.
    capture_to_graphic(33, 1, 1, 0, 0, 2, 2);
    EXPECT_EQ(getpixel(target, 0, 0), 2);
}

TEST_F(Maps, RecolouringVisitsEveryPixel) {
    BITMAP* g = put_graphic(1, 1, 3, 2, 1);
    putpixel(g, 2, 1, 2);
    // Every 1 becomes 5, while the single 2 stays. The swap then exchanges 5 and 2. The table maps
    // i to 255 - i, so 2 becomes 253 and 5 becomes 250.
    replace_colour(1, 1, 1, 5);
    EXPECT_EQ(getpixel(g, 0, 0), 5);
    EXPECT_EQ(getpixel(g, 2, 1), 2);
    swap_colours(1, 1, 5, 2);
    EXPECT_EQ(getpixel(g, 0, 0), 2);
    EXPECT_EQ(getpixel(g, 2, 1), 5);
    uint8_t table[256];
    for (int i = 0; i < 256; ++i) table[i] = uint8_t(255 - i);
    remap_colours(1, 1, table);
    EXPECT_EQ(getpixel(g, 0, 0), 253);
    EXPECT_EQ(getpixel(g, 2, 1), 250);
}

TEST_F(Maps, RemappingInDeeperModesLeavesColoursBeyondTheTable) {
    set_colour_depth(16);
    ASSERT_EQ(set_mode(8), 1);
    BITMAP* g = put_graphic(1, 1, 2, 1, 0x8421);
    putpixel(g, 1, 0, 7);
    uint8_t table[256] = {};
    table[7] = 9;
    // In 16-bit, 0x8421 lies past the table's 256 entries and is kept, while 7 is looked up and
    // becomes 9.
    remap_colours(1, 1, table);
    EXPECT_EQ(getpixel(g, 0, 0), 0x8421);
    EXPECT_EQ(getpixel(g, 1, 0), 9);
}

TEST_F(Maps, LoadRawReadsWholeFilesThatFitTheBuffer) {
    struct CASE {
        const char* name;
        std::vector<uint8_t> bytes;
        size_t capacity;
        int result;
    } cases[] = {
        {"four bytes", {1, 2, 3, 4}, 4, 1},
        {"six bytes", {1, 2, 3, 4, 5, 6}, 8, 0},
        {"larger than the buffer", {1, 2, 3, 4, 5, 6, 7, 8}, 4, 0},
        {"empty", {}, 4, 1},
    };
    for (const CASE& c : cases) {
        SCOPED_TRACE(c.name);
        write_file(path("raw.dat"), c.bytes);
        uint8_t buffer[12];
        std::memset(buffer, 0xA5, sizeof buffer);
        EXPECT_EQ(load_raw(path("raw.dat").c_str(), buffer + 2, c.capacity), c.result);
        // The file is loaded after two guard bytes. On failure no byte changes; on success only
        // the file's bytes do.
        for (size_t i = 0; i < sizeof buffer; ++i) {
            bool written = c.result && i >= 2 && i < 2 + c.bytes.size();
            EXPECT_EQ(buffer[i], written ? c.bytes[i - 2] : 0xA5) << i;
        }
    }
    uint8_t buffer[4];
    // A missing file, a null path and a null buffer each give 0.
    EXPECT_EQ(load_raw(path("missing.dat").c_str(), buffer, 4), 0);
    EXPECT_EQ(load_raw(nullptr, buffer, 4), 0);
    EXPECT_EQ(load_raw(path("raw.dat").c_str(), nullptr, 4), 0);
}

TEST_F(Maps, SaveRawReplacesTheFileWholeOrNotAtAll) {
    const int32_t first = 1234, second = 98765;
    std::string p = path("record.dat");
    EXPECT_EQ(save_raw(p.c_str(), &first, 0), 0);
    struct stat st;
    EXPECT_NE(stat(p.c_str(), &st), 0) << "length 0 creates nothing";

    EXPECT_EQ(save_raw(p.c_str(), &first, 4), 1);
    EXPECT_EQ(save_raw(p.c_str(), &second, 4), 1);
    int32_t back = 0;
    ASSERT_EQ(load_raw(p.c_str(), &back, 4), 1);
    EXPECT_EQ(back, second);
    // Lists the folder, so any temporary file left beside record.dat would show.
    auto names = [&] {
        std::vector<std::string> n;
        for (const auto& e : std::filesystem::directory_iterator(std::filesystem::path(p).parent_path()))
            n.push_back(e.path().filename());
        return n;
    };
    EXPECT_EQ(names(), std::vector<std::string>{"record.dat"}) << "no temporary file is left behind";

    // When the new contents cannot be written (a file size limit stops the
    // write half-way), the old ones stay and nothing else is left.
    signal(SIGXFSZ, SIG_IGN);
    rlimit original{}, two{2, 2};
    getrlimit(RLIMIT_FSIZE, &original);
    // A soft limit of 2 bytes stops the 4-byte write half-way. Keeping the original hard limit
    // lets the soft limit be raised back.
    two.rlim_max = original.rlim_max;
    setrlimit(RLIMIT_FSIZE, &two);
    int saved = save_raw(p.c_str(), &first, 4);
    // errno is saved before setrlimit and signal run, since those calls could change it.
    int why = errno;
    setrlimit(RLIMIT_FSIZE, &original);
    signal(SIGXFSZ, SIG_DFL);
    EXPECT_EQ(saved, 0);
    EXPECT_EQ(why, EFBIG) << "errno says why";
    ASSERT_EQ(load_raw(p.c_str(), &back, 4), 1);
    EXPECT_EQ(back, second);
    EXPECT_EQ(names(), std::vector<std::string>{"record.dat"});
    // A path through a folder that does not exist fails, with errno set to ENOENT.
    EXPECT_EQ(save_raw(path("no/such/folder.dat").c_str(), &first, 4), 0);
    EXPECT_EQ(errno, ENOENT);
}

}  // namespace
