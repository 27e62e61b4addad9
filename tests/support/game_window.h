// The real program in a virtual X server of the test's own, started from a
// temporary copy of its folder with a home folder of its own (for ALSA's
// configuration), so a test may damage the copy or write the record freely.
#pragma once

#include <signal.h>
#include <sys/wait.h>

#include <chrono>
#include <filesystem>
#include <string>
#include <system_error>

#include "support/child_process.h"
#include "support/test_support.h"

struct GAME_IN_XVFB {
    PRIVATE_XVFB xvfb;
    std::string display, game_dir, home;
    pid_t game = -1;

    // Starts the server on a free display in [first, last) and makes the
    // copies; false when the server did not start.
    bool prepare(int first, int last, const char* tag) {
        namespace fs = std::filesystem;
        xvfb.start(first, last);
        display = xvfb.display;
        if (display.empty()) return false;
        game_dir = make_temp_dir(tag);
        fs::copy(KELBIX_GAME_DIR, game_dir, fs::copy_options::recursive | fs::copy_options::overwrite_existing);
        home = make_temp_dir("x11-home");
        return true;
    }

    // Kills a game still running, stops the server and removes the copies.
    void finish() {
        if (game > 0 && wait_exit(game, std::chrono::milliseconds(0)) < 0) {
            kill(game, SIGKILL);
            waitpid(game, nullptr, 0);
        }
        game = -1;
        xvfb.stop();
        std::error_code ignored;
        if (!game_dir.empty()) std::filesystem::remove_all(game_dir, ignored);
        if (!home.empty()) std::filesystem::remove_all(home, ignored);
    }
};
