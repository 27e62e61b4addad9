// The real program in a window of its own virtual X server: the time from
// starting it to its first presented frame, and the processor time it uses
// over 20 s of the title screen and over 20 s of play, as a percentage of one
// core, with the main thread and the library's own threads apart. The same
// measure of the library alone (library_floor.cpp, run by this program as a
// child) shows what no change to the runtime or the game can save.
//
// The X server's screen is 1920 x 1080. The figures above are of today's
// 640 x 480 window (KELBIX_SCALE=1); the display figures play the same way in
// the window at K = 1, at K = 2 (1280 x 960) and in full screen, each next to
// the library alone showing a frame of that size its own way.
//
// The first frame is the first moment a strip across the middle of the window
// shows more than one colour (the window is uniform until a frame is
// presented). Processor time comes from /proc/<pid>/task/*/stat. Keys reach
// the window as synthetic key events, as xdotool sends them. KELBIX_BENCH_SECONDS
// shortens the two 20 s windows for a quick look.
#include <benchmark/benchmark.h>
#include <fcntl.h>
#include <signal.h>
#include <spawn.h>
#include <sys/wait.h>
#include <unistd.h>

#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <filesystem>
#include <fstream>
#include <map>
#include <string>
#include <thread>
#include <vector>

#include "bench/support.h"

#include <X11/Xlib.h>
#include <X11/Xutil.h>
#include <X11/keysym.h>

extern char** environ;

// library_floor.cpp: the library alone, run when this program is started
// with --library-floor [K] (K = 0: full screen).
int run_library_floor(int scale);

