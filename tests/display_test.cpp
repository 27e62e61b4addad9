// The desktop features of the runtime without a display: the scale chosen for
// a desktop, mouse positions on a scaled display, the full-screen keys,
// holding processes and timers, the sampled focus and a stand-in joystick,
// and the changed rows a scaled display shows again.
#include <allegro.h>
#include <gtest/gtest.h>

#include <vector>

#include "support/test_support.h"

namespace {

// Process that counts its own steps: each frame it runs adds one to steps, and wait is the frame
// percentage handed to frame(), so 100 steps every frame and 300 every third frame; main registers
// it as the main process instead of an ordinary one.
struct counter : CPROCESS {
    int steps = 0;
    int32_t wait;
    explicit counter(int32_t wait_percent, bool main = false) : wait(wait_percent) {
        if (main)
            register_main_process(this, "counter");
        else
            register_process(this, "counter");
    }
    PROCESS_BODY body() override {
        for (;;) {
            ++steps;
            co_await frame(wait);
        }
    }
    // Nothing to draw; the tests look only at step counts.
    void draw_hook(BITMAP*) override {}
};

// Runs the runtime without a display; frames are begun before any test runs one, and each test
// ends with the runtime reset for the next.
class Desktop : public ::testing::Test {
protected:
    void SetUp() override {
        start_headless_runtime_for_tests();
        begin_frames();
    }
    void TearDown() override { reset_runtime_for_tests(); }
};

// Each row is a desktop size and the expected scale for a 640 x 480 game. The edges show the room
// kept for bars: 1348 wide allows K = 2 but 1347 does not (1280 + 68), and 1067 high allows it but
// 1066 does not (960 + 107). 15360 x 8640 still gives 8, so 8 is the ceiling, and sizes of zero or
// below give 1.
TEST(DisplayScale, LargestScaleThatFitsWithRoomForTheDesktopsBars) {
    struct ROW {
        int w, h, k;
    } rows[] = {
        {1920, 1080, 2}, {3840, 2160, 4}, {2560, 1440, 2}, {2560, 1600, 3}, {1366, 768, 1}, {1024, 768, 1},
        {800, 600, 1},   {640, 480, 1},   {320, 200, 1},   {1348, 1080, 2}, {1347, 1080, 1}, {1920, 1067, 2},
        {1920, 1066, 1}, {7680, 4320, 8}, {15360, 8640, 8}, {0, 0, 1},      {-1920, 1080, 1},
    };
    for (const ROW& r : rows) {
        SCOPED_TRACE(std::to_string(r.w) + " x " + std::to_string(r.h));
        EXPECT_EQ(choose_display_scale(r.w, r.h, 640, 480), r.k);
    }
    EXPECT_EQ(choose_display_scale(1920, 1080, 0, 480), 1);
}

// Full screen keeps no room: K is the largest with K x 640 and K x 480 inside the desktop (1280 x
// 960 gives 2, 1279 x 960 gives 1, 1920 x 1440 gives 3), and a desktop smaller than the game still
// gets 1.
TEST(DisplayScale, FullScreenUsesTheWholeDesktop) {
    struct ROW {
        int w, h, k;
    } rows[] = {{1920, 1080, 2}, {1280, 960, 2}, {1279, 960, 1}, {1920, 1440, 3}, {3840, 2160, 4},
                {640, 480, 1},   {600, 400, 1},  {0, 1080, 1}};
    for (const ROW& r : rows) {
        SCOPED_TRACE(std::to_string(r.w) + " x " + std::to_string(r.h));
        EXPECT_EQ(fullscreen_scale(r.w, r.h, 640, 480), r.k);
    }
}

TEST_F(Desktop, TheScaleRequestTakesOnlyZeroToEight) {
    EXPECT_EQ(display_choice.scale_request, 1) << "unscaled unless a program asks";
    for (int k : {0, 3, 8}) {
        set_display_scale(k);
        EXPECT_EQ(display_choice.scale_request, k);
    }
    // Out-of-range values leave the last accepted request, 8, in place.
    for (int k : {-1, 9, 100}) {
        set_display_scale(k);
        EXPECT_EQ(display_choice.scale_request, 8) << k << " is ignored";
    }
    // Without a display a mode is never scaled and full screen is only a wish.
    reset_screen_state();
    set_display_scale(2);
    EXPECT_EQ(set_fullscreen(1), 0);
    EXPECT_EQ(display_choice.fullscreen_request, 1);
    // Mode 8 opens at 640 wide; the scale of 2 asked for above is not applied here.
    ASSERT_EQ(set_mode(8), 1);
    EXPECT_EQ(screen_buffers.back_buffer->w, 640);
    EXPECT_EQ(display.scaled, 0);
    EXPECT_EQ(display.scale, 1);
}

TEST_F(Desktop, MousePositionsAreInGamePixels) {
    int x = 333, y = 77;
    display_to_game(x, y);
    EXPECT_EQ(x, 333) << "unscaled displays leave positions alone";
    EXPECT_EQ(y, 77);
    // Full screen at K = 2 on 1920 x 1080: the picture starts at (320, 60).
    display.scaled = 1;
    display.scale = 2;
    display.origin_x = 320;
    display.origin_y = 60;
    // One pixel past 320 + 200: (521 - 320) / 2 gives 100, the extra pixel dropped by integer
    // division.
    x = 320 + 2 * 100 + 1;
    y = 60 + 2 * 50;
    display_to_game(x, y);
    EXPECT_EQ(x, 100);
    EXPECT_EQ(y, 50);
    // Back again: 320 + 2 x 100 = 520 and 60 + 2 x 50 = 160, the top-left display pixel of game
    // pixel (100, 50).
    game_to_display(x, y);
    EXPECT_EQ(x, 520);
    EXPECT_EQ(y, 160);
    // Puts back the display fields set by hand above.
    reset_screen_state();
}

TEST_F(Desktop, FullScreenKeysAreTakenOnlyWhenEnabled) {
    new counter(100, true);
    // readkey holds the scancode in its high byte and the character in the low byte. Enter counts
    // as the switch with Alt held, or with no character at all; plain Enter with character 13 does
    // not.
    struct ROW {
        const char* what;
        int readkey;
        bool alt, enabled, taken;
    } rows[] = {
        {"F11 while the keys are off", KEY_F11 << 8, false, false, false},
        {"F11", KEY_F11 << 8, false, true, true},
        {"Alt+Enter, Alt still down", KEY_ENTER << 8 | 13, true, true, true},
        {"Alt+Enter as buffered, without a character", KEY_ENTER << 8, false, true, true},
        {"Enter", KEY_ENTER << 8 | 13, false, true, false},
        {"p", KEY_P << 8 | 'p', false, true, false},
    };
    for (const ROW& r : rows) {
        SCOPED_TRACE(r.what);
        set_display_keys(r.enabled);
        // Cleared per row so each row's request comes from its own key alone.
        display_choice.fullscreen_request = 0;
        key[KEY_ALT] = r.alt;
        queue_key(r.readkey);
        ASSERT_EQ(run_frame(false), FRAME_CONTINUE);
        key[KEY_ALT] = 0;
        // A taken key leaves no scancode behind for the game to read.
        EXPECT_EQ(last_scancode, r.taken ? 0 : r.readkey >> 8);
        EXPECT_EQ(display_choice.fullscreen_request, r.taken ? 1 : 0);
    }
}

// The keeper is the one process left running while held, so it steps in all 4 + 7 frames.
TEST_F(Desktop, HeldProcessesStandStillAndGoOnExactly) {
    auto* keeper = new counter(100, true);
    auto* every = new counter(100);
    auto* slow = new counter(300);  // a step every third frame
    ASSERT_EQ(step_frames(4), FRAME_CONTINUE);
    int every_before = every->steps, slow_before = slow->steps, frame_debt = slow->frame_percent;
    hold_processes(keeper);
    ASSERT_EQ(step_frames(7), FRAME_CONTINUE);
    EXPECT_EQ(every->steps, every_before);
    EXPECT_EQ(slow->steps, slow_before);
    EXPECT_EQ(slow->frame_percent, frame_debt) << "a held wait is not counted down";
    EXPECT_EQ(keeper->steps, 4 + 7);
    release_processes();
    ASSERT_EQ(step_frames(6), FRAME_CONTINUE);
    EXPECT_EQ(every->steps, every_before + 6);
    // Six frames for a step every third frame give exactly two steps, since the frame debt stood
    // still while held.
    EXPECT_EQ(slow->steps, slow_before + 2);
}

TEST_F(Desktop, HeldTimersDoNotAdvance) {
    new counter(100, true);
    pending_ticks = 7;
    ASSERT_EQ(run_frame(false), FRAME_CONTINUE);
    // timers[3] gains the ticks pending when the frame runs: 7, then nothing while held, then 7 +
    // 2 = 9.
    EXPECT_EQ(timers[3], 7);
    hold_timers(1);
    pending_ticks = 9;
    ASSERT_EQ(run_frame(false), FRAME_CONTINUE);
    EXPECT_EQ(timers[3], 7);
    EXPECT_EQ(pending_ticks.load(), 0) << "the time held is dropped, not saved up";
    hold_timers(0);
    pending_ticks = 2;
    ASSERT_EQ(run_frame(false), FRAME_CONTINUE);
    EXPECT_EQ(timers[3], 9);
}

// The callbacks only record a change; the focus state and loss count move only when run_frame
// samples them.
TEST_F(Desktop, FocusIsSampledOncePerFrame) {
    new counter(100, true);
    ASSERT_EQ(run_frame(false), FRAME_CONTINUE);
    uint32_t losses = focus_out_count;
    EXPECT_EQ(focus.window_focused, 1);
    focus_out_callback();
    EXPECT_EQ(focus_out_count, losses) << "not before the frame samples it";
    ASSERT_EQ(run_frame(false), FRAME_CONTINUE);
    EXPECT_EQ(focus_out_count, losses + 1);
    EXPECT_EQ(focus.window_focused, 0);
    focus_in_callback();
    ASSERT_EQ(run_frame(false), FRAME_CONTINUE);
    EXPECT_EQ(focus_out_count, losses + 1);
    EXPECT_EQ(focus.window_focused, 1);
    focus_in_callback();
}

// Pairs of changed rows with different column ranges, one unchanged row
// between pairs, 1100 pairs: past the 1024 runs the last one must take all
// the rest. Showing only the runs must give the new frame exactly.
TEST_F(Desktop, ChangedRowsAreShownWhateverTheirColumnsAndCount) {
    // 1100 pairs of three rows each give 3300 rows and 2200 changed rows, more than the 1024 bands
    // that fit.
    constexpr int W = 300, PAIRS = 1100, H = PAIRS * 3, CAPACITY = 1024;
    BITMAP* shown = create_bitmap_ex(8, W, H);
    BITMAP* frame = create_bitmap_ex(8, W, H);
    BITMAP* result = create_bitmap_ex(8, W, H);
    ASSERT_TRUE(shown && frame && result);
    clear_to_color(shown, 1);
    clear_to_color(frame, 1);
    for (int i = 0; i < PAIRS; ++i) {
        // a and b vary with i so neighbouring pairs change different columns.
        int a = (i * 37) % 200, b = (i * 53 + 90) % 280;
        hline(frame, a, 3 * i, a + 5 + i % 7, 2 + i % 200);                    // narrow, left or right
        // The second row of a pair changes two separate spans, one at the left edge and one
        // further right, so its band must cover both.
        hline(frame, b % 20, 3 * i + 1, b % 20 + 3, 3);                        // at the left edge
        hline(frame, std::min(b, W - 9), 3 * i + 1, std::min(b, W - 9) + 8, 4);  // and further right
    }
    blit(shown, result, 0, 0, 0, 0, W, H);
    std::vector<BAND> bands(CAPACITY);
    // Returns the full capacity because the changed rows need more runs than fit, and it also
    // brings shown up to frame, as checked below.
    int count = find_changed_bands(shown, frame, false, bands.data(), CAPACITY);
    EXPECT_EQ(count, CAPACITY);
    for (int i = 0; i < count; ++i) {
        const BAND& b = bands[size_t(i)];
        // Band bounds are inclusive, hence the + 1 on width and height.
        blit(frame, result, b.x0, b.y0, b.x0, b.y0, b.x1 - b.x0 + 1, b.y1 - b.y0 + 1);
    }
    int wrong_shown = 0, wrong_result = 0;
    for (int y = 0; y < H; ++y)
        for (int x = 0; x < W; ++x) {
            wrong_shown += getpixel(shown, x, y) != getpixel(frame, x, y);
            wrong_result += getpixel(result, x, y) != getpixel(frame, x, y);
        }
    EXPECT_EQ(wrong_shown, 0) << "the kept copy is the new frame";
    EXPECT_EQ(wrong_result, 0) << "pixels the runs left out";
    EXPECT_EQ(find_changed_bands(shown, frame, false, bands.data(), CAPACITY), 0) << "nothing changed since";
    // With the whole-frame flag set, one band covers the bitmap even though nothing differs.
    EXPECT_EQ(find_changed_bands(shown, frame, true, bands.data(), CAPACITY), 1) << "all: one run";
    EXPECT_EQ(bands[0].x1, W - 1);
    EXPECT_EQ(bands[0].y1, H - 1);
    destroy_bitmap(shown);
    destroy_bitmap(frame);
    destroy_bitmap(result);
}

}  // namespace
