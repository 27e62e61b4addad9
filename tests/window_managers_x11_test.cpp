// The real program as players meet it, on virtual X servers of the test's
// own: under the window managers of common desktops (openbox, Xfce's xfwm4,
// icewm), switches to full screen and back during play never unmap the
// window, keep the game moving and a held key held, and put the window back;
// with two monitors side by side full screen covers exactly the monitor the
// window is on; a run cut off by a lost display or a kill keeps all but its
// last second; a start without the game's content says so in the window.
#include <gtest/gtest.h>
#include <signal.h>
#include <sys/wait.h>

#include <algorithm>
#include <chrono>
#include <cstdio>
#include <filesystem>
#include <fstream>
#include <iostream>
#include <iterator>
#include <string>
#include <thread>
#include <vector>

#include <allegro.h>

#include "runtime/replay_local.h"
#include "support/child_process.h"
#include "support/test_support.h"

namespace {

namespace fs = std::filesystem;
using namespace std::chrono_literals;
using CLOCK = std::chrono::steady_clock;

// A file that cannot be opened yields an empty string, because the failed stream's iterator is
// already at its end.
std::string slurp(const std::string& path) {
    std::ifstream in(path, std::ios::binary);
    return std::string(std::istreambuf_iterator<char>(in), {});
}

// A free display number in [first, last) for a nested server.
int free_display(int first, int last) {
    // A number is free when neither its lock file nor its socket exists. The function returns -1
    // when the range runs out, which the caller's ASSERT_GE stops on.
    for (int n = first; n < last; n++)
        if (!fs::exists("/tmp/.X" + std::to_string(n) + "-lock") && !fs::exists("/tmp/.X11-unix/X" + std::to_string(n)))
            return n;
    return -1;
}

struct SCREEN_BOX {
    int x, y, w, h;
};

// Each test owns its Xvfb, the game process and its helpers. display starts as the Xvfb's and is
// replaced when a nested server hosts the game.
class Desktop : public ::testing::Test {
protected:
    PRIVATE_XVFB xvfb;
    std::string display;  // where the game runs: the Xvfb, or a server nested in it
    std::string game_dir, home, work;
    pid_t game = -1;
    // TearDown stops these in reverse order, so a manager goes before the bus or nested server it
    // was started on.
    std::vector<pid_t> helpers;  // managers, buses, nested servers: stopped by id

    // The test skips unless every tool and the built content exist. The content is copied so the
    // game's writes, such as into dat, stay in a temporary folder. The .asoundrc in the private
    // HOME points the default sound device at a null device.
    void SetUp() override {
        for (const char* p : {"Xvfb", "xdotool", "import", "xwininfo", "xprop", "xev"})
            if (!have_program(p)) GTEST_SKIP() << "needs " << p;
        if (!fs::exists(fs::path(KELBIX_GAME_DIR) / "fpg/kelbix.fpg")) GTEST_SKIP() << "no game content built";
        game_dir = make_temp_dir("x11-managers");
        fs::copy(KELBIX_GAME_DIR, game_dir, fs::copy_options::recursive | fs::copy_options::overwrite_existing);
        fs::create_directories(game_dir + "/dat");
        home = make_temp_dir("x11-managers-home");
        work = make_temp_dir("x11-managers-work");
        std::ofstream(home + "/.asoundrc") << "pcm.!default { type null }\n";
    }

    void TearDown() override {
        // A zero wait that gives a negative value means the game is still running, so it is killed
        // and reaped.
        if (game > 0 && wait_exit(game, 0s) < 0) {
            kill(game, SIGKILL);
            waitpid(game, nullptr, 0);
        }
        // Each helper gets SIGTERM and two seconds, then SIGKILL and a reap.
        for (auto p = helpers.rbegin(); p != helpers.rend(); ++p) {
            kill(*p, SIGTERM);
            if (wait_exit(*p, 2s) < 0) {
                kill(*p, SIGKILL);
                waitpid(*p, nullptr, 0);
            }
        }
        xvfb.stop();
    }

