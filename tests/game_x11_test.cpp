// The real program in a window of a virtual X server, played as a person
// would: keys go to its window through xdotool, screenshots are looked at.
//
// The screenshots stay in <build>/screenshots/ (title.png, start.png,
// play.png, game_over.png); run this test again to regenerate them. Their
// pixels are compared with the same pictures drawn here, headless, from the
// game's own font and graphics.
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

#include "graphics_fixture.h"
#include "support/child_process.h"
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

    // The screenshot's pixels as RGB bytes, with its size.
    struct SHOT {
        int w = 0, h = 0;
        std::vector<uint8_t> rgb;
    };
    SHOT read_shot(const std::string& name) {
        SHOT s;
        std::string file = shots + "/" + name;
        std::string size = shell("identify -format '%w %h' " + file + " 2>/dev/null");
        if (std::sscanf(size.c_str(), "%d %d", &s.w, &s.h) != 2) return s;
        shell("convert " + file + " -depth 8 rgb:" + file + ".rgb 2>/dev/null");
        std::ifstream in(file + ".rgb", std::ios::binary);
        s.rgb.assign(std::istreambuf_iterator<char>(in), std::istreambuf_iterator<char>());
        fs::remove(file + ".rgb");
        if (s.rgb.size() != size_t(s.w) * s.h * 3) s.w = s.h = 0;
        return s;
    }

    // Share of the opaque pixels of an 8-bit picture of the game screen
    // (drawn here with the game's own content) that show the same colour in
    // the screenshot, which may be the 640 x 480 screen scaled up.
    double share_matching(const SHOT& shot, BITMAP* expected) {
        if (shot.w < 640 || shot.h < 480) return 0;
        int sx = shot.w / 640, sy = shot.h / 480, ink = 0, same = 0;
        for (int y = 0; y < 480; ++y)
            for (int x = 0; x < 640; ++x) {
                int index = getpixel(expected, x, y);
                if (index == 0) continue;
                ++ink;
                const uint8_t* px = &shot.rgb[(size_t(y * sy + sy / 2) * shot.w + size_t(x * sx + sx / 2)) * 3];
                const CPALETTE_ENTRY& c = game_palette[index];
                int want[3] = {c.r * 255 / 63, c.g * 255 / 63, c.b * 255 / 63};
                bool near = true;
                for (int k = 0; k < 3; ++k) near = near && std::abs(px[k] - want[k]) <= 8;
                same += near;
            }
        return ink ? double(same) / ink : 0;
    }

    // The game's font and graphics loaded here, headless, to draw what the
    // screenshots must show.
    BITMAP* blank_screen() {
        start_headless_runtime_for_tests();
        if (load_fnt((game_dir + "/fnt/kelbix.fnt").c_str()) != 1) return nullptr;
        if (load_fpg((game_dir + "/fpg/kelbix.fpg").c_str()) != 1) return nullptr;
        BITMAP* b = create_bitmap_ex(8, 640, 480);
        clear_to_color(b, 0);
        return b;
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
    screenshot("start.png");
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

    // What the screenshots show, drawn here with the game's content: the
    // title's record (5) under "Record", the player at its start (320, 364),
    // and "Fin del juego" over the final score at the top left.
    BITMAP* expected = blank_screen();
    ASSERT_NE(expected, nullptr);
    int32_t five = 5;
    draw_text(expected, 1, 320, 80, 1, 0, -1, "Record", 1);
    draw_text(expected, 1, 320, 110, 1, 0, -1, &five, 0);
    EXPECT_GE(share_matching(read_shot("title.png"), expected), 0.98) << "the record on the title";

    clear_to_color(expected, 0);
    still* you = place(3, 320, 364);
    draw_process(you, expected, 0, 0, 0);
    EXPECT_GE(share_matching(read_shot("start.png"), expected), 0.9) << "the player at its start";

    clear_to_color(expected, 0);
    draw_text(expected, 1, 320, 197, 1, 0, -1, "Fin del juego", 1);
    draw_text(expected, 1, 100, 0, 2, 0, -1, &saved, 0);
    EXPECT_GE(share_matching(read_shot("game_over.png"), expected), 0.98) << "the game-over text and the score";
    destroy_bitmap(expected);

    key(window, "key Escape");
    EXPECT_EQ(wait_exit(game, 15s), 0) << "escape on the title ends the program with code 0";
}

// Taps quicker than a frame, press and release sent at once: an arrow at the
// start sets the player going (it then eats dots and scores), and escape
// ends each game. A missed escape leaves a game running, and the last escape
// would then end that game instead of the program.
TEST_F(GameInWindow, InstantTapsSteerAndEndEveryGame) {
    std::ofstream(game_dir + "/dat/kelbix.dat", std::ios::binary).write("\x05\x00\x00\x00", 4);
    ASSERT_FALSE(start_game().empty()) << "no game window";
    std::this_thread::sleep_for(2s);
    for (int round = 0; round < 3; ++round) {
        SCOPED_TRACE(round);
        key(window, "key space");
        std::this_thread::sleep_for(4s);  // the ready pause lasts 2.8 s
        key(window, "key --delay 0 Left");
        std::this_thread::sleep_for(1s);
        key(window, "key --delay 0 Escape");
        std::this_thread::sleep_for(3s);  // game over, then the title
        if (round == 0) {
            EXPECT_GT(saved_record(), 5) << "the tapped arrow moved the player";
        }
    }
    key(window, "key --delay 0 Escape");
    EXPECT_EQ(wait_exit(game, 15s), 0) << "every game ended, and escape on the title ends the program";
}

TEST_F(GameInWindow, TheCloseButtonQuits) {
    ASSERT_FALSE(start_game().empty()) << "no game window";
    std::this_thread::sleep_for(1500ms);
    ASSERT_TRUE(send_close_request(display.c_str(), std::stoul(window)));
    EXPECT_EQ(wait_exit(game, 15s), 0);
}

}  // namespace
