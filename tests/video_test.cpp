// Video modes without a display: the mode table, repeated and changed modes,
// buffers released by a mode change, regions and presentation hooks.
#include <gtest/gtest.h>

#include "graphics_fixture.h"

namespace {

class Video : public ::testing::Test {
protected:
    void SetUp() override { start_headless_runtime_for_tests(); }
};

TEST_F(Video, ModesOutsideTheTableGive320x200) {
    // 11 lies past the table, whose index 10 (1024 x 768) is checked below; -1 is negative and 1
    // << 20 is far out. Each falls back to mode 0. reset_screen_state runs first so the previous
    // pass's fallback is not the mode in force, which would make set_mode return 0.
    for (int mode : {11, -1, 1 << 20}) {
        SCOPED_TRACE(mode);
        reset_screen_state();
        EXPECT_EQ(set_mode(mode), 1);
        EXPECT_EQ(get_video_mode(), 0);
        EXPECT_EQ(video_state.game_width, 320);
        EXPECT_EQ(video_state.game_height, 200);
        EXPECT_EQ(screen_buffers.back_buffer->w, 320);
    }
    int index = 10, w = 0, h = 0;
    mode_size(index, w, h);
    // Width and height are packed into one number, 10240768, so a single expectation checks both.
    EXPECT_EQ(w * 10000 + h, 1024 * 10000 + 768);
}

TEST_F(Video, TheModeInForceIsNotOpenedAgain) {
    BITMAP* back = screen_buffers.back_buffer;
    define_region(0, 10, 10, 20, 20);
    // Mode 8 is already in force here, so the call returns 0 and rebuilds nothing: the back buffer
    // pointer and region 0's x1 of 10 survive.
    EXPECT_EQ(set_mode(8), 0);
    EXPECT_EQ(screen_buffers.back_buffer, back);
    EXPECT_EQ(regions[0].x1, 10);
    EXPECT_EQ(video_state.video_ready, 1);

    // Any change reopens it: region 0 spans the game again.
    EXPECT_EQ(set_mode(9), 1);
    EXPECT_EQ(regions[0].x1, 0);
    EXPECT_EQ(regions[0].x2, 800);
    EXPECT_EQ(regions[0].y2, 600);
    // A new colour depth alone counts as a change, so mode 9 opens again. 0xF81F is full red and
    // full blue in 5-6-5, the 16-bit mask colour.
    set_colour_depth(16);
    EXPECT_EQ(set_mode(9), 1);
    EXPECT_EQ(get_colour_depth(), 16);
    EXPECT_EQ(bitmap_color_depth(screen_buffers.back_buffer), 16);
    EXPECT_EQ(video_state.mask_colour, 0xF81F);
    // getr16(1) is 8 only when red holds the low five bits, so get_bgr16 must agree with the
    // library's pixel layout.
    EXPECT_EQ(get_bgr16(), getr16(1) == 8);
}

TEST_F(Video, ColourDepthRequests) {
    struct CASE {
        int asked, kept;
    } cases[] = {{8, 8}, {15, 15}, {16, 16}, {24, 24}, {32, 32}, {12, 8}, {0, 8}, {-16, 8}};
    // Requests of 12, 0 and -16 all give 8.
    for (const CASE& c : cases) EXPECT_EQ(set_colour_depth(c.asked), c.kept) << c.asked;
}

TEST_F(Video, AModeChangeReleasesTheScreenSizeBuffers) {
    ASSERT_TRUE(ensure_background());
    background_put_pixel(5, 5, 9);
    put_graphic(1, 1, 4, 4, 7);
    still* p = place(1, 100, 100);
    p->flags = 4;
    ensure_effect_buffer(p);
    ASSERT_NE(screen_buffers.effect_buffer, nullptr);
    // Mode 7 is 640 x 400, so the screen-sized buffers are freed. The background built again is
    // fresh: the 9 written at 5,5 reads 0.
    set_mode(7);
    EXPECT_EQ(screen_buffers.background_buffer, nullptr);
    EXPECT_EQ(screen_buffers.effect_buffer, nullptr);
    ASSERT_TRUE(ensure_background());
    EXPECT_EQ(background_get_pixel(5, 5), 0u);
    EXPECT_EQ(screen_buffers.background_buffer->w, 640);
    EXPECT_EQ(screen_buffers.background_buffer->h, 400);
}

TEST_F(Video, RegionsAndTheirEdges) {
    CREGION before = regions[5];
    // Zero width, negative height, index 33 and index -1 are each ignored, so region 5 keeps its
    // old right edge.
    define_region(5, 10, 20, 0, 50);
    define_region(5, 10, 20, 50, -1);
    define_region(33, 10, 20, 50, 50);
    define_region(-1, 10, 20, 50, 50);
    EXPECT_EQ(regions[5].x2, before.x2);
    // Width and height are added to the corner: 10 + 30 = 40 and 20 + 40 = 60.
    define_region(5, 10, 20, 30, 40);
    EXPECT_EQ((std::vector<int>{regions[5].x1, regions[5].y1, regions[5].x2, regions[5].y2}),
              (std::vector<int>{10, 20, 40, 60}));

    still p;
    struct CASE {
        const char* name;
        int left, top, right, bottom;
        int out;
    } cases[] = {
        {"inside", 15, 25, 20, 30, 0},
        {"touching the right edge", 40, 25, 50, 30, 0},
        {"touching the left edge", 0, 25, 10, 30, 0},
        {"one past the right edge", 41, 25, 50, 30, 1},
        {"one above the top", 15, 0, 20, 19, 1},
        {"below the bottom", 15, 61, 20, 70, 1},
    };
    // A box is out only when it does not overlap, with the edges inclusive. A right edge at 40
    // touches x2 and stays in, a left edge of 41 is out, and a bottom of 19 misses y1 of 20.
    for (const CASE& c : cases) {
        p.prev_box_left = c.left;
        p.prev_box_top = c.top;
        p.prev_box_right = c.right;
        p.prev_box_bottom = c.bottom;
        EXPECT_EQ(out_of_region(&p, 5), c.out) << c.name;
    }
    EXPECT_EQ(out_of_region(&p, 33), 0);
    EXPECT_EQ(out_of_region(nullptr, 5), 0);
}

BITMAP* presented = nullptr;
void record_present(BITMAP* b) { presented = b; }

TEST_F(Video, PresentingWithoutAScreenDoesNothingButTheHookStillRuns) {
    // Without a screen, page flipping makes no flip page, yet the hook still receives the back
    // buffer. Clearing the hook afterwards keeps record_present out of later tests.
    screen_buffers.page_flipping = 1;
    present_frame();
    EXPECT_EQ(screen_buffers.flip_pages[0], nullptr);
    set_present_hook(record_present);
    present_frame();
    EXPECT_EQ(presented, screen_buffers.back_buffer);
    set_present_hook(nullptr);
}

}  // namespace