    void start_xvfb(const char* size) {
        // The size gets a 24-bit depth appended, as in 1920x1080x24. An empty display afterwards
        // means the server did not start.
        xvfb.start(281, 320, std::string(size) + "x24");
        display = xvfb.display;
        ASSERT_FALSE(display.empty()) << "Xvfb did not start";
    }

    std::vector<std::string> env(std::vector<std::string> more = {}) {
        more.push_back("DISPLAY=" + display);
        more.push_back("HOME=" + home);
        more.push_back(std::string("PATH=") + getenv("PATH"));
        // With leak reports turned off, a sanitizer build's exit status reflects only the
        // program's own result.
        more.push_back("ASAN_OPTIONS=detect_leaks=0");
        return more;
    }

    // The command runs on the current display with its errors discarded; the test reads only its
    // output.
    std::string x(const std::string& command) { return shell("DISPLAY=" + display + " " + command + " 2>/dev/null"); }

    void helper(const std::vector<std::string>& args, const std::vector<std::string>& extra = {}) {
        pid_t p = spawn(args, env(extra), work, true);
        ASSERT_GT(p, 0) << args[0];
        helpers.push_back(p);
    }

    // Starts a manager by name, xfwm4 with a session bus and settings daemon
    // of its own, and waits until it manages the screen.
    void start_manager(const std::string& name) {
        // xfwm4 is given a session bus of its own. The function waits up to 5 s (50 x 100 ms) for
        // the bus socket before xfconfd and xfwm4 are started with its address.
        if (name == "xfwm4") {
            std::string bus = "unix:path=" + work + "/bus";
            helper({"/usr/bin/env", "dbus-daemon", "--session", "--nofork", "--address=" + bus});
            for (int i = 0; i < 50 && !fs::exists(work + "/bus"); i++) std::this_thread::sleep_for(100ms);
            std::vector<std::string> with_bus{"DBUS_SESSION_BUS_ADDRESS=" + bus};
            helper({"/usr/lib/x86_64-linux-gnu/xfce4/xfconf/xfconfd"}, with_bus);
            helper({"/usr/bin/env", "xfwm4", "--compositor=off", "--sm-client-disable"}, with_bus);
        } else {
            helper({"/usr/bin/env", name});
        }
        // A manager is up once the root window names a _NET_SUPPORTING_WM_CHECK window. This is
        // polled for up to 10 s, then given 500 ms to settle.
        bool up = false;
        for (int i = 0; i < 100 && !up; i++) {
            up = x("xprop -root _NET_SUPPORTING_WM_CHECK").find("window id") != std::string::npos;
            if (!up) std::this_thread::sleep_for(100ms);
        }
        ASSERT_TRUE(up) << name << " did not start";
        std::this_thread::sleep_for(500ms);
    }

    // The game from `dir` (its own folder by default), its stderr in err.txt.
    std::string start_game(const std::vector<std::string>& args = {}, const std::string& dir = "") {
        // exec replaces the shell with the game, so the spawned pid is the game's own. The
        // _NET_WM_PID check, wait_exit and kill all rely on that.
        std::string line = "exec " + game_dir + "/kelbix";
        for (const std::string& a : args) line += " " + a;
        game = spawn({"/bin/sh", "-c", line + " 2>" + work + "/err.txt"}, env(), dir.empty() ? game_dir : dir, true);
        if (game <= 0) return "";
        // The game's id is the first visible window named Kelbix, waited for up to 20 s. An empty
        // string means no game or no window.
        return x("timeout 20 xdotool search --sync --onlyvisible --name Kelbix | head -1");
    }

