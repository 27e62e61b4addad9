// Programs the window tests start: a private X server, the game, xdotool.
#pragma once

#include <dlfcn.h>
#include <fcntl.h>
#include <signal.h>
#include <spawn.h>
#include <sys/wait.h>
#include <unistd.h>

#include <algorithm>
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <filesystem>
#include <string>
#include <thread>
#include <vector>

inline bool have_program(const char* name) {
    return std::system((std::string("command -v ") + name + " >/dev/null 2>&1").c_str()) == 0;
}

// Runs a shell command to its end; the first line of its standard output,
// without the line break ("" when it printed nothing or could not start).
inline std::string shell(const std::string& command) {
    std::string out;
    FILE* pipe = popen(command.c_str(), "r");
    if (!pipe) return out;
    char buffer[512];
    while (std::fgets(buffer, sizeof buffer, pipe)) out += buffer;
    pclose(pipe);
    out.resize(std::min(out.find_first_of("\r\n"), out.size()));
    return out;
}

// Starts args[0] with exactly the given environment, in `dir` when it is not
// empty; its standard output goes to /dev/null when `quiet`. -1 on failure.
inline pid_t spawn(const std::vector<std::string>& args, const std::vector<std::string>& env, const std::string& dir,
                   bool quiet = false) {
    std::vector<char*> argv, envp;
    for (const std::string& a : args) argv.push_back(const_cast<char*>(a.c_str()));
    argv.push_back(nullptr);
    for (const std::string& e : env) envp.push_back(const_cast<char*>(e.c_str()));
    envp.push_back(nullptr);
    posix_spawn_file_actions_t actions;
    posix_spawn_file_actions_init(&actions);
    if (!dir.empty()) posix_spawn_file_actions_addchdir_np(&actions, dir.c_str());
    if (quiet) posix_spawn_file_actions_addopen(&actions, 1, "/dev/null", O_WRONLY, 0);
    pid_t pid = -1;
    if (posix_spawn(&pid, args[0].c_str(), &actions, nullptr, argv.data(), envp.data()) != 0) pid = -1;
    posix_spawn_file_actions_destroy(&actions);
    return pid;
}

// The child's exit code, 128 + signal when a signal ended it, or -1 while it
// still runs after `limit`.
inline int wait_exit(pid_t pid, std::chrono::milliseconds limit) {
    auto end = std::chrono::steady_clock::now() + limit;
    do {
        int status = 0;
        if (waitpid(pid, &status, WNOHANG) == pid)
            return WIFEXITED(status) ? WEXITSTATUS(status) : 128 + WTERMSIG(status);
        std::this_thread::sleep_for(std::chrono::milliseconds(50));
    } while (std::chrono::steady_clock::now() < end);
    return -1;
}

// A virtual X server of the test's own on the first free display number in
// [first, last); `display` stays empty when none could be started.
struct PRIVATE_XVFB {
    pid_t pid = -1;
    std::string display;

    void start(int first, int last, const std::string& screen = "800x600x24") {
        namespace fs = std::filesystem;
        for (int n = first; n < last; n++) {
            std::string socket = "/tmp/.X11-unix/X" + std::to_string(n);
            if (fs::exists("/tmp/.X" + std::to_string(n) + "-lock") || fs::exists(socket)) continue;
            pid = spawn({"/usr/bin/env", "Xvfb", ":" + std::to_string(n), "-screen", "0", screen, "-nolisten", "tcp"},
                        {std::string("PATH=") + std::getenv("PATH")}, "");
            for (int i = 0; i < 100 && !fs::exists(socket); i++)
                std::this_thread::sleep_for(std::chrono::milliseconds(100));
            if (fs::exists(socket)) {
                display = ":" + std::to_string(n);
                return;
            }
            stop();
        }
    }
    void stop() {
        if (pid > 0) {
            kill(pid, SIGTERM);
            waitpid(pid, nullptr, 0);
        }
        pid = -1;
    }
};

// Presses a window's close button as a window manager does, through the few
// Xlib calls it needs, loaded at run time so no X headers are involved.
// `display` none means the one in DISPLAY.
inline bool send_close_request(const char* display, unsigned long window) {
    struct CLIENT_MESSAGE {
        int type;
        unsigned long serial;
        int send_event;
        void* display;
        unsigned long window;
        unsigned long message_type;
        int format;
        long data[5];
    };
    union EVENT {
        CLIENT_MESSAGE client;
        long pad[24];
    };
    void* x11 = dlopen("libX11.so.6", RTLD_NOW);
    if (!x11) return false;
    auto open_display = reinterpret_cast<void* (*)(const char*)>(dlsym(x11, "XOpenDisplay"));
    auto intern_atom = reinterpret_cast<unsigned long (*)(void*, const char*, int)>(dlsym(x11, "XInternAtom"));
    auto send_event = reinterpret_cast<int (*)(void*, unsigned long, int, long, EVENT*)>(dlsym(x11, "XSendEvent"));
    auto flush = reinterpret_cast<int (*)(void*)>(dlsym(x11, "XFlush"));
    auto close_display = reinterpret_cast<int (*)(void*)>(dlsym(x11, "XCloseDisplay"));
    if (!open_display || !intern_atom || !send_event || !flush || !close_display) return false;
    void* d = open_display(display);
    if (!d) return false;
    EVENT event = {};
    event.client.type = 33;  // ClientMessage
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

// Destroys a window as another client may, through Xlib loaded at run time.
inline bool destroy_window(const char* display, unsigned long window) {
    void* x11 = dlopen("libX11.so.6", RTLD_NOW);
    if (!x11) return false;
    auto open_display = reinterpret_cast<void* (*)(const char*)>(dlsym(x11, "XOpenDisplay"));
    auto destroy = reinterpret_cast<int (*)(void*, unsigned long)>(dlsym(x11, "XDestroyWindow"));
    auto sync = reinterpret_cast<int (*)(void*, int)>(dlsym(x11, "XSync"));
    auto close_display = reinterpret_cast<int (*)(void*)>(dlsym(x11, "XCloseDisplay"));
    if (!open_display || !destroy || !sync || !close_display) return false;
    void* d = open_display(display);
    if (!d) return false;
    destroy(d, window);
    sync(d, 0);
    close_display(d);
    return true;
}
