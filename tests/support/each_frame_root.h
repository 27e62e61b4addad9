// The main program of a test that only watches: runs `each` at every step.
#pragma once

#include <functional>
#include <utility>

#include "support/test_support.h"

struct each_frame_root : CPROCESS {
    std::function<void()> each;
    explicit each_frame_root(std::function<void()> f) : each(std::move(f)) { register_main_process(this, "root"); }
    PROCESS_BODY body() override {
        for (;;) {
            each();
            co_await frame();
        }
    }
    void draw_hook(BITMAP*) override {}
};
