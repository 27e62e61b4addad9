// The real program on a 1920 x 1080 virtual X server of the test's own, used
// as a player would with xdotool: the window's size by default and with
// KELBIX_SCALE=1, F11 to full screen and back, and another window taking the
// focus during play, which pauses the game.
#include <gtest/gtest.h>
#include <signal.h>
#include <sys/wait.h>

#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <string>
#include <thread>
#include <vector>

#include "support/child_process.h"
#include "support/test_support.h"

namespace {

namespace fs = std::filesystem;
using namespace std::chrono_literals;

std::string shell(const std::string& command) {
    std::string out;
    FILE* pipe = popen(command.c_str(), "r");
    if (!pipe) return out;
    char buffer[512];
    while (fgets(buffer, sizeof buffer, pipe)) out += buffer;
    pclose(pipe);
    while (!out.empty() && (out.back() == '\n' || out.back() == '\r')) out.pop_back();
    return out;
}

class DesktopGame : public ::testing::Test {
protected:
    PRIVATE_XVFB xvfb;
    pid_t game = -1, other = -1;
    std::string game_dir, home, window;

    void SetUp() override {
        if (!have_program("Xvfb") || !have_program("xdotool") || !have_program("import") || !have_program("xev"))
            GTEST_SKIP() << "needs Xvfb, xdotool, ImageMagick and xev";
        if (!fs::exists(fs::path(KELBIX_GAME_DIR) / "fpg/kelbix.fpg")) GTEST_SKIP() << "no game content built";
        xvfb.start(241, 280, "1920x1080x24");
        ASSERT_FALSE(xvfb.display.empty()) << "Xvfb did not start";
        game_dir = make_temp_dir("x11-desktop");
        fs::copy(KELBIX_GAME_DIR, game_dir, fs::copy_options::recursive | fs::copy_options::overwrite_existing);
        fs::create_directories(game_dir + "/dat");
        home = make_temp_dir("x11-desktop-home");
        std::ofstream(home + "/.asoundrc") << "pcm.!default { type null }\n";
    }

    void TearDown() override {
        for (pid_t* p : {&game, &other})
            if (*p > 0 && wait_exit(*p, 0s) < 0) {
                kill(*p, SIGKILL);
                waitpid(*p, nullptr, 0);
            }
        xvfb.stop();
        std::error_code ignored;
        if (!game_dir.empty()) fs::remove_all(game_dir, ignored);
        if (!home.empty()) fs::remove_all(home, ignored);
    }

    std::string x(const std::string& command) { return shell("DISPLAY=" + xvfb.display + " " + command + " 2>/dev/null"); }

    bool start_game(const std::string& setting = "") {
        std::vector<std::string> env{"DISPLAY=" + xvfb.display, "HOME=" + home,
                                     std::string("PATH=") + getenv("PATH"), "ASAN_OPTIONS=detect_leaks=0"};
        if (!setting.empty()) env.push_back(setting);
        game = spawn({game_dir + "/kelbix"}, env, game_dir, true);
        if (game <= 0) return false;
        window = x("timeout 20 xdotool search --sync --onlyvisible --name Kelbix | head -1");
        return !window.empty();
    }

    // Width x height of the game's window, e.g. "1280x960".
    std::string size() {
        std::string line = x("xdotool getwindowgeometry " + window + " | grep Geometry");
        return line.substr(line.find(':') + 2);
    }

    void key(const std::string& which) { x("xdotool key --window " + window + " " + which); }

    // The screen as RGB bytes.
    std::vector<unsigned char> screen_pixels(int& w, int& h) {
        std::string file = game_dir + "/screen.ppm";
        x("import -window root -depth 8 " + file);
        std::ifstream in(file, std::ios::binary);
        std::string magic;
        int max = 0;
        w = h = 0;
        in >> magic >> w >> h >> max;
        in.get();
        std::vector<unsigned char> rgb(size_t(w) * size_t(h) * 3);
        in.read(reinterpret_cast<char*>(rgb.data()), std::streamsize(rgb.size()));
        return in ? rgb : std::vector<unsigned char>{};
    }

