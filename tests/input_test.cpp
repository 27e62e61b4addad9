// Keyboard steps frame by frame, the exit key, the mouse record with its
// pointer hot spot and drawing, and the joystick table's bound.
#include <allegro.h>
#include <gtest/gtest.h>

#include <functional>
#include <string>
#include <vector>

#include "support/each_frame_root.h"
#include "support/test_support.h"

namespace {

class Input : public ::testing::Test {
protected:
    void SetUp() override { start_headless_runtime_for_tests(); }
    void TearDown() override { use_control_point = 1; }
};

int key_value(int scancode, char c) { return scancode << 8 | c; }

}  // namespace

TEST_F(Input, BufferedKeysReachBodiesOneFrameLateOneAtATime) {
    std::vector<int> seen;
    new each_frame_root([&] { seen.push_back(last_scancode); });
    begin_frames();
    queue_key(key_value(KEY_A, 'a'));
    step_frames(3);
    queue_key(key_value(KEY_B, 'b'));
    queue_key(key_value(KEY_C, 'c'));  // typed within the same frame
    step_frames(4);
    EXPECT_EQ(seen, (std::vector<int>{0, KEY_A, 0, 0, KEY_B, KEY_C, 0}));
    EXPECT_EQ(last_key, 0);

    queue_key(key_value(KEY_ESC, 27));
    read_buffered_key();
    EXPECT_EQ(last_key, 27 | (59 << 8));
    EXPECT_EQ(last_scancode, 59);
}

TEST_F(Input, ExitKeyEndsTheLoopOnlyWhileEnabled) {
    int steps = 0;
    bool saw_escape = false;
    new each_frame_root([&] {
        ++steps;
        saw_escape = key[KEY_ESC] != 0;
    });
    begin_frames();
    key[KEY_ESC] = 1;
    EXPECT_EQ(run_frame(false), FRAME_END);
    EXPECT_EQ(steps, 0);  // the processes do not run in that frame

    disable_exit_key();
    EXPECT_EQ(run_frame(false), FRAME_CONTINUE);
    EXPECT_TRUE(saw_escape);  // an ordinary key for the game

    for (int ignored : {-1, int(KEY_MAX), int(KEY_MAX) + 1000}) {
        SCOPED_TRACE("code " + std::to_string(ignored));
        set_exit_key(ignored);
        EXPECT_EQ(exit_key_enabled, 0);
        EXPECT_EQ(exit_key, KEY_ESC);
        EXPECT_FALSE(exit_key_held());
    }
    key[KEY_ESC] = 0;
    set_exit_key(KEY_F1);
    EXPECT_EQ(run_frame(false), FRAME_CONTINUE);
    key[KEY_F1] = 1;
    EXPECT_EQ(run_frame(false), FRAME_END);
    key[KEY_F1] = 0;
}

TEST_F(Input, PointerHotSpotFollowsFlagsSizeAndAngle) {
    // A 16 x 16 pointer whose control point 0 is (4, 6), at (50, 40).
    struct CASE {
        const char* what;
        int flags, angle, size;
        uint8_t control_point;
        int hot_x, hot_y;
    } cases[] = {
        {"plain", 0, 0, 100, 1, -4, -6},
        {"control points off", 0, 0, 100, 0, 0, 0},
        {"mirrored", 1, 0, 100, 1, -12, -6},
        {"flipped: mirrored and half a turn", 2, 0, 100, 1, 12, 6},
        {"both: half a turn", 3, 0, 100, 1, 4, 6},
        {"double size", 0, 0, 200, 1, -8, -12},
        {"minus a full turn: no rotation", 0, -360000, 100, 1, -4, -6},
        {"quarter turn", 0, 90000, 100, 1, 6, -4},
        {"quarter turn, flipped: 270 degrees", 2, 90000, 100, 1, -6, 12},
    };
    int pointer = create_map(16, 16, 4, 6, 1);
    for (const CASE& c : cases) {
        SCOPED_TRACE(c.what);
        mouse = CMOUSE{};
        mouse.graph = pointer;
        mouse.flags = c.flags;
        mouse.angle = c.angle;
        mouse.size = c.size;
        use_control_point = c.control_point;
        mouse_x = 50;
        mouse_y = 40;
        update_mouse();
        EXPECT_EQ(mouse.x, 50);
        EXPECT_EQ(mouse.y, 40);
        EXPECT_EQ(mouse.hot_x, c.hot_x);
        EXPECT_EQ(mouse.hot_y, c.hot_y);
    }

    // Without a pointer graphic the hot spot keeps its last value.
    mouse.graph = 0;
    mouse.hot_x = 7;
    mouse_b = 5;
    update_mouse();
    EXPECT_EQ(mouse.hot_x, 7);
    EXPECT_EQ(mouse.left, 1);
    EXPECT_EQ(mouse.right, 0);
    EXPECT_EQ(mouse.middle, 4);
}

