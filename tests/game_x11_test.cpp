// The real program in a window of a virtual X server, played as a person
// would: keys go to its window through xdotool, screenshots are looked at.
//
// The screenshots stay in <build>/screenshots/ (title.png, play.png,
// game_over.png); run this test again to regenerate them.
#include <gtest/gtest.h>
#include <signal.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <iterator>
#include <string>
#include <thread>
#include <vector>

#include "support/game_window.h"
#include "support/test_support.h"

namespace {

namespace fs = std::filesystem;
using namespace std::chrono_literals;

class GameInWindow : public ::testing::Test, protected GAME_IN_XVFB {
protected:
    std::string shots, window;

    void SetUp() override {
        if (!have_program("Xvfb") || !have_program("xdotool") || !have_program("import"))
            GTEST_SKIP() << "needs Xvfb, xdotool and ImageMagick";
        if (!fs::exists(fs::path(KELBIX_GAME_DIR) / "fpg/kelbix.fpg")) GTEST_SKIP() << "no game content built";
        ASSERT_TRUE(prepare(91, 140, "x11-game")) << "Xvfb did not start";
        fs::create_directories(game_dir + "/dat");
        std::ofstream(home + "/.asoundrc") << "pcm.!default { type null }\n";
        shots = std::string(KELBIX_BINARY_DIR) + "/screenshots";
        fs::create_directories(shots);
    }

    void TearDown() override { finish(); }

    std::string env_prefix() { return "DISPLAY=" + display + " "; }

    // Starts the game and returns its window id, or "" when none showed up.
    std::string start_game() {
        // The exit code is under test: the X libraries' own leaks must not change
        // it in a sanitizer build (the headless tests look for the game's leaks).
        game = spawn({game_dir + "/kelbix"},
                     {"DISPLAY=" + display, "HOME=" + home, std::string("PATH=") + getenv("PATH"),
                      "ASAN_OPTIONS=detect_leaks=0"},
                     game_dir, true);
        if (game <= 0) return "";
        window = shell(env_prefix() + "timeout 20 xdotool search --sync --onlyvisible --name kelbix 2>/dev/null | head -1");
        return window;
    }

    void key(const std::string& window, const std::string& what) {
        shell(env_prefix() + "xdotool " + what.substr(0, what.find(' ')) + " --window " + window +
              what.substr(what.find(' ')) + " 2>/dev/null");
    }

    // Number of distinct colours in a screenshot of the game's window.
    int screenshot(const std::string& name) {
        std::string file = shots + "/" + name;
        shell(env_prefix() + "import -window " + window + " " + file + " 2>/dev/null");
        return std::atoi(shell("convert " + file + " -format %k info: 2>/dev/null").c_str());
    }

    int32_t saved_record() {
        std::ifstream in(game_dir + "/dat/kelbix.dat", std::ios::binary);
        std::vector<uint8_t> b{std::istreambuf_iterator<char>(in), std::istreambuf_iterator<char>()};
        if (b.size() != 4) return -1;
        return static_cast<int32_t>(b[0] | b[1] << 8 | b[2] << 16 | static_cast<uint32_t>(b[3]) << 24);
    }
};

TEST_F(GameInWindow, PlayAGameBeatTheRecordAndQuit) {
    std::ofstream(game_dir + "/dat/kelbix.dat", std::ios::binary).write("\x05\x00\x00\x00", 4);
    ASSERT_FALSE(start_game().empty()) << "no game window";
    std::this_thread::sleep_for(2s);
    EXPECT_GT(screenshot("title.png"), 1) << "the title screen is one flat colour";

    key(window, "key space");
    std::this_thread::sleep_for(4s);  // the ready pause lasts 2.8 s
    // Down the corridors from the start, eating dots on the way.
    for (const char* arrow : {"Left", "Up", "Right", "Down"}) {
        key(window, std::string("keydown ") + arrow);
        std::this_thread::sleep_for(700ms);
        key(window, std::string("keyup ") + arrow);
    }
    EXPECT_GT(screenshot("play.png"), 1);

    // Play reads the key table once a frame, so escape is held for a few frames.
    key(window, "keydown Escape");
    std::this_thread::sleep_for(300ms);
    key(window, "keyup Escape");
    std::this_thread::sleep_for(400ms);
    screenshot("game_over.png");
    std::this_thread::sleep_for(3s);
    int32_t saved = saved_record();
    // Only a player that the arrow keys moved has eaten dots and scored.
    EXPECT_GT(saved, 5) << "the score of the game replaces the low record";
    EXPECT_EQ(saved % 10, 0);

    key(window, "key Escape");
    EXPECT_EQ(wait_exit(game, 15s), 0) << "escape on the title ends the program with code 0";
}

TEST_F(GameInWindow, TheCloseButtonQuits) {
    ASSERT_FALSE(start_game().empty()) << "no game window";
    std::this_thread::sleep_for(1500ms);
    ASSERT_TRUE(send_close_request(display.c_str(), std::stoul(window)));
    EXPECT_EQ(wait_exit(game, 15s), 0);
}

}  // namespace