    // "WxH+X+Y" of a window's inside on the screen.
    std::string geometry(const std::string& w) {
        // awk gathers the absolute corner and the size, giving for example 1280x960+100+150.
        return x("xwininfo -id " + w +
                 " | awk '/Absolute upper-left X/{x=$4} /Absolute upper-left Y/{y=$4} /Width:/{w=$2} "
                 "/Height:/{h=$2} END{print w \"x\" h \"+\" x \"+\" y}'");
    }
    // Polls every 50 ms until the geometry matches or the limit (3 s by default) passes.
    bool wait_geometry(const std::string& w, const std::string& wanted, std::chrono::milliseconds limit = 3000ms) {
        for (auto end = CLOCK::now() + limit; CLOCK::now() < end; std::this_thread::sleep_for(50ms))
            if (geometry(w) == wanted) return true;
        return false;
    }
    bool moving(const std::string& w) {
        // Two captures 400 ms apart are compared by md5. A different hash means the picture
        // changed.
        std::string before = x("import -window " + w + " -depth 8 rgb:- | md5sum");
        std::this_thread::sleep_for(400ms);
        return x("import -window " + w + " -depth 8 rgb:- | md5sum") != before;
    }
    // After a death the picture rests for under 3 s, which one look can hit.
    bool goes_on(const std::string& w) {
        // Fifteen looks of at least 400 ms each span more than the rest of under 3 s.
        for (int look = 0; look < 15; look++)
            if (moving(w)) return true;
        return false;
    }

    // Lit pixels of the root inside and outside `inner`, within `outer`.
    void lit_pixels(const SCREEN_BOX& outer, const SCREEN_BOX& inner, int& inside, int& outside) {
        std::string file = work + "/screen.ppm";
        x("import -window root -depth 8 " + file);
        std::ifstream in(file, std::ios::binary);
        std::string magic;
        int w = 0, h = 0, max = 0;
        in >> magic >> w >> h >> max;
        in.get();
        std::vector<unsigned char> rgb(size_t(w) * size_t(h) * 3);
        in.read(reinterpret_cast<char*>(rgb.data()), std::streamsize(rgb.size()));
        // The counts are zeroed before the stream check, so a failed capture leaves both at 0.
        inside = outside = 0;
        ASSERT_TRUE(in) << "no screenshot";
        // Every fourth pixel in each direction is sampled, clipped to the image. It counts as lit
        // when any channel is nonzero.
        for (int yy = outer.y; yy < outer.y + outer.h && yy < h; yy += 4)
            for (int xx = outer.x; xx < outer.x + outer.w && xx < w; xx += 4) {
                const unsigned char* p = &rgb[(size_t(yy) * size_t(w) + size_t(xx)) * 3];
                bool in_box = xx >= inner.x && xx < inner.x + inner.w && yy >= inner.y && yy < inner.y + inner.h;
                (in_box ? inside : outside) += p[0] + p[1] + p[2] != 0;
            }
    }