TEST_F(Input, PointerIsDrawnMirroredAndClipped) {
    // Left half colour 30, right half 31, drawn with its top-left corner at
    // the mouse position.
    use_control_point = 0;
    int pointer = create_map(4, 4, 0, 0, 30);
    for (int y = 0; y < 4; ++y)
        for (int x = 2; x < 4; ++x) graphic_put_pixel(0, pointer, x, y, 31);
    define_region(1, 0, 0, 12, 12);
    struct CASE {
        const char* what;
        int flags, region;
        int left, right, beyond_clip;  // colours at (10, 10), (13, 10), (13, 13)
    } cases[] = {
        {"plain", 0, 0, 30, 31, 31},
        {"mirrored", 1, 0, 31, 30, 30},
        {"flipped", 2, 0, 30, 31, 31},
        {"both", 3, 0, 31, 30, 30},
        {"clipped to region 1", 0, 1, 30, 0, 0},
        {"region outside 0..32: whole target", 0, 40, 30, 31, 31},
    };
    BITMAP* target = create_bitmap_ex(8, 64, 64);
    for (const CASE& c : cases) {
        SCOPED_TRACE(c.what);
        clear_bitmap(target);
        mouse = CMOUSE{};
        mouse.graph = pointer;
        mouse.flags = c.flags;
        mouse.region = c.region;
        mouse_x = 10;
        mouse_y = 10;
        update_mouse();
        draw_mouse_pointer(mouse, target);
        EXPECT_EQ(getpixel(target, 10, 10), c.left);
        EXPECT_EQ(getpixel(target, 13, 10), c.right);
        EXPECT_EQ(getpixel(target, 13, 13), c.beyond_clip);
    }
    // No graphic: nothing is drawn.
    clear_bitmap(target);
    mouse.graph = 5;
    draw_mouse_pointer(mouse, target);
    EXPECT_EQ(getpixel(target, 10, 10), 0);
    destroy_bitmap(target);
}

TEST_F(Input, JoysticksBeyondFourAreIgnored) {
    // The library reports six joysticks; the table has room for four.
    num_joysticks = 6;
    for (int i = 0; i < 6; ++i) {
        joy[i].num_sticks = 1;
        joy[i].num_buttons = 2;
        joy[i].stick[0].num_axis = 2;
        joy[i].stick[0].axis[0].d1 = i % 2;
        joy[i].stick[0].axis[0].d2 = 1 - i % 2;
        joy[i].stick[0].axis[1].d1 = 1;
        joy[i].stick[0].axis[1].d2 = 0;
    }
    joystick_ready = 1;
    update_joysticks();
    for (int i = 0; i < JOYSTICK_SLOTS; ++i) {
        SCOPED_TRACE("joystick " + std::to_string(i));
        EXPECT_EQ(joysticks[i].left, i % 2);
        EXPECT_EQ(joysticks[i].right, 1 - i % 2);
        EXPECT_EQ(joysticks[i].up, 1);
        EXPECT_EQ(joysticks[i].down, 0);
        EXPECT_EQ(joysticks[i].button_count, 0);  // no button array was made for them
    }
    free_joysticks();
    free_joysticks();
    joystick_ready = 0;
    num_joysticks = 0;
}

