// The runtime as the library benchmarks use it: started once without a
// display, reset before each benchmark, with processes that only wait.
#pragma once

#include <cstdlib>

#include "runtime/vexo_testing.h"

// Started once per program; every table reset and a fresh 640 x 480 8-bit mode.
inline void start_afresh() {
    static bool started = start_runtime_headless();
    if (!started) std::abort();
    reset_runtime_for_tests();
    if (!set_mode(8)) std::abort();
}

// A process that does nothing but reach its frame point; with a type it is
// registered as the game's processes are, without one the caller places it.
struct still : CPROCESS {
    still() = default;
    explicit still(const char* type) { register_process(this, type); }
    PROCESS_BODY body() override {
        for (;;) co_await frame();
    }
    void draw_hook(BITMAP*) override {}
};
