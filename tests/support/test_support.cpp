#include "support/test_support.h"

#include <cstdio>
#include <cstdlib>
#include <filesystem>
#include <string>
#include <system_error>
#include <vector>

#include <gtest/gtest.h>
#include <unistd.h>

void start_headless_runtime_for_tests() {
    if (!start_runtime_headless()) {
        std::fputs("the library could not start without a display\n", stderr);
        std::abort();
    }
    reset_runtime_for_tests();
    set_mode(8);
}

FRAME_RESULT step_frames(int n) {
    for (int i = 0; i < n; ++i) {
        FRAME_RESULT r = run_frame(false);
        if (r != FRAME_CONTINUE) return r;
    }
    return FRAME_CONTINUE;
}

namespace {
// Most fixtures leave their folders in place so that a failing test's files
// can be looked at while it runs; they all go when the test program ends.
// A forked child that exits normally must not take its parent's folders.
struct TempDirs {
    pid_t owner = getpid();
    std::vector<std::string> dirs;
    ~TempDirs() {
        if (getpid() != owner) return;
        for (const std::string& d : dirs) {
            std::error_code ignored;
            std::filesystem::remove_all(d, ignored);
        }
    }
};
TempDirs temp_dirs;

// A test skips when this machine lacks a tool it needs (an X server,
// xdotool). CI installs them all, so there a skip fails the program.
struct CI_RUNS_EVERY_TEST : ::testing::Environment {
    void TearDown() override {
        const char* ci = std::getenv("KELBIX_CI");
        int skipped = ::testing::UnitTest::GetInstance()->skipped_test_count();
        if (ci && std::string(ci) == "1" && skipped > 0)
            ADD_FAILURE() << skipped << " test(s) skipped with KELBIX_CI=1; CI installs what every test needs";
    }
};
[[maybe_unused]] ::testing::Environment* const ci_runs_every_test =
    ::testing::AddGlobalTestEnvironment(new CI_RUNS_EVERY_TEST);
}  // namespace

std::string make_temp_dir(const char* tag) {
    std::string pattern = (std::filesystem::temp_directory_path() / (std::string("kelbix-") + tag + "-XXXXXX")).string();
    if (!mkdtemp(pattern.data())) std::abort();
    temp_dirs.dirs.push_back(pattern);
    return pattern;
}
