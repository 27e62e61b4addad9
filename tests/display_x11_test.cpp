// The scaled display on a 1920 x 1080 X server of the test's own: the window
// the desktop's size gives, each 2 x 2 block of it against one pixel of the
// same frame shown unscaled, full screen switched on and off with the
// background picture and the palettes kept, and the closing fade shown.
#include <allegro.h>
#include <gtest/gtest.h>

#include <algorithm>
#include <atomic>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <fstream>
#include <string>
#include <thread>
#include <vector>

#include "support/child_process.h"
#include "support/test_support.h"

namespace {

// The private X server shared by every test here. It is started once in SetUpTestSuite and stopped
// in TearDownTestSuite, and screenshot reads its display name.
PRIVATE_XVFB xvfb;
// Set only when start_runtime succeeded on the private server. SetUpTestSuite returns at once if
// it is already set, and SetUp fails each test while it is false.
bool started = false;

// The screen's top-left w x h pixels as RGB triples, through ImageMagick.
struct SHOT {
    // Both stay 0 when a capture fails, so tests check w against the width they asked for before
    // reading pixels.
    int w = 0, h = 0;
    std::vector<unsigned char> rgb;
    // Pixel (x, y) starts at byte (y * w + x) * 3. For example, (2, 1) in a shot 4 wide is at (4 +
    // 2) * 3 = 18. Callers keep x < w and y < h.
    const unsigned char* at(int x, int y) const { return &rgb[(size_t(y) * size_t(w) + size_t(x)) * 3]; }
};

// Captures with ImageMagick's import, cropped from the root window's top-left corner, into a
// binary PPM in a fresh temporary folder, then parses that file. Every failure gives a SHOT with w
// = 0.
SHOT screenshot(int w, int h) {
    SHOT s;
    std::string file = make_temp_dir("display-shot") + "/shot.ppm";
    std::string command = "DISPLAY=" + xvfb.display + " import -window root -crop " + std::to_string(w) + "x" +
                          std::to_string(h) + "+0+0 -depth 8 " + file + " 2>/dev/null";
    if (std::system(command.c_str()) != 0) return s;
    std::ifstream in(file, std::ios::binary);
    std::string magic;
    int max = 0;
    in >> magic >> s.w >> s.h >> max;
    // Consumes the single whitespace byte after the maximum value, which ends a P6 header. Without
    // it the raster would be read one byte late.
    in.get();
    // Only 8-bit-per-channel P6 is accepted, so every channel is 0..255 as the tests compare.
    if (magic != "P6" || max != 255) return SHOT{};
    s.rgb.resize(size_t(s.w) * size_t(s.h) * 3);
    // resize zero-fills, so a short read leaves the missing pixels black rather than unset.
    in.read(reinterpret_cast<char*>(s.rgb.data()), std::streamsize(s.rgb.size()));
    return s;
}

// A frame that uses all 256 colours in single pixels and small patches.
void draw_test_frame() {
    PALETTE pal;
    // Components are masked to the 6-bit 0..63 palette range. For i = 10: r = 10, g = 50 & 63 =
    // 50, b = 117 & 63 = 53.
    for (int i = 0; i < 256; ++i) pal[i] = RGB{uint8_t(i & 63), uint8_t((i * 5) & 63), uint8_t((i * 11 + 7) & 63), 0};
    set_palette(pal);
    // Colour index (x*7 + y*13 + (x*y)%5) & 255. For (1, 1) this is 7 + 13 + 1 = 21, so
    // neighbouring pixels mostly differ and a misplaced square shows up.
    for (int y = 0; y < screen_buffers.back_buffer->h; ++y)
        for (int x = 0; x < screen_buffers.back_buffer->w; ++x)
            putpixel(screen_buffers.back_buffer, x, y, (x * 7 + y * 13 + (x * y) % 5) & 255);
}

// A fixed wait for the X server to draw before a capture. Nothing confirms the frame arrived, so
// slower machines could need longer.
void settle() { std::this_thread::sleep_for(std::chrono::milliseconds(300)); }

class ScaledDisplay : public ::testing::Test {
protected:
    static void SetUpTestSuite() {
        // With either program missing nothing starts; SetUp then skips every test instead of
        // failing it.
        if (started || !have_program("Xvfb") || !have_program("import")) return;
        xvfb.start(201, 240, "1920x1080x24");
        if (xvfb.display.empty()) return;
        // DISPLAY is set before start_runtime so the library opens the private server.
        setenv("DISPLAY", xvfb.display.c_str(), 1);
        started = start_runtime();
    }
    static void TearDownTestSuite() {
        if (started) allegro_exit();
        xvfb.stop();
    }
    void SetUp() override {
        if (!have_program("Xvfb") || !have_program("import")) GTEST_SKIP() << "needs Xvfb and ImageMagick";
        ASSERT_TRUE(started) << "the library did not start on a private X server";
        // The state is reset in both SetUp and TearDown, so a test's result does not depend on the
        // order the tests run in.
        reset_screen_state();
        set_colour_depth(8);
        set_display_driver(2);
    }
    void TearDown() override { reset_screen_state(); }
};

TEST_F(ScaledDisplay, EachPixelBecomesATwoByTwoSquare) {
    // With scale 0 the window comes out at K = 2 on this server: 640 x 480 doubled is 1280 x 960,
    // which fits, while tripled it would need 1440 rows of 1080.
    set_display_scale(0);
    ASSERT_EQ(set_mode(8), 1);
    EXPECT_EQ(SCREEN_W, 1280) << "1920 x 1080 leaves room for K = 2";
    EXPECT_EQ(SCREEN_H, 960);
    EXPECT_EQ(display.scale, 2);
    EXPECT_EQ(screen_buffers.back_buffer->w, 640) << "the game keeps its size";
    EXPECT_EQ(get_colour_depth(), 8);
    draw_test_frame();
    present_frame();
    settle();
    // The scaled shot is taken now, because the set_mode below replaces the window.
    SHOT big = screenshot(1280, 960);
    ASSERT_EQ(big.w, 1280);

    set_display_scale(1);
    ASSERT_EQ(set_mode(8), 1);
    EXPECT_EQ(SCREEN_W, 640) << "K = 1 is the unscaled window";
    EXPECT_EQ(display.scaled, 0);
    draw_test_frame();
    present_frame();
    settle();
    SHOT one = screenshot(640, 480);
    ASSERT_EQ(one.w, 640);

    // Reports stop after five mismatches, so a broken scaler gives a few messages rather than one
    // per pixel.
    int wrong = 0;
    for (int y = 0; y < 480 && wrong < 5; ++y)
        for (int x = 0; x < 640 && wrong < 5; ++x)
            for (int d = 0; d < 4; ++d) {
                const unsigned char* a = one.at(x, y);
                const unsigned char* b = big.at(2 * x + d % 2, 2 * y + d / 2);
                if (a[0] != b[0] || a[1] != b[1] || a[2] != b[2]) {
                    ADD_FAILURE() << "pixel " << x << "," << y << " is " << int(a[0]) << " " << int(a[1]) << " "
                                  << int(a[2]) << " at K = 1, " << int(b[0]) << " " << int(b[1]) << " " << int(b[2])
                                  << " in its square";
                    ++wrong;
                    // After one mismatch the rest of that square is skipped; the outer loops stop
                    // once wrong reaches 5.
                    break;
                }
            }
}

TEST_F(ScaledDisplay, ASmallChangeAndAPaletteChangeBothShow) {
    set_display_scale(2);
    ASSERT_EQ(set_mode(8), 1);
    draw_test_frame();
    PALETTE pal;
    get_palette(pal);
    // Index 0 is made black so that the rectangle filled with 0 reads as an RGB sum of 0.
    pal[0] = RGB{0, 0, 0, 0};
    set_palette(pal);
    // The first present shows the whole frame. The next one follows a change to rows 200..201
    // only, which tests that a partial change reaches the screen.
    present_frame();
    rectfill(screen_buffers.back_buffer, 100, 200, 103, 201, 0);
    present_frame();
    settle();
    SHOT s = screenshot(1280, 960);
    ASSERT_EQ(s.w, 1280);
    // Frame pixel (101, 200) is screen (203, 401) at K = 2: the bottom-right pixel of its square.
    const unsigned char* p = s.at(2 * 101 + 1, 2 * 200 + 1);
    EXPECT_EQ(p[0] + p[1] + p[2], 0) << "the changed rows are shown";
    // Frame pixel (110, 200) is 7 columns right of the rectangle. Its index is 3370 & 255 = 42,
    // which shows as r 42, g 18, b 21, never black.
    const unsigned char* q = s.at(2 * 110, 2 * 200);
    EXPECT_NE(q[0] + q[1] + q[2], 0) << "next to them the frame is as before";

    // 63 is full intensity and shows as 255 per channel. This present follows no change to the
    // frame, so only the palette change can repaint it.
    pal[0] = RGB{63, 63, 63, 0};
    set_palette(pal);
    present_frame();
    settle();
    s = screenshot(1280, 960);
    p = s.at(2 * 101 + 1, 2 * 200 + 1);
    EXPECT_EQ(p[0] + p[1] + p[2], 3 * 255) << "a new palette shows without a change in the frame";
}

TEST_F(ScaledDisplay, FullScreenKeepsTheBackgroundAndPalettes) {
    set_display_scale(0);
    ASSERT_EQ(set_mode(8), 1);
    draw_test_frame();
    ASSERT_TRUE(ensure_background());
    // Forty points at (13i, 11i), the last at (507, 429), all inside 640 x 480, with values 1..40
    // and none 0.
    for (int i = 0; i < 40; ++i) putpixel(screen_buffers.background_buffer, i * 13, i * 11, i + 1);
    std::vector<int> painted;
    // The values are read back so later comparisons use what getpixel returns at this depth.
    for (int i = 0; i < 40; ++i) painted.push_back(getpixel(screen_buffers.background_buffer, i * 13, i * 11));
    // The shown palette later holds red 10 >> 2 = 2, the value reduced from 0..255 to the 0..63
    // range.
    set_colour(200, 10, 20, 30);
    CPALETTE_ENTRY stored[256];
    // A copy of the game palette from before the switch, compared byte for byte afterwards.
    std::memcpy(stored, game_palette, sizeof stored);

    ASSERT_EQ(set_fullscreen(1), 1);
    EXPECT_EQ(display.fullscreen, 1);
    // The same window grows to the monitor; the picture follows it at the
    // next frame presented.
    for (int i = 0; i < 100 && display.width != 1920; ++i) {
        present_frame();
        settle();
    }
    EXPECT_EQ(display.width, 1920);
    EXPECT_EQ(display.height, 1080);
    EXPECT_EQ(display.scale, 2);
    // (1920 - 1280) / 2 = 320; the line below has (1080 - 960) / 2 = 60.
    EXPECT_EQ(display.origin_x, 320) << "centred";
    EXPECT_EQ(display.origin_y, 60);
    EXPECT_EQ(screen_buffers.back_buffer->w, 640);
    ASSERT_NE(screen_buffers.background_buffer, nullptr);
    for (int i = 0; i < 40; ++i)
        EXPECT_EQ(getpixel(screen_buffers.background_buffer, i * 13, i * 11), painted[size_t(i)]);
    EXPECT_EQ(std::memcmp(stored, game_palette, sizeof stored), 0);
    PALETTE shown;
    get_palette(shown);
    EXPECT_EQ(shown[200].r, 10 >> 2);

    // Centred on black: the margins stay black, the picture is in the middle.
    blit(screen_buffers.background_buffer, screen_buffers.back_buffer, 0, 0, 0, 0, 640, 480);
    present_frame();
    settle();
    SHOT s = screenshot(1920, 1080);
    ASSERT_EQ(s.w, 1920);
    int lit_margin = 0;
    // Samples every 7th row and every 5th column, about 155 x 384 points. Each one outside x
    // 320..1599, y 60..1019 must be black.
    for (int y = 0; y < 1080; y += 7)
        for (int x = 0; x < 1920; x += 5) {
            bool inside = x >= 320 && x < 1600 && y >= 60 && y < 1020;
            const unsigned char* p = s.at(x, y);
            if (!inside && p[0] + p[1] + p[2] != 0) ++lit_margin;
        }
    EXPECT_EQ(lit_margin, 0);

    // set_mode refuses while full screen is in force; toggle_fullscreen is the way back.
    EXPECT_EQ(set_mode(8), 0) << "the full-screen mode is in force";
    ASSERT_EQ(toggle_fullscreen(), 1);
    EXPECT_EQ(display.fullscreen, 0);
    present_frame();
    // The window is back to 1280 wide after a single present.
    EXPECT_EQ(display.width, 1280);
    for (int i = 0; i < 40; ++i)
        EXPECT_EQ(getpixel(screen_buffers.background_buffer, i * 13, i * 11), painted[size_t(i)]);
}

// The end sequence's fade, watched from another thread: some moment between
// the white frame and black must show. Last, since it stops the clock.
TEST_F(ScaledDisplay, TheClosingFadeShowsOnAScaledDisplay) {
    set_display_scale(2);
    ASSERT_EQ(set_mode(8), 1);
    PALETTE white;
    // All 256 entries are white, so index 7 shows 255 in every channel.
    for (RGB& c : white) c = RGB{63, 63, 63, 0};
    set_palette(white);
    clear_to_color(screen_buffers.back_buffer, 7);
    present_frame();
    settle();
    // A red value of 255 proves the white frame is on screen before the fade starts.
    ASSERT_EQ(screenshot(2, 2).at(0, 0)[0], 255);
    // done is atomic because the main thread sets it while the watcher reads it. seen is read only
    // after join, which orders the watcher's writes before that read.
    std::atomic<bool> done{false};
    std::vector<int> seen;
    // Samples the corner for as long as end_sequence runs. Each sample starts an import process,
    // which limits how many moments are seen.
    std::thread watcher([&] {
        while (!done) {
            SHOT s = screenshot(2, 2);
            if (s.w == 2) seen.push_back(s.at(0, 0)[0]);
        }
    });
    end_sequence();
    done = true;
    watcher.join();
    // Only values strictly between 0 and 255 count: an intermediate step of the fade.
    int between = int(std::count_if(seen.begin(), seen.end(), [](int v) { return v > 0 && v < 255; }));
    EXPECT_GT(between, 0) << seen.size() << " looks, none between white and black";
}

}  // namespace