namespace {

namespace fs = std::filesystem;
using namespace std::chrono_literals;
using CLOCK = std::chrono::steady_clock;

double seconds_since(CLOCK::time_point t) { return std::chrono::duration<double>(CLOCK::now() - t).count(); }

double measured_seconds() {
    const char* s = std::getenv("KELBIX_BENCH_SECONDS");
    double v = s ? std::atof(s) : 0;
    return v > 0 ? v : 20.0;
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
    posix_spawn_file_actions_addopen(&actions, 2, "/dev/null", O_WRONLY, 0);
    pid_t pid = -1;
    if (posix_spawnp(&pid, args[0].c_str(), &actions, nullptr, argv.data(), envp.data()) != 0) pid = -1;
    posix_spawn_file_actions_destroy(&actions);
    return pid;
}

// Ends a child this program started: politely, then for sure.
void stop_child(pid_t& pid) {
    if (pid <= 0) return;
    kill(pid, SIGTERM);
    for (int i = 0; i < 40; ++i) {
        if (waitpid(pid, nullptr, WNOHANG) == pid) {
            pid = -1;
            return;
        }
        std::this_thread::sleep_for(50ms);
    }
    kill(pid, SIGKILL);
    waitpid(pid, nullptr, 0);
    pid = -1;
}

// ---------------------------------------------------------------------------
// Processor time of a process, per thread, in clock ticks.

// utime + stime of one stat file; -1 when it cannot be read.
long stat_ticks(const std::string& path) {
    std::ifstream in(path);
    std::string line;
    if (!std::getline(in, line)) return -1;
    size_t close = line.rfind(')');
    if (close == std::string::npos) return -1;
    // Fields after the name start at field 3 (state); utime is 14, stime 15.
    std::vector<std::string> f;
    size_t at = close + 2;
    while (at < line.size()) {
        size_t end = line.find(' ', at);
        if (end == std::string::npos) end = line.size();
        f.push_back(line.substr(at, end - at));
        at = end + 1;
    }
    if (f.size() < 13) return -1;
    return std::atol(f[11].c_str()) + std::atol(f[12].c_str());
}

std::map<long, long> thread_ticks(pid_t pid) {
    std::map<long, long> ticks;
    std::error_code ec;
    for (const auto& e : fs::directory_iterator("/proc/" + std::to_string(pid) + "/task", ec)) {
        long t = stat_ticks(e.path().string() + "/stat");
        if (t >= 0) ticks[std::atol(e.path().filename().c_str())] = t;
    }
    return ticks;
}

struct CPU_SHARE {
    double total = 0, main_thread = 0, other_threads = 0, server = 0;
    int threads = 0;
};

// ---------------------------------------------------------------------------
// The virtual X server and the game's window.

struct SESSION {
    pid_t xvfb = -1;
    pid_t game = -1;
    std::string display;
    Display* x = nullptr;
    Window window = 0;
    std::string game_dir, home;
    std::string failure;
};
SESSION session;

// Some requests race the game's own window changes; none may end this program.
int ignore_x_error(Display*, XErrorEvent*) { return 0; }

bool start_x_server() {
    for (int n = 160; n < 200; ++n) {
        std::string socket = "/tmp/.X11-unix/X" + std::to_string(n);
        if (fs::exists("/tmp/.X" + std::to_string(n) + "-lock") || fs::exists(socket)) continue;
        // -br: a black root, so nothing but the game's window has colours.
        session.xvfb = spawn({"Xvfb", ":" + std::to_string(n), "-screen", "0", "1920x1080x24", "-br", "-nolisten", "tcp"},
                             {std::string("PATH=") + std::getenv("PATH")}, "");
        if (session.xvfb <= 0) return false;
        for (int i = 0; i < 100 && !fs::exists(socket); ++i) std::this_thread::sleep_for(100ms);
        session.display = ":" + std::to_string(n);
        if (fs::exists(socket) && (session.x = XOpenDisplay(session.display.c_str()))) {
            XSetErrorHandler(ignore_x_error);
            return true;
        }
        stop_child(session.xvfb);
    }
    return false;
}

std::string make_temp_dir(const char* tag) {
    std::string pattern = (fs::temp_directory_path() / (std::string("kelbix-") + tag + "-XXXXXX")).string();
    return mkdtemp(pattern.data()) ? pattern : "";
}

bool prepare_session() {
    if (!fs::exists(fs::path(KELBIX_GAME_DIR) / "kelbix")) {
        session.failure = "no program: build the target kelbix";
        return false;
    }
    if (!start_x_server()) {
        session.failure = "no virtual X server: install xvfb";
        return false;
    }
    session.game_dir = make_temp_dir("program-bench-game");
    session.home = make_temp_dir("program-bench-home");
    fs::copy(KELBIX_GAME_DIR, session.game_dir, fs::copy_options::recursive | fs::copy_options::overwrite_existing);
    fs::create_directories(session.game_dir + "/dat");
    fs::remove(session.game_dir + "/dat/kelbix.dat");
    // Sound plays, into ALSA's null device.
    std::ofstream(session.home + "/.asoundrc") << "pcm.!default { type null }\n";
    return true;
}

void end_session() {
    stop_child(session.game);
    if (session.x) XCloseDisplay(session.x);
    session.x = nullptr;
    stop_child(session.xvfb);
    std::error_code ignored;
    if (!session.game_dir.empty()) fs::remove_all(session.game_dir, ignored);
    if (!session.home.empty()) fs::remove_all(session.home, ignored);
}

Window find_named(Display* x, Window w, const char* name, int depth) {
    char* title = nullptr;
    if (XFetchName(x, w, &title) && title) {
        bool same = std::strcmp(title, name) == 0;
        XFree(title);
        if (same) return w;
    }
    if (depth == 0) return 0;
    Window root, parent, *children = nullptr;
    unsigned n = 0;
    Window found = 0;
    if (XQueryTree(x, w, &root, &parent, &children, &n)) {
        for (unsigned i = 0; i < n && !found; ++i) found = find_named(x, children[i], name, depth - 1);
        if (children) XFree(children);
    }
    return found;
}

bool viewable(Window w) {
    XWindowAttributes a;
    return XGetWindowAttributes(session.x, w, &a) && a.map_state == IsViewable;
}

// Whether a strip across the middle of the window holds more than one colour.
bool window_shows_a_frame(Window w) {
    XWindowAttributes a;
    if (!XGetWindowAttributes(session.x, w, &a) || a.map_state != IsViewable || a.width < 2 || a.height < 16)
        return false;
    XImage* image = XGetImage(session.x, w, 0, a.height / 2 - 4, unsigned(a.width), 8, AllPlanes, ZPixmap);
    if (!image) return false;
    unsigned long first = XGetPixel(image, 0, 0);
    bool varied = false;
    for (int y = 0; y < image->height && !varied; ++y)
        for (int x = 0; x < image->width && !varied; ++x) varied = XGetPixel(image, x, y) != first;
    XDestroyImage(image);
    return varied;
}

struct START_UP {
    double window_s = -1, first_frame_s = -1;
};

constexpr const char* FLOOR_WINDOW = "vexo library floor";

// Starts a program with its window named `name` and follows it to its first
// presented frame.
START_UP start_program(const std::vector<std::string>& args, const char* name,
                       const std::string& setting = "KELBIX_SCALE=1") {
    START_UP s;
    CLOCK::time_point t0 = CLOCK::now();
    session.game = spawn(args,
                         {"DISPLAY=" + session.display, "HOME=" + session.home, std::string("PATH=") + std::getenv("PATH"),
                          setting},
                         session.game_dir);
    if (session.game <= 0) return s;
    while (seconds_since(t0) < 30) {
        if (!session.window) {
            Window w = find_named(session.x, DefaultRootWindow(session.x), name, 2);
            if (w && viewable(w)) {
                session.window = w;
                s.window_s = seconds_since(t0);
            }
        }
        if (session.window && window_shows_a_frame(session.window)) {
            s.first_frame_s = seconds_since(t0);
            break;
        }
        std::this_thread::sleep_for(2ms);
    }
    return s;
}

START_UP start_game(const std::string& setting = "KELBIX_SCALE=1") {
    return start_program({session.game_dir + "/kelbix"}, "Kelbix", setting);
}

void stop_game() {
    stop_child(session.game);
    session.window = 0;
}

// A key pressed or released in the game's window, sent as xdotool does.
void send_key(KeySym sym, bool down) {
    XKeyEvent e = {};
    e.type = down ? KeyPress : KeyRelease;
    e.display = session.x;
    e.window = session.window;
    e.root = DefaultRootWindow(session.x);
    e.subwindow = None;
    e.time = CurrentTime;
    e.x = e.y = e.x_root = e.y_root = 1;
    e.same_screen = True;
    e.keycode = XKeysymToKeycode(session.x, sym);
    XEvent event;
    event.xkey = e;
    XSendEvent(session.x, session.window, True, down ? KeyPressMask : KeyReleaseMask, &event);
    XFlush(session.x);
}

void tap_key(KeySym sym) {
    send_key(sym, true);
    std::this_thread::sleep_for(120ms);
    send_key(sym, false);
}

// Processor time of the game over `seconds` of wall time, while `steer`
// (called every 50 ms with the seconds elapsed) works the keys.
template <typename F>
CPU_SHARE measure_cpu(double seconds, F steer) {
    long hz = sysconf(_SC_CLK_TCK);
    std::map<long, long> before = thread_ticks(session.game);
    long server_before = stat_ticks("/proc/" + std::to_string(session.xvfb) + "/stat");
    CLOCK::time_point t0 = CLOCK::now();
    while (seconds_since(t0) < seconds) {
        steer(seconds_since(t0));
        std::this_thread::sleep_for(50ms);
    }
    std::map<long, long> after = thread_ticks(session.game);
    long server_after = stat_ticks("/proc/" + std::to_string(session.xvfb) + "/stat");
    double wall = seconds_since(t0);
    CPU_SHARE share;
    for (const auto& [tid, ticks] : after) {
        auto b = before.find(tid);
        double used = double(ticks - (b != before.end() ? b->second : 0)) / double(hz);
        (tid == session.game ? share.main_thread : share.other_threads) += 100 * used / wall;
        share.threads += 1;
    }
    share.total = share.main_thread + share.other_threads;
    share.server = 100 * double(server_after - server_before) / double(hz) / wall;
    return share;
}

void report(benchmark::State& state, const CPU_SHARE& c, double seconds) {
    state.SetIterationTime(seconds);
    state.counters["cpu_percent"] = c.total;
    state.counters["main_thread_percent"] = c.main_thread;
    state.counters["other_threads_percent"] = c.other_threads;
    state.counters["threads"] = c.threads;
    state.counters["xvfb_percent"] = c.server;
}

// ---------------------------------------------------------------------------
// The benchmarks

void BM_StartUpToFirstFrame(benchmark::State& state) {
    if (!session.failure.empty()) {
        state.SkipWithError(session.failure.c_str());
        return;
    }
    double window_total = 0, frame_total = 0;
    int runs = 0;
    for (auto _ : state) {
        START_UP s = start_game();
        stop_game();
        if (s.first_frame_s < 0) {
            state.SkipWithError("no frame shown within 30 s");
            return;
        }
        state.SetIterationTime(s.first_frame_s);
        window_total += s.window_s;
        frame_total += s.first_frame_s;
        ++runs;
    }
    state.counters["window_ms"] = 1000 * window_total / runs;
    state.counters["first_frame_ms"] = 1000 * frame_total / runs;
}

void BM_TitleCpu(benchmark::State& state) {
    if (!session.failure.empty()) {
        state.SkipWithError(session.failure.c_str());
        return;
    }
    double seconds = measured_seconds();
    for (auto _ : state) {
        if (start_game().first_frame_s < 0) {
            state.SkipWithError("no frame shown within 30 s");
            return;
        }
        std::this_thread::sleep_for(2s);  // past the title's fade-in
        report(state, measure_cpu(seconds, [](double) {}), seconds);
    }
}

// From the title: a game starts, and after the ready pause the player runs
// left and right along its corridor. Space every few seconds starts a new
// game should one end.
CPU_SHARE play_and_measure(double seconds) {
    tap_key(XK_space);
    std::this_thread::sleep_for(4s);  // the ready pause lasts 2.8 s
    double next_turn = 0, next_space = 3;
    bool left = true;
    CPU_SHARE c = measure_cpu(seconds, [&](double t) {
        if (t >= next_turn) {
            send_key(left ? XK_Right : XK_Left, false);
            send_key(left ? XK_Left : XK_Right, true);
            left = !left;
            next_turn += 0.6;
        }
        if (t >= next_space) {
            tap_key(XK_space);
            next_space += 3;
        }
    });
    send_key(XK_Left, false);
    send_key(XK_Right, false);
    return c;
}

// Continues the game the title benchmark left on its title screen.
void BM_PlayCpu(benchmark::State& state) {
    if (!session.failure.empty() || !session.window) {
        state.SkipWithError(!session.failure.empty() ? session.failure.c_str() : "no game running: run the title first");
        return;
    }
    double seconds = measured_seconds();
    for (auto _ : state) report(state, play_and_measure(seconds), seconds);
    stop_game();
}

// Play in the window at K = range(0), or in full screen for 0, then the
// library alone showing a frame of the same size the library's way (a copy at
// K = 1, stretch_blit above), in the same run.
void BM_DisplayCpu(benchmark::State& state) {
    if (!session.failure.empty()) {
        state.SkipWithError(session.failure.c_str());
        return;
    }
    int k = int(state.range(0));
    std::string setting = k > 0 ? "KELBIX_SCALE=" + std::to_string(k) : "KELBIX_FULLSCREEN=1";
    double seconds = measured_seconds();
    for (auto _ : state) {
        if (start_game(setting).first_frame_s < 0) {
            state.SkipWithError("no frame shown within 30 s");
            return;
        }
        std::this_thread::sleep_for(2s);
        CPU_SHARE game = play_and_measure(seconds);
        stop_game();
        if (start_program({"/proc/self/exe", "--library-floor", std::to_string(k)}, FLOOR_WINDOW).first_frame_s < 0) {
            state.SkipWithError("the library floor showed no frame within 30 s");
            return;
        }
        std::this_thread::sleep_for(2s);
        CPU_SHARE floor = measure_cpu(seconds, [](double) {});
        stop_game();
        report(state, game, seconds);
        state.counters["library_percent"] = floor.total;
        state.counters["library_xvfb_percent"] = floor.server;
    }
}

void BM_LibraryFloorCpu(benchmark::State& state) {
    if (!session.failure.empty()) {
        state.SkipWithError(session.failure.c_str());
        return;
    }
    double seconds = measured_seconds();
    for (auto _ : state) {
        if (start_program({"/proc/self/exe", "--library-floor", "1"}, FLOOR_WINDOW).first_frame_s < 0) {
            state.SkipWithError("the library floor showed no frame within 30 s");
            return;
        }
        std::this_thread::sleep_for(2s);
        report(state, measure_cpu(seconds, [](double) {}), seconds);
    }
    stop_game();
}

BENCHMARK(BM_StartUpToFirstFrame)->Iterations(3)->UseManualTime()->Unit(benchmark::kMillisecond);
BENCHMARK(BM_TitleCpu)->Iterations(1)->UseManualTime()->Unit(benchmark::kSecond);
BENCHMARK(BM_PlayCpu)->Iterations(1)->UseManualTime()->Unit(benchmark::kSecond);
BENCHMARK(BM_LibraryFloorCpu)->Iterations(1)->UseManualTime()->Unit(benchmark::kSecond);
BENCHMARK(BM_DisplayCpu)->Arg(1)->Arg(2)->Arg(0)->Iterations(1)->UseManualTime()->Unit(benchmark::kSecond);

class SUMMARY_REPORTER : public benchmark::ConsoleReporter {
public:
    std::map<std::string, benchmark::UserCounters> counters;
    void ReportRuns(const std::vector<Run>& runs) override {
        for (const Run& r : runs) {
            if (r.run_type != Run::RT_Iteration || r.error_occurred) continue;
            std::string name = r.run_name.function_name;
            if (!r.run_name.args.empty()) name += "/" + r.run_name.args;
            counters[name] = r.counters;
        }
        ConsoleReporter::ReportRuns(runs);
    }
    double get(const std::string& run, const char* name) const {
        auto r = counters.find(run);
        if (r == counters.end()) return -1;
        auto c = r->second.find(name);
        return c == r->second.end() ? -1 : double(c->second);
    }
    void print_cpu(const char* what, const std::string& run) const {
        if (get(run, "cpu_percent") < 0) return;
        std::printf("%-14s %5.2f %% of one core (main thread %.2f %%, the library's other threads %.2f %%); "
                    "the X server %.2f %%\n",
                    what, get(run, "cpu_percent"), get(run, "main_thread_percent"),
                    get(run, "other_threads_percent"), get(run, "xvfb_percent"));
    }
};

}  // namespace