namespace {

// An axis as the library's Linux driver fills it: pos -128..128, pushed
// (d1 left or up, d2 right or down) past about a quarter of the range.
void set_axis(JOYSTICK_AXIS_INFO& a, int pos) {
    a.pos = pos;
    a.d1 = pos < -32;
    a.d2 = pos > 32;
}

// Axes paired into sticks in the kernel's order. A pad with X, Y, LT, RX, RY,
// RT and a cross gives sticks (X, Y), (LT, RX), (RY, RT), (cross x, cross y).
void fill_record(JOYSTICK_INFO& j, const std::vector<int>& axes) {
    j = JOYSTICK_INFO{};
    j.flags = JOYFLAG_DIGITAL | JOYFLAG_ANALOGUE | JOYFLAG_SIGNED;
    j.num_sticks = int(axes.size() + 1) / 2;
    for (size_t i = 0; i < axes.size(); ++i) {
        JOYSTICK_STICK_INFO& s = j.stick[i / 2];
        s.num_axis = int(i % 2) + 1;
        set_axis(s.axis[i % 2], axes[i]);
    }
}

// Left, right, up, down: "L.U." holds left and up.
std::string flags(uint8_t l, uint8_t r, uint8_t u, uint8_t d) {
    return std::string{l ? 'L' : '.', r ? 'R' : '.', u ? 'U' : '.', d ? 'D' : '.'};
}

}  // namespace

// Triggers at rest read -128, fully pulled 128.
TEST_F(Input, TheCrossIsTheLastStickOfTheDriversRecord) {
    struct ROW {
        const char* what;
        std::vector<int> axes;
        int stick_x, stick_y;
        const char* stick_flags;  // joysticks[0]: the first stick
        const char* cross;        // joystick_axes[0]
    } rows[] = {
        {"common pad at rest", {0, 0, -128, 0, 0, -128, 0, 0}, 0, 0, "....", "...."},
        {"common pad, cross left", {0, 0, -128, 0, 0, -128, -128, 0}, 0, 0, "....", "L..."},
        {"common pad, cross right", {0, 0, -128, 0, 0, -128, 128, 0}, 0, 0, "....", ".R.."},
        {"common pad, cross up", {0, 0, -128, 0, 0, -128, 0, -128}, 0, 0, "....", "..U."},
        {"common pad, cross down and right", {0, 0, -128, 0, 0, -128, 128, 128}, 0, 0, "....", ".R.D"},
        {"common pad, stick right and up", {100, -60, -128, 0, 0, -128, 0, 0}, 100, -60, ".RU.", "...."},
        {"common pad, triggers pulled, right stick left and up", {0, 0, 128, -128, -128, 128, 0, 0}, 0, 0, "....",
         "...."},
        {"stick and cross only, cross left", {20, -20, -128, 0}, 20, -20, "....", "L..."},
        {"plain two-axis pad, left", {-128, 0}, -128, 0, "L...", "...."},
        {"an odd axis last: no cross", {0, 0, -128, 0, 128}, 0, 0, "....", "...."},
    };
    num_joysticks = 1;
    joystick_ready = 1;
    for (const ROW& r : rows) {
        SCOPED_TRACE(r.what);
        fill_record(joy[0], r.axes);
        update_joysticks();
        ASSERT_EQ(joystick_count, 1);
        const CJOYSTICK& j = joysticks[0];
        const CJOYSTICK_AXES& a = joystick_axes[0];
        EXPECT_EQ(a.stick_x, r.stick_x);
        EXPECT_EQ(a.stick_y, r.stick_y);
        EXPECT_EQ(flags(j.left, j.right, j.up, j.down), r.stick_flags);
        EXPECT_EQ(flags(a.pad_left, a.pad_right, a.pad_up, a.pad_down), r.cross);
    }
    free_joysticks();
    joystick_ready = 0;
    num_joysticks = 0;
    joy[0] = JOYSTICK_INFO{};
}
