// Real keyboard and mouse under an X server: keys sent to the game's window
// with xdotool reach the key table and the buffered key of the next frame.
#include <allegro.h>
#include <gtest/gtest.h>

#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <functional>
#include <string>
#include <thread>
#include <vector>

#include "support/child_process.h"
#include "support/each_frame_root.h"
#include "support/test_support.h"

namespace {

constexpr const char* WINDOW_TITLE = "kelbix input test";

void wait_ms(int ms) { std::this_thread::sleep_for(std::chrono::milliseconds(ms)); }

// Polls the keyboard until `held` says yes, for at most two seconds.
bool wait_for(const std::function<bool()>& held) {
    for (int i = 0; i < 200; ++i) {
        poll_keys();
        if (held()) return true;
        wait_ms(10);
    }
    return false;
}

bool started = false;
std::string window;

class RealInput : public ::testing::Test {
protected:
    static void SetUpTestSuite() {
        if (!std::getenv("DISPLAY") || started) return;
        started = start_runtime();
        if (!started) return;
        set_window_title(WINDOW_TITLE);
        if (!set_mode(8)) return;
        window = shell(std::string("timeout 10 xdotool search --sync --name '") + WINDOW_TITLE + "' 2>/dev/null");
        if (!window.empty()) std::system(("timeout 10 xdotool windowfocus --sync " + window + " 2>/dev/null").c_str());
        wait_ms(200);
    }
    void SetUp() override {
        if (!std::getenv("DISPLAY")) GTEST_SKIP() << "needs an X server (DISPLAY is not set)";
        ASSERT_TRUE(started) << "the library did not start on the display";
        ASSERT_TRUE(video_state.video_ready);
        ASSERT_FALSE(window.empty()) << "the window was not found with xdotool";
        ASSERT_TRUE(devices.keyboard_ready);
    }
};

}  // namespace

TEST_F(RealInput, HeldKeysReachTheKeyTable) {
    ASSERT_EQ(std::system("xdotool keydown Left"), 0);
    EXPECT_TRUE(wait_for([] { return key[KEY_LEFT] != 0; }));
    ASSERT_EQ(std::system("xdotool keyup Left"), 0);
    EXPECT_TRUE(wait_for([] { return key[KEY_LEFT] == 0; }));
}

// A press and release sent in one go, quicker than any frame: the key shows
// in the next sample only, also when a read of the key buffer (which polls
// the library) came between the tap and the sample.
TEST_F(RealInput, AnInstantTapIsHeldForExactlyOneSample) {
    struct Case {
        const char* name;
        int code;
        bool buffer_read_first;
    };
    for (const Case& c : {Case{"Up", KEY_UP, false}, Case{"Escape", KEY_ESC, true}}) {
        SCOPED_TRACE(c.name);
        clear_keybuf();
        poll_keys();
        ASSERT_EQ(key[c.code], 0);
        ASSERT_EQ(std::system((std::string("xdotool key --delay 0 ") + c.name).c_str()), 0);
        wait_ms(150);
        if (c.buffer_read_first) {
            read_buffered_key();
            EXPECT_EQ(last_scancode, c.code) << "the tap is still a typed key";
        }
        poll_keys();
        EXPECT_NE(key[c.code], 0) << "the tap shows in the first sample after it";
        poll_keys();
        EXPECT_EQ(key[c.code], 0) << "and only in that one";
    }
    // No typed key left over for the tests after this one.
    clear_keybuf();
    read_buffered_key();
}

TEST_F(RealInput, ATypedKeyIsSeenInTheFollowingFrame) {
    std::vector<int> seen;
    new each_frame_root([&] { seen.push_back(last_scancode); });
    disable_exit_key();
    begin_frames();
    clear_keybuf();
    ASSERT_EQ(std::system("xdotool key a"), 0);
    ASSERT_TRUE(wait_for([] { return keypressed() != 0; }));
    for (int i = 0; i < 3; ++i) run_frame(false);
    EXPECT_EQ(seen, (std::vector<int>{0, KEY_A, 0}));

    // Escape with the exit key switched off is an ordinary key.
    seen.clear();
    ASSERT_EQ(std::system("xdotool key Escape"), 0);
    ASSERT_TRUE(wait_for([] { return keypressed() != 0; }));
    EXPECT_EQ(run_frame(false), FRAME_CONTINUE);
    EXPECT_EQ(run_frame(false), FRAME_CONTINUE);
    EXPECT_EQ(seen, (std::vector<int>{0, KEY_ESC}));
}

TEST_F(RealInput, TheProgramMovesThePointer) {
    if (!devices.mouse_ready) GTEST_SKIP() << "no mouse driver on this display";
    mouse.x = 100;
    mouse.y = 50;
    update_mouse();
    EXPECT_EQ(mouse.x, 100);
    EXPECT_EQ(mouse.y, 50);
    EXPECT_EQ(mouse.device_x, mouse_x);
}