    // A picture of the window as text, to compare two moments.
    std::string window_picture() { return x("import -window " + window + " -depth 8 rgb:- | md5sum"); }

    // Escape, held for a few frames as play reads it, until the program ends:
    // from play it first goes through the game-over screen.
    void quit() {
        int code = -1;
        for (int i = 0; i < 15 && code < 0; i++) {
            x("xdotool keydown --window " + window + " Escape");
            std::this_thread::sleep_for(300ms);
            x("xdotool keyup --window " + window + " Escape");
            code = wait_exit(game, 1s);
        }
        EXPECT_EQ(code, 0);
        game = -1;
    }
};

TEST_F(DesktopGame, TheWindowFitsTheDesktopAndScaleOneIsTodaysWindow) {
    ASSERT_TRUE(start_game()) << "no game window";
    std::this_thread::sleep_for(1s);
    EXPECT_EQ(size(), "1280x960");
    quit();
    ASSERT_TRUE(start_game("KELBIX_SCALE=1")) << "no game window";
    std::this_thread::sleep_for(1s);
    EXPECT_EQ(size(), "640x480");
    quit();
}

TEST_F(DesktopGame, F11SwitchesToFullScreenCentredAndBack) {
    ASSERT_TRUE(start_game()) << "no game window";
    std::this_thread::sleep_for(2s);
    key("F11");
    std::this_thread::sleep_for(1500ms);
    EXPECT_EQ(size(), "1920x1080");
    EXPECT_EQ(x("xdotool getwindowgeometry " + window + " | grep Position"), "  Position: 0,0 (screen: 0)");
    int w = 0, h = 0;
    std::vector<unsigned char> rgb = screen_pixels(w, h);
    ASSERT_EQ(w, 1920);
    // K = 2 on 1920 x 1080: the picture spans 320..1599 x 60..1019, black around it.
    int lit_outside = 0, lit_inside = 0;
    for (int yy = 0; yy < h; yy += 4)
        for (int xx = 0; xx < w; xx += 4) {
            const unsigned char* p = &rgb[(size_t(yy) * size_t(w) + size_t(xx)) * 3];
            bool lit = p[0] + p[1] + p[2] != 0;
            bool inside = xx >= 320 && xx < 1600 && yy >= 60 && yy < 1020;
            (inside ? lit_inside : lit_outside) += lit;
        }
    EXPECT_EQ(lit_outside, 0) << "the margins are black";
    EXPECT_GT(lit_inside, 1000) << "the title shows in the middle";

    key("F11");
    std::this_thread::sleep_for(1500ms);
    EXPECT_EQ(size(), "1280x960");
    key("alt+Return");
    std::this_thread::sleep_for(1500ms);
    EXPECT_EQ(size(), "1920x1080") << "Alt+Enter switches too";
    quit();
}

TEST_F(DesktopGame, AnotherWindowTakingTheFocusPausesTheGame) {
    ASSERT_TRUE(start_game()) << "no game window";
    std::this_thread::sleep_for(2s);
    key("space");
    std::this_thread::sleep_for(4s);  // the ready pause
    EXPECT_NE(window_picture(), (std::this_thread::sleep_for(300ms), window_picture())) << "the ghosts move";

    other = spawn({"/usr/bin/env", "xev", "-geometry", "200x200+1500+900", "-name", "other"},
                  {"DISPLAY=" + xvfb.display, std::string("PATH=") + getenv("PATH")}, "", true);
    std::string other_window = x("timeout 20 xdotool search --sync --onlyvisible --name other | head -1");
    ASSERT_FALSE(other_window.empty());
    x("xdotool windowfocus --sync " + other_window);
    std::this_thread::sleep_for(800ms);
    std::string paused = window_picture();
    std::this_thread::sleep_for(1s);
    EXPECT_EQ(window_picture(), paused) << "nothing moves once the focus has gone";

    x("xdotool windowfocus --sync " + window);
    std::this_thread::sleep_for(500ms);
    EXPECT_EQ(window_picture(), paused) << "the game waits for the player";
    key("p");
    std::this_thread::sleep_for(500ms);
    EXPECT_NE(window_picture(), paused) << "P resumes";
    quit();
}

}  // namespace
