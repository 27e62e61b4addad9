#include "support/test_support.h"

#include <cstdio>
#include <cstdlib>
#include <filesystem>
#include <string>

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

std::string make_temp_dir(const char* tag) {
    std::string pattern = (std::filesystem::temp_directory_path() / (std::string("kelbix-") + tag + "-XXXXXX")).string();
    if (!mkdtemp(pattern.data())) std::abort();
    return pattern;
}
