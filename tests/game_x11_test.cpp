// The real program in a window of a virtual X server, played as a person
// would: keys go to its window through xdotool, screenshots are looked at.
//
// The screenshots stay in <build>/screenshots/ (title.png, play.png,
// game_over.png); run this test again to regenerate them.
#include <dlfcn.h>
#include <fcntl.h>
#include <gtest/gtest.h>
#include <signal.h>
#include <spawn.h>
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

#include "support/test_support.h"

extern char** environ;

namespace {

namespace fs = std::filesystem;
using namespace std::chrono_literals;

bool have_program(const char* name) {
    return std::system((std::string("command -v ") + name + " >/dev/null 2>&1").c_str()) == 0;
}

// Runs a shell command; its standard output, trailing newline removed.
std::string shell(const std::string& command, int* status = nullptr) {
    std::string out;
    FILE* pipe = popen(command.c_str(), "r");
    if (!pipe) return out;
    char buffer[512];
    while (fgets(buffer, sizeof buffer, pipe)) out += buffer;
    int rc = pclose(pipe);
    if (status) *status = rc;
    while (!out.empty() && (out.back() == '\n' || out.back() == '\r')) out.pop_back();
    return out;
}

pid_t spawn(const std::vector<std::string>& args, const std::vector<std::string>& env, const std::string& dir) {
    std::vector<char*> argv, envp;
    for (const std::string& a : args) argv.push_back(const_cast<char*>(a.c_str()));
    argv.push_back(nullptr);
    for (const std::string& e : env) envp.push_back(const_cast<char*>(e.c_str()));
    envp.push_back(nullptr);
    posix_spawn_file_actions_t actions;
    posix_spawn_file_actions_init(&actions);
    if (!dir.empty()) posix_spawn_file_actions_addchdir_np(&actions, dir.c_str());
    posix_spawn_file_actions_addopen(&actions, 1, "/dev/null", O_WRONLY, 0);
    pid_t pid = -1;
    if (posix_spawn(&pid, args[0].c_str(), &actions, nullptr, argv.data(), envp.data()) != 0) pid = -1;
    posix_spawn_file_actions_destroy(&actions);
    return pid;
}

// The exit code of the child, or -1 when it has not ended within the time.
int wait_exit(pid_t pid, std::chrono::seconds limit) {
    auto end = std::chrono::steady_clock::now() + limit;
    while (std::chrono::steady_clock::now() < end) {
        int status = 0;
        if (waitpid(pid, &status, WNOHANG) == pid) return WIFEXITED(status) ? WEXITSTATUS(status) : 128 + WTERMSIG(status);
        std::this_thread::sleep_for(50ms);
    }
    return -1;
}

// The few Xlib types and calls needed to ask a window to close, loaded at run
// time so the test links without the X headers' macros or library.
struct X_CLIENT_MESSAGE {
    int type;
    unsigned long serial;
    int send_event;
    void* display;
    unsigned long window;
    unsigned long message_type;
    int format;
    long data[5];
};
union X_EVENT {
    X_CLIENT_MESSAGE client;
    long pad[24];
};
constexpr int X_CLIENT_MESSAGE_TYPE = 33;

// Asks the window to close as a window manager's close button does.
bool send_close_request(const std::string& display, unsigned long window) {
    void* x11 = dlopen("libX11.so.6", RTLD_NOW);
    if (!x11) return false;
    auto open_display = reinterpret_cast<void* (*)(const char*)>(dlsym(x11, "XOpenDisplay"));
    auto intern_atom = reinterpret_cast<unsigned long (*)(void*, const char*, int)>(dlsym(x11, "XInternAtom"));
    auto send_event = reinterpret_cast<int (*)(void*, unsigned long, int, long, X_EVENT*)>(dlsym(x11, "XSendEvent"));
    auto flush = reinterpret_cast<int (*)(void*)>(dlsym(x11, "XFlush"));
    auto close_display = reinterpret_cast<int (*)(void*)>(dlsym(x11, "XCloseDisplay"));
    if (!open_display || !intern_atom || !send_event || !flush || !close_display) return false;
    void* d = open_display(display.c_str());
    if (!d) return false;
    X_EVENT event = {};
    event.client.type = X_CLIENT_MESSAGE_TYPE;
    event.client.window = window;
    event.client.message_type = intern_atom(d, "WM_PROTOCOLS", 0);
    event.client.format = 32;
    event.client.data[0] = static_cast<long>(intern_atom(d, "WM_DELETE_WINDOW", 0));
    event.client.data[1] = 0;  // CurrentTime
    send_event(d, window, 0, 0, &event);
    flush(d);
    close_display(d);
    return true;
}

class GameInWindow : public ::testing::Test {
protected:
    std::string display;
    pid_t xvfb = -1;
    pid_t game = -1;
    std::string game_dir, home, shots, window;

