// Video modes on a real X server: the game's 640 x 480 8-bit window opens,
// processes are drawn by real frames and presented by copying, and deeper
// windows show 16-bit graphics in their true colours; the end sequence shows
// the exit text.
#include <allegro.h>
#include <gtest/gtest.h>

#include <cstdlib>

#include "graphics_fixture.h"

namespace {

bool started = false;

class RealVideo : public ::testing::Test {
protected:
    static void SetUpTestSuite() {
        if (!std::getenv("DISPLAY") || started) return;
        started = start_runtime();
        if (started) set_window_title("kelbix video test");
    }
    void SetUp() override {
        if (!std::getenv("DISPLAY")) GTEST_SKIP() << "needs an X server (DISPLAY is not set)";
        ASSERT_TRUE(started) << "the library did not start on the display";
    }
    void TearDown() override {
        destroy_all_processes();
        reset_graphics_state();
    }
};

TEST_F(RealVideo, TheGamesModeOpensDrawsAndPresentsFrames) {
    set_colour_depth(8);
    set_display_driver(2);
    ASSERT_EQ(set_mode(8), 1);
    EXPECT_EQ(SCREEN_W, 640);
    EXPECT_EQ(SCREEN_H, 480);
    EXPECT_EQ(get_colour_depth(), 8);
    EXPECT_EQ(get_display_driver(), 2) << "a window smaller than the desktop stays a window";
    // The driver's video memory holds only the visible page.
    EXPECT_FALSE(is_video_bitmap(screen_buffers.back_buffer));
    EXPECT_EQ(screen_buffers.flip_pages[0], nullptr);
    EXPECT_EQ(set_mode(8), 0) << "the same mode is not opened twice";
    screen_buffers.page_flipping = 1;  // asked for, but without video pages frames are copied

    put_graphic(1, 1, 10, 10, 7);
    put_graphic(1, 2, 4, 4, 9, {0, 0});
    place(1, 100, 100, 0, false);
    place(2, 100, 100, -10, false);
    define_region(1, 300, 0, 10, 480);
    still* clipped = place(1, 300, 200, 0, false);
    clipped->region = 1;
    for (int i = 0; i < 3; ++i) ASSERT_EQ(run_frame(true), FRAME_CONTINUE);

    struct CASE {
        int x, y, colour;
    } pixels[] = {{95, 95, 7}, {104, 104, 7}, {103, 103, 9}, {100, 100, 9}, {99, 99, 7}, {94, 95, 0},
                  {299, 200, 0}, {300, 200, 7}, {304, 204, 7}, {305, 200, 0}};
    for (const CASE& c : pixels) {
        EXPECT_EQ(getpixel(screen_buffers.back_buffer, c.x, c.y), c.colour) << "back buffer " << c.x << "," << c.y;
        EXPECT_EQ(getpixel(screen, c.x, c.y), c.colour) << "screen " << c.x << "," << c.y;
    }

    // A present offset moves the copy on the display.
    clear_bitmap(screen);
    set_present_offset(20, 10);
    present_frame();
    EXPECT_EQ(getpixel(screen, 120, 110), 9);
    EXPECT_EQ(getpixel(screen, 100, 100), 0);
    set_present_offset(0, 0);
}

TEST_F(RealVideo, AWindowAsLargeAsTheDesktopOpensFullScreen) {
    int w = 0, h = 0;
    ASSERT_EQ(get_desktop_resolution(&w, &h), 0);
    int mode = -1;
    for (int i = 0; i <= 10; ++i)
        if (video_modes[i].width == w && video_modes[i].height == h) mode = i;
    if (mode < 0) GTEST_SKIP() << "no mode of the desktop's size " << w << " x " << h;
    set_colour_depth(8);
    set_display_driver(2);
    ASSERT_EQ(set_mode(mode), 1);
    EXPECT_EQ(get_display_driver(), 1);
    EXPECT_EQ(SCREEN_W, w);
    set_display_driver(2);
    ASSERT_EQ(set_mode(8), 1);
    EXPECT_EQ(get_display_driver(), 2);
}

TEST_F(RealVideo, SixteenBitGraphicsKeepTheirColoursInASixteenBitWindow) {
    set_colour_depth(16);
    set_display_driver(2);
    ASSERT_EQ(set_mode(8), 1);
    ASSERT_EQ(get_colour_depth(), 16);
    EXPECT_EQ(video_state.mask_colour, bitmap_mask_color(screen));

    std::string dir = make_temp_dir("video");
    FPG_BYTES f(2);
    f.graphic16(1, 3, 1, {0xF800, 0x07E0, 0x001F});  // red, green, blue as the file spells them
    f.save(dir + "/c16.fpg");
    int id = load_fpg((dir + "/c16.fpg").c_str());
    ASSERT_NE(id, 0);
    BITMAP* b = graphic_bitmap(id, 1);
    int red = getpixel(b, 0, 0), green = getpixel(b, 1, 0), blue = getpixel(b, 2, 0);
    EXPECT_EQ(getr16(red), 255);
    EXPECT_EQ(getb16(red), 0);
    EXPECT_EQ(getg16(green), 255);
    EXPECT_EQ(getb16(blue), 255);
    EXPECT_EQ(getr16(blue), 0);

    set_colour_depth(8);
    ASSERT_EQ(set_mode(8), 1);
}

// What the screen held while the end sequence waited, and for how long.
BITMAP* shown = nullptr;
PALETTE shown_palette;
int waited_ms = -1;
void capture_exit_text(int ms) {
    waited_ms = ms;
    blit(screen, shown, 0, 0, 0, 0, SCREEN_W, SCREEN_H);
    get_palette(shown_palette);
}

// The text given to request_exit is drawn after the fade, centred by its
// length in the built-in 8 x 8 font, in white on black, and stays 3 seconds.
TEST_F(RealVideo, TheEndSequenceShowsTheRequestedExitText) {
    set_colour_depth(8);
    set_display_driver(2);
    set_mode(8);  // 0 when an earlier test left it open
    ASSERT_TRUE(video_state.video_ready);
    ASSERT_EQ(get_colour_depth(), 8);
    ASSERT_EQ(SCREEN_W, 640);
    ASSERT_EQ(SCREEN_H, 480);
    shown = create_bitmap(SCREEN_W, SCREEN_H);
    BITMAP* expected = create_bitmap(SCREEN_W, SCREEN_H);
    runtime_testing.exit_text_wait_hook = capture_exit_text;
    struct CASE {
        const char* text;
        int left, top;
    } cases[] = {{"Fin del juego", 268, 232}, {"Adios", 300, 232}, {"", 0, 0}};
    for (const CASE& c : cases) {
        SCOPED_TRACE(c.text);
        waited_ms = -1;
        clear_to_color(shown, 0);
        clear_to_color(screen, 1);  // something on the screen for the sequence to clear
        request_exit(c.text, 3);
        ASSERT_EQ(run_frame(false), FRAME_END);
        end_sequence();
        exit_requested = 0;
        start_clock();  // the end sequence stopped it; later tests pace frames

        if (!*c.text) {
            EXPECT_EQ(waited_ms, -1) << "an empty text is not shown";
            continue;
        }
        EXPECT_EQ(waited_ms, 3000);
        clear_to_color(expected, 0);
        textout_ex(expected, font, c.text, c.left, c.top, 1, -1);
        int lit = 0, wrong = 0;
        for (int y = 0; y < SCREEN_H; ++y)
            for (int x = 0; x < SCREEN_W; ++x) {
                int p = getpixel(shown, x, y);
                if ((p != 0) != (getpixel(expected, x, y) != 0)) ++wrong;
                if (p == 0) continue;
                ++lit;
                const RGB& rgb = shown_palette[p];
                if (rgb.r != 63 || rgb.g != 63 || rgb.b != 63) ++wrong;
            }
        EXPECT_GT(lit, 0);
        EXPECT_EQ(wrong, 0) << "pixels that differ from the text at (" << c.left << ", " << c.top << ")";
        EXPECT_EQ(shown_palette[0].r + shown_palette[0].g + shown_palette[0].b, 0) << "on black";
    }
    runtime_testing.exit_text_wait_hook = nullptr;
    exit_code = 0;
    exit_text[0] = '\0';
    destroy_bitmap(expected);
    destroy_bitmap(shown);
    shown = nullptr;
}

}  // namespace