    // Escape, held for a few frames as play reads it, until the program ends.
    int quit(const std::string& w) {
        // Escape is held for 300 ms so that a frame sees it. There are up to 15 tries with a 1 s
        // wait each, and the result is -1 if the game never exits. game is cleared so TearDown
        // does not kill it.
        int code = -1;
        for (int i = 0; i < 15 && code < 0; i++) {
            x("xdotool keydown --window " + w + " Escape");
            std::this_thread::sleep_for(300ms);
            x("xdotool keyup --window " + w + " Escape");
            code = wait_exit(game, 1s);
        }
        game = -1;
        return code;
    }
};

// ---------------------------------------------------------------------------
// Under each manager

struct MANAGER_CASE {
    const char* name;
    // The number of F11 presses. An even count ends back in the window.
    int switches;
};

class UnderManager : public Desktop, public ::testing::WithParamInterface<MANAGER_CASE> {};

// The frames in which the replay's key table holds `scancode`: as runs.
std::vector<std::pair<uint32_t, uint32_t>> held_runs(const std::string& path, int scancode) {
    std::string bytes = slurp(path);
    REPLAY replay;
    std::vector<std::pair<uint32_t, uint32_t>> runs;
    // A replay that fails to parse gives no runs, which the caller's ASSERT_FALSE reports.
    if (!parse_replay(reinterpret_cast<const uint8_t*>(bytes.data()), bytes.size(), replay).empty()) return runs;
    REPLAY_READER reader(replay);
    REPLAY_FRAME frame;
    std::string fault;
    for (uint32_t n = 0; reader.next(frame, fault); n++) {
        if (!reader.state(SOURCE_KEYS)[scancode]) continue;
        // Consecutive frames merge into one run: frames 10, 11, 12 and 20 give {10,12} and
        // {20,20}.
        if (!runs.empty() && runs.back().second + 1 == n)
            runs.back().second = n;
        else
            runs.push_back({n, n});
    }
    return runs;
}

TEST_P(UnderManager, SwitchesDuringPlayNeverUnmapKeepKeysAndPutTheWindowBack) {
    const MANAGER_CASE& m = GetParam();
    if (!have_program(m.name)) GTEST_SKIP() << "needs " << m.name;
    start_xvfb("1920x1080");
    start_manager(m.name);
    if (HasFatalFailure()) return;
    std::string replay = work + "/run.kbr";
    std::string w = start_game({"--record", replay});
    ASSERT_FALSE(w.empty()) << "no game window";
    // The shell runs xev in the background, logging structure events, so any UnmapNotify during
    // the switches is caught in events.txt.
    std::system(("DISPLAY=" + display + " sh -c 'exec xev -id " + w + " -event structure > " + work +
                 "/events.txt 2>&1' &")
                    .c_str());
    // The move makes the windowed geometry differ from full screen at 0,0. 1280x960 is the 640x480
    // picture doubled.
    x("xdotool windowmove --sync " + w + " 100 150");
    std::this_thread::sleep_for(700ms);
    std::string placed = geometry(w);
    ASSERT_EQ(placed.substr(0, 8), "1280x960");
    // space starts play, and the 4.5 s covers the ready pause before the game reads input.
    x("xdotool key space");
    std::this_thread::sleep_for(4500ms);  // the ready pause

    // Left held across the first switch there and back.
    x("xdotool keydown Left");
    std::this_thread::sleep_for(1s);
    int hung = 0;
    // Even presses go to full screen and odd ones return to the placed geometry. Left is released
    // 1 s after the second switch, so it is held across both.
    for (int i = 0; i < m.switches; i++) {
        x("xdotool key F11");
        bool full = i % 2 == 0;
        if (!wait_geometry(w, full ? "1920x1080+0+0" : placed)) {
            ++hung;
            ADD_FAILURE() << "switch " << i + 1 << " gave " << geometry(w);
        }
        if (full) {
            EXPECT_NE(x("xprop -id " + w + " _NET_WM_STATE").find("FULLSCREEN"), std::string::npos);
        }
        if (i == 1) {
            std::this_thread::sleep_for(1s);
            x("xdotool keyup Left");
        }
        // Movement is checked after the second switch and after the last one.
        if (i == 1 || i + 1 == m.switches) {
            EXPECT_TRUE(goes_on(w)) << "the game goes on after switch " << i + 1;
        }
    }
    std::cout << m.name << ": " << m.switches << " switches, " << hung << " hung\n";
    EXPECT_EQ(hung, 0);
    EXPECT_EQ(geometry(w), placed) << "the window is back where it was";
    EXPECT_EQ(x("xprop -id " + w + " WM_CLASS"), "WM_CLASS(STRING) = \"kelbix\", \"Kelbix\"");
    EXPECT_EQ(x("xprop -id " + w + " _NET_WM_PID"), "_NET_WM_PID(CARDINAL) = " + std::to_string(game));
    EXPECT_EQ(slurp(work + "/events.txt").find("UnmapNotify"), std::string::npos) << "never unmapped";
    EXPECT_EQ(quit(w), 0);

    std::vector<std::pair<uint32_t, uint32_t>> runs = held_runs(replay, KEY_LEFT);
    ASSERT_FALSE(runs.empty()) << "the held key reached the game";
    uint32_t longest = 0;
    for (auto& r : runs) longest = std::max(longest, r.second - r.first + 1);
    EXPECT_EQ(runs.size(), 1u) << "held without a gap across two switches";
    // Two seconds of holding at 25 frames a second would be 50 frames; 40 leaves margin.
    EXPECT_GE(longest, 40u) << "held through two seconds of play and both switches";
}

INSTANTIATE_TEST_SUITE_P(Managers, UnderManager,
                         ::testing::Values(MANAGER_CASE{"openbox", 20}, MANAGER_CASE{"xfwm4", 6},
                                           MANAGER_CASE{"icewm", 6}),
                         [](const auto& info) { return std::string(info.param.name); });

// ---------------------------------------------------------------------------
// Two monitors side by side: a nested server with two screens joined by
// Xinerama (a single Xvfb reports one monitor).

class TwoMonitors : public Desktop, public ::testing::WithParamInterface<const char*> {};

TEST_P(TwoMonitors, FullScreenCoversTheMonitorTheWindowIsOn) {
    const char* manager = GetParam();
    if (!have_program("Xephyr") || !have_program(manager)) GTEST_SKIP() << "needs Xephyr and " << manager;
    // The Xvfb is 3840 wide, room for the nested server with two 1920x1080 screens. The nested
    // server uses a free display from 321 to 359, and its socket is waited for up to 10 s.
    start_xvfb("3840x1080");
    if (HasFatalFailure()) return;
    int n = free_display(321, 360);
    ASSERT_GE(n, 0);
    helper({"/usr/bin/env", "Xephyr", ":" + std::to_string(n), "-screen", "1920x1080", "-screen", "1920x1080",
            "+xinerama", "-nolisten", "tcp"});
    for (int i = 0; i < 100 && !fs::exists("/tmp/.X11-unix/X" + std::to_string(n)); i++)
        std::this_thread::sleep_for(100ms);
    // From here the manager and the game run on the nested server.
    display = ":" + std::to_string(n);
    start_manager(manager);
    if (HasFatalFailure()) return;
    std::string w = start_game();
    ASSERT_FALSE(w.empty()) << "no game window";
    std::this_thread::sleep_for(1s);
    for (int monitor : {0, 1}) {
        SCOPED_TRACE(monitor);
        // The window moves 300 pixels into each monitor, and full screen must start at that
        // monitor's left edge.
        int left = 1920 * monitor;
        x("xdotool windowmove --sync " + w + " " + std::to_string(left + 300) + " 60");
        std::this_thread::sleep_for(700ms);
        std::string placed = geometry(w);
        EXPECT_EQ(placed.substr(0, 8), "1280x960") << "sized for one monitor";
        x("xdotool key F11");
        std::string full = "1920x1080+" + std::to_string(left) + "+0";
        EXPECT_TRUE(wait_geometry(w, full)) << geometry(w);
        std::this_thread::sleep_for(500ms);
        std::cout << manager << ": monitor " << monitor << " at " << left << ",0: window " << placed
                  << ", full screen " << geometry(w) << "\n";
        // K = 2: the picture spans 320..1599 x 60..1019 of the monitor.
        int inside = 0, outside = 0;
        // The picture box is centred: (1920 - 1280) / 2 = 320 across and (1080 - 960) / 2 = 60
        // down. Any lit pixel around it fails the test.
        lit_pixels({left, 0, 1920, 1080}, {left + 320, 60, 1280, 960}, inside, outside);
        EXPECT_EQ(outside, 0) << "black around the picture";
        EXPECT_GT(inside, 1000) << "the picture centred on the monitor";
        x("xdotool key F11");
        EXPECT_TRUE(wait_geometry(w, placed)) << geometry(w);
    }
    EXPECT_EQ(quit(w), 0);
}

INSTANTIATE_TEST_SUITE_P(Managers, TwoMonitors, ::testing::Values("openbox"),
                         [](const auto& info) { return std::string(info.param); });

// ---------------------------------------------------------------------------
// Runs cut off: the replay verifies and holds all but the last second.

class CutOff : public Desktop, public ::testing::WithParamInterface<const char*> {};

TEST_P(CutOff, TheReplayKeepsAllButTheLastSecond) {
    std::string how = GetParam();
    if (how == "xkill" && !have_program("xkill")) GTEST_SKIP() << "needs xkill";
    start_xvfb("1920x1080");
    if (HasFatalFailure()) return;
    std::string replay = work + "/cut.kbr";
    std::string w = start_game({"--record", replay});
    ASSERT_FALSE(w.empty()) << "no game window";
    // Play time is measured from the window's appearance, which the frame floor below relies on.
    auto shown = CLOCK::now();
    x("xdotool key --window " + w + " space");
    std::this_thread::sleep_for(5s);
    double played_s = std::chrono::duration<double>(CLOCK::now() - shown).count();
    if (how == "xkill") {
        x("xkill -id " + w);
    } else if (how == "destroy") {
        // The window id from xdotool is decimal, so stoul reads it.
        ASSERT_TRUE(destroy_window(display.c_str(), std::stoul(w)));
    } else {
        kill(game, SIGKILL);
    }
    int code = wait_exit(game, 10s);
    game = -1;
    // A SIGKILL death is expected as 128 + 9 = 137. A lost display gives exit 1 with exactly one
    // line on stderr.
    if (how == "SIGKILL") {
        EXPECT_EQ(code, 128 + SIGKILL);
    } else {
        EXPECT_EQ(code, 1);
        std::string err = slurp(work + "/err.txt");
        EXPECT_EQ(std::count(err.begin(), err.end(), '\n'), 1) << err;
    }
    // The replay is verified without a display. "echo status" appends the exit status so a failing
    // run still yields readable output.
    std::string verdict = shell("cd " + game_dir + " && env -u DISPLAY ASAN_OPTIONS=detect_leaks=0 ./kelbix --replay " +
                                replay + " --verify 2>&1; echo status $?");
    unsigned frames = 0;
    // The format is built from the replay's path, matching for example "<path>: 123 frames match".
    ASSERT_EQ(std::sscanf(verdict.c_str(), (replay + ": %u frames match").c_str(), &frames), 1) << verdict;
    // 25 frames a second from the window's appearance, less the second a
    // cut may lose and start-up's loading before the first frame.
    EXPECT_GE(double(frames), played_s * 25 - 25 - 25) << verdict;
    std::cout << how << ": " << frames << " frames kept after " << played_s << " s\n";
}

INSTANTIATE_TEST_SUITE_P(Ways, CutOff, ::testing::Values("xkill", "destroy", "SIGKILL"),
                         [](const auto& info) { return std::string(info.param); });

// ---------------------------------------------------------------------------
// Started in a folder without the game's content

class NoContent : public Desktop, public ::testing::WithParamInterface<const char*> {};

TEST_P(NoContent, TheWindowSaysSoAndAnyKeyOrCloseQuitsWithAFailure) {
    std::string how = GetParam();
    start_xvfb("1920x1080");
    if (HasFatalFailure()) return;
    // Starting in the empty work folder leaves the game without its content.
    std::string w = start_game({}, work);
    ASSERT_FALSE(w.empty()) << "no game window";
    std::this_thread::sleep_for(1500ms);
    // fx:mean>0 prints 1 when any pixel of the window is lit.
    std::string lit = x("import -window " + w + " -depth 8 -format '%[fx:mean>0]' info:");
    EXPECT_EQ(lit, "1") << "the message shows";
    if (how == "close") {
        EXPECT_TRUE(send_close_request(display.c_str(), std::stoul(w)));
    } else {
        x("xdotool key --window " + w + " " + how);
    }
    // A key press or a close request must each end the game with status 1.
    EXPECT_EQ(wait_exit(game, 10s), 1);
    game = -1;
}

INSTANTIATE_TEST_SUITE_P(Ways, NoContent, ::testing::Values("a", "Escape", "close"),
                         [](const auto& info) { return std::string(info.param); });

}  // namespace