    void SetUp() override {
        if (!have_program("Xvfb") || !have_program("xdotool") || !have_program("import"))
            GTEST_SKIP() << "needs Xvfb, xdotool and ImageMagick";
        if (!fs::exists(fs::path(KELBIX_GAME_DIR) / "fpg/kelbix.fpg")) GTEST_SKIP() << "no game content built";
        start_xvfb();
        ASSERT_FALSE(display.empty()) << "Xvfb did not start";

        game_dir = make_temp_dir("x11-game");
        fs::copy(KELBIX_GAME_DIR, game_dir, fs::copy_options::recursive | fs::copy_options::overwrite_existing);
        fs::create_directories(game_dir + "/dat");
        home = make_temp_dir("x11-home");
        std::ofstream(home + "/.asoundrc") << "pcm.!default { type null }\n";
        shots = std::string(KELBIX_BINARY_DIR) + "/screenshots";
        fs::create_directories(shots);
    }

    void TearDown() override {
        if (game > 0 && wait_exit(game, 0s) < 0) {
            kill(game, SIGKILL);
            waitpid(game, nullptr, 0);
        }
        if (xvfb > 0) {
            kill(xvfb, SIGTERM);
            waitpid(xvfb, nullptr, 0);
        }
        std::error_code ignored;
        if (!game_dir.empty()) fs::remove_all(game_dir, ignored);
        if (!home.empty()) fs::remove_all(home, ignored);
    }

    void start_xvfb() {
        for (int n = 91; n < 140; n++) {
            std::string lock = "/tmp/.X" + std::to_string(n) + "-lock";
            std::string socket = "/tmp/.X11-unix/X" + std::to_string(n);
            if (fs::exists(lock) || fs::exists(socket)) continue;
            xvfb = spawn({"/usr/bin/env", "Xvfb", ":" + std::to_string(n), "-screen", "0", "800x600x24", "-nolisten",
                          "tcp"},
                         {std::string("PATH=") + getenv("PATH")}, "");
            for (int i = 0; i < 100 && !fs::exists(socket); i++) std::this_thread::sleep_for(100ms);
            if (fs::exists(socket)) {
                display = ":" + std::to_string(n);
                return;
            }
            kill(xvfb, SIGTERM);
            waitpid(xvfb, nullptr, 0);
            xvfb = -1;
        }
    }

    std::string env_prefix() { return "DISPLAY=" + display + " "; }

    // Starts the game and returns its window id, or "" when none showed up.
    std::string start_game() {
        // The exit code is under test: the X libraries' own leaks must not change
        // it in a sanitizer build (the headless tests look for the game's leaks).
        game = spawn({game_dir + "/kelbix"},
                     {"DISPLAY=" + display, "HOME=" + home, std::string("PATH=") + getenv("PATH"),
                      "ASAN_OPTIONS=detect_leaks=0"},
                     game_dir);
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
    ASSERT_TRUE(send_close_request(display, std::stoul(window)));
    EXPECT_EQ(wait_exit(game, 15s), 0);
}

}  // namespace
