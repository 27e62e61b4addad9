// The real program on a 1920 x 1080 virtual X server of the test's own, used
// as a player would with xdotool: the window's size by default and with
// KELBIX_SCALE=1, F11 to full screen and back, and another window taking the
// focus during play, which pauses the game. First on a bare server (where
// full screen is a window of the desktop's size), then beside a real window
// manager (openbox), which gives the full screen, the frame and the focus.
#include <gtest/gtest.h>
#include <signal.h>
#include <sys/wait.h>
#include <unistd.h>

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
    pid_t game = -1, other = -1, manager = -1;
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
        for (pid_t* p : {&game, &other, &manager})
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
        // A start under the sanitizers on a loaded machine may be slow; a
        // start that never shows its window says what became of the game.
        window = x("timeout 60 xdotool search --sync --onlyvisible --name Kelbix | head -1");
        if (window.empty()) {
            int code = wait_exit(game, 0s);
            ADD_FAILURE() << (code < 0 ? "the game still runs" : "the game ended with " + std::to_string(code))
                          << "; its windows: " << x("xwininfo -root -tree | grep -i kelbix");
        }
        return !window.empty();
    }

    // Starts openbox and waits until it manages the screen.
    bool start_manager() {
        if (!have_program("openbox")) return false;
        manager = spawn({"/usr/bin/env", "openbox"}, {"DISPLAY=" + xvfb.display, "HOME=" + home,
                                                      std::string("PATH=") + getenv("PATH")},
                        "", true);
        for (int i = 0; i < 100; i++) {
            if (x("xprop -root _NET_SUPPORTING_WM_CHECK").find("window id") != std::string::npos) return true;
            std::this_thread::sleep_for(100ms);
        }
        return false;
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
    // Moved away from the origin, where full screen must cover the screen.
    x("xdotool windowmove --sync " + window + " 200 100");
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
    EXPECT_EQ(x("xdotool getwindowgeometry " + window + " | grep Position"), "  Position: 200,100 (screen: 0)")
        << "back where it was";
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

// ---------------------------------------------------------------------------
// Beside a window manager

class ManagedDesktopGame : public DesktopGame {
protected:
    void SetUp() override {
        DesktopGame::SetUp();
        if (IsSkipped() || HasFatalFailure()) return;
        if (!have_program("openbox") || !have_program("xwininfo") || !have_program("xprop"))
            GTEST_SKIP() << "needs openbox, xwininfo and xprop";
        ASSERT_TRUE(start_manager()) << "openbox did not start";
    }

    // "WxH+X+Y" of the inside of the game's window on the screen.
    std::string geometry() {
        return x("xwininfo -id " + window +
                 " | awk '/Absolute upper-left X/{x=$4} /Absolute upper-left Y/{y=$4} /Width:/{w=$2} "
                 "/Height:/{h=$2} END{print w \"x\" h \"+\" x \"+\" y}'");
    }
    bool full_screen_state() {
        return x("xprop -id " + window + " _NET_WM_STATE").find("_NET_WM_STATE_FULLSCREEN") != std::string::npos;
    }
    bool moving() {
        std::string before = window_picture();
        std::this_thread::sleep_for(400ms);
        return window_picture() != before;
    }
    // A game that goes on moves within the longest still stretch of play:
    // after a death the picture rests for the ready pause (under 3 s) before the
    // next life, which a single look can fall into.
    bool goes_on() {
        for (int look = 0; look < 15; look++)
            if (moving()) return true;
        return false;
    }
    // A key as the player types it: to whichever window has the focus.
    void typed(const std::string& which) { x("xdotool key " + which); }

    // The number of lit pixels inside and outside the K = 2 picture's place
    // on the 1920 x 1080 screen.
    void lit_pixels(int& inside, int& outside) {
        int w = 0, h = 0;
        std::vector<unsigned char> rgb = screen_pixels(w, h);
        inside = outside = 0;
        ASSERT_EQ(w, 1920);
        for (int yy = 0; yy < h; yy += 4)
            for (int xx = 0; xx < w; xx += 4) {
                const unsigned char* p = &rgb[(size_t(yy) * size_t(w) + size_t(xx)) * 3];
                bool in = xx >= 320 && xx < 1600 && yy >= 60 && yy < 1020;
                (in ? inside : outside) += p[0] + p[1] + p[2] != 0;
            }
    }
};

TEST_F(ManagedDesktopGame, TheWindowSaysWhoItIs) {
    ASSERT_TRUE(start_game()) << "no game window";
    std::this_thread::sleep_for(2s);
    EXPECT_EQ(x("xprop -id " + window + " WM_CLASS"), "WM_CLASS(STRING) = \"kelbix\", \"Kelbix\"");
    EXPECT_EQ(x("xprop -id " + window + " WM_NAME"), "WM_NAME(STRING) = \"Kelbix\"");
    EXPECT_EQ(x("xprop -id " + window + " _NET_WM_PID"), "_NET_WM_PID(CARDINAL) = " + std::to_string(game));
    char host[256] = {};
    ASSERT_EQ(gethostname(host, sizeof host - 1), 0);
    EXPECT_EQ(x("xprop -id " + window + " WM_CLIENT_MACHINE"),
              std::string("WM_CLIENT_MACHINE(STRING) = \"") + host + "\"")
        << "the process id means something only with the machine beside it";
    EXPECT_NE(x("wmctrl -l -x").find("kelbix.Kelbix"), std::string::npos) << "the manager sees the class";

    // The icon: each of the desktop icons' sizes, pixel for pixel (colours
    // within the 6-bit palette's rounding).
    std::string listed = x("xprop -id " + window + " -len 1000000 -notype 32c _NET_WM_ICON");
    std::vector<long> icon;
    for (size_t at = listed.find('='); at != std::string::npos; at = listed.find(',', at + 1))
        icon.push_back(std::strtol(listed.c_str() + at + 1, nullptr, 10));
    size_t at = 0;
    for (int size : {48, 64, 128, 256}) {
        SCOPED_TRACE(size);
        ASSERT_LT(at + 2, icon.size());
        ASSERT_EQ(icon[at], size);
        ASSERT_EQ(icon[at + 1], size);
        at += 2;
        std::string png = std::string(KELBIX_BINARY_DIR) + "/icons/" + std::to_string(size) + "/org.kelbix.Kelbix.png";
        std::string raw = game_dir + "/icon.rgba";
        x("convert " + png + " -depth 8 rgba:" + raw);
        std::ifstream in(raw, std::ios::binary);
        std::vector<unsigned char> rgba(size_t(size) * size_t(size) * 4);
        in.read(reinterpret_cast<char*>(rgba.data()), std::streamsize(rgba.size()));
        ASSERT_TRUE(in) << "cannot read " << png;
        ASSERT_LE(at + size_t(size) * size_t(size), icon.size());
        int wrong = 0;
        for (size_t i = 0; i < size_t(size) * size_t(size); ++i) {
            unsigned long argb = static_cast<unsigned long>(icon[at + i]);
            const unsigned char* p = &rgba[i * 4];
            bool same = ((argb >> 24) & 255) == p[3];
            for (int c = 0; c < 3 && same && p[3]; ++c)
                same = std::abs(int((argb >> (16 - 8 * c)) & 255) - int(p[c])) <= 4;
            wrong += !same;
        }
        EXPECT_EQ(wrong, 0);
        at += size_t(size) * size_t(size);
    }
    EXPECT_EQ(at, icon.size()) << "nothing after the four sizes";
    quit();
}

TEST_F(ManagedDesktopGame, SwitchesAreTrueFullScreenKeepPlayingAndPutTheWindowBack) {
    ASSERT_TRUE(start_game()) << "no game window";
    std::this_thread::sleep_for(2s);
    x("xdotool windowmove --sync " + window + " 100 150");
    std::this_thread::sleep_for(500ms);
    std::string placed = geometry();
    EXPECT_EQ(placed.substr(0, 8), "1280x960");
    EXPECT_NE(placed, "1280x960+0+0") << "framed by the manager";
    typed("space");
    std::this_thread::sleep_for(4500ms);  // the ready pause
    ASSERT_TRUE(moving()) << "the game runs";

    for (const char* keys : {"F11", "alt+Return"}) {
        SCOPED_TRACE(keys);
        typed(keys);
        std::this_thread::sleep_for(1500ms);
        EXPECT_TRUE(full_screen_state()) << "the manager's own full screen";
        EXPECT_EQ(geometry(), "1920x1080+0+0") << "no frame, the whole screen";
        int inside = 0, outside = 0;
        lit_pixels(inside, outside);
        EXPECT_EQ(outside, 0) << "black around the picture";
        EXPECT_GT(inside, 1000) << "the maze in the middle";
        EXPECT_TRUE(goes_on()) << "the game goes on in full screen";

        typed(keys);
        std::this_thread::sleep_for(1500ms);
        EXPECT_FALSE(full_screen_state());
        EXPECT_EQ(geometry(), placed) << "the window is back where it was";
        EXPECT_TRUE(goes_on()) << "the game goes on in the window";
    }

    // A loss of focus the player causes still pauses: minimising.
    x("xdotool windowminimize --sync " + window);
    std::this_thread::sleep_for(800ms);
    x("xdotool windowactivate --sync " + window);
    std::this_thread::sleep_for(800ms);
    EXPECT_FALSE(moving()) << "minimising paused the game";
    typed("p");
    std::this_thread::sleep_for(300ms);
    EXPECT_TRUE(goes_on()) << "P resumes";
    quit();
}

TEST_F(ManagedDesktopGame, QuickSwitchesLoseNoKey) {
    ASSERT_TRUE(start_game()) << "no game window";
    std::this_thread::sleep_for(2s);
    // Nine presses 0.2 s apart, each reaching the window that has the focus.
    for (int i = 0; i < 9; i++) {
        typed("F11");
        std::this_thread::sleep_for(200ms);
    }
    std::this_thread::sleep_for(2s);
    EXPECT_TRUE(full_screen_state()) << "an odd number of switches ends in full screen";
    EXPECT_EQ(geometry(), "1920x1080+0+0");
    typed("F11");
    std::this_thread::sleep_for(1500ms);
    EXPECT_FALSE(full_screen_state());
    typed("space");
    std::this_thread::sleep_for(4500ms);
    EXPECT_TRUE(moving()) << "the key after the switches started a game";
    quit();
}

}  // namespace