int main(int argc, char** argv) {
    if (argc > 1 && std::strcmp(argv[1], "--library-floor") == 0) return run_library_floor(argc > 2 ? std::atoi(argv[2]) : 1);
    benchmark::Initialize(&argc, argv);
    if (benchmark::ReportUnrecognizedArguments(argc, argv)) return 1;
    std::string load_before = load_average();
    prepare_session();
    SUMMARY_REPORTER reporter;
    benchmark::RunSpecifiedBenchmarks(&reporter);
    end_session();
    std::printf("\nthe real program under Xvfb (load average %s before, %s after):\n", load_before.c_str(),
                load_average().c_str());
    if (reporter.get("BM_StartUpToFirstFrame", "first_frame_ms") >= 0)
        std::printf("start-up: window shown after %.0f ms, first frame presented after %.0f ms\n",
                    reporter.get("BM_StartUpToFirstFrame", "window_ms"),
                    reporter.get("BM_StartUpToFirstFrame", "first_frame_ms"));
    reporter.print_cpu("title", "BM_TitleCpu");
    reporter.print_cpu("play", "BM_PlayCpu");
    reporter.print_cpu("library alone", "BM_LibraryFloorCpu");
    std::printf("goal: under 2 %% of one core while playing\n");
    std::printf("\nplaying on a 1920 x 1080 screen, the program and the library alone at the same size:\n");
    const char* names[] = {"window K = 1", "window K = 2", "full screen"};
    const char* runs[] = {"BM_DisplayCpu/1", "BM_DisplayCpu/2", "BM_DisplayCpu/0"};
    for (int i = 0; i < 3; ++i) {
        if (reporter.get(runs[i], "cpu_percent") < 0) continue;
        std::printf("%-13s program %5.2f %% of one core (X server %.2f %%); library alone %5.2f %% (X server %.2f %%)\n",
                    names[i], reporter.get(runs[i], "cpu_percent"), reporter.get(runs[i], "xvfb_percent"),
                    reporter.get(runs[i], "library_percent"), reporter.get(runs[i], "library_xvfb_percent"));
    }
    double k1 = reporter.get(runs[0], "cpu_percent"), k2 = reporter.get(runs[1], "cpu_percent");
    if (k1 >= 0 && k2 >= 0) std::printf("K = 2 costs %+.2f points of a core over K = 1 (goal: at most +1)\n", k2 - k1);
    benchmark::Shutdown();
    return 0;
}
