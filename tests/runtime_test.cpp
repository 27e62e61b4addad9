// The frame loop's ending rules, the exit request, and the clock's helpers.
#include <gtest/gtest.h>

#include <cstdio>
#include <functional>
#include <string>

#include "support/test_support.h"

namespace {

// A main process that calls the callback given to it once per frame with its step number (0, 1, 2,
// ...), then yields with co_await frame(). Registering in the constructor is what puts it in the
// frame loop. The steps field counts the calls already made, so a test can read it to tell whether
// the process ran in a frame.
struct scripted : CPROCESS {
    std::function<void(scripted*, int)> each;
    int steps = 0;
    explicit scripted(std::function<void(scripted*, int)> f) : each(std::move(f)) {
        register_main_process(this, "scripted");
    }
    // The loop never returns by itself: the tests end the process by setting its status to
    // STATUS_DEAD, or by having the frame loop end.
    PROCESS_BODY body() override {
        for (;;) {
            each(this, steps++);
            co_await frame();
        }
    }
    // Draws nothing, so these tests exercise only the loop's control flow.
    void draw_hook(BITMAP*) override {}
};

// Given to set_exit_query_hook below: returning 0 refuses a close, and the test checks that
// exit_requested then stays 0.
int refuse_exit() { return 0; }

}  // namespace

// Traced: frame 1 runs step 0, and frame 2 runs step 1, which requests the exit. Frame 3 returns
// FRAME_END before any process runs, so steps is still 2 and the code and text of the request are
// kept.
TEST(FrameLoop, ExitRequestEndsTheLoopAtTheTopOfTheNextFrame) {
    start_headless_runtime_for_tests();
    auto* p = new scripted([](scripted*, int step) {
        if (step == 1) request_exit("Fin del juego", 7);
    });
    begin_frames();
    EXPECT_EQ(run_frame(false), FRAME_CONTINUE);
    EXPECT_EQ(run_frame(false), FRAME_CONTINUE);  // the request is made in this frame, which completes
    EXPECT_EQ(p->steps, 2);
    EXPECT_EQ(run_frame(false), FRAME_END);  // no process runs in the ending frame
    EXPECT_EQ(p->steps, 2);
    EXPECT_EQ(exit_code, 7);
    EXPECT_STREQ(exit_text, "Fin del juego");
}

// A close-button press first asks the hook. A refusing hook leaves no request and the frame
// continues. With the hook cleared to nullptr, the same press ends the next frame.
TEST(FrameLoop, ExitQueryHookCanRefuse) {
    start_headless_runtime_for_tests();
    new scripted([](scripted*, int) {});
    set_exit_query_hook(refuse_exit);
    begin_frames();
    close_button_hook();
    EXPECT_EQ(run_frame(false), FRAME_CONTINUE);
    EXPECT_EQ(exit_requested.load(), 0);
    set_exit_query_hook(nullptr);
    close_button_hook();
    EXPECT_EQ(run_frame(false), FRAME_END);
}

// Two separate ways to reach FRAME_STOP: every process has died, or no mode is open while a
// process is still alive.
TEST(FrameLoop, StopsWithoutAModeOrWithoutProcesses) {
    start_headless_runtime_for_tests();
    new scripted([](scripted* self, int step) {
        if (step == 2) self->status = STATUS_DEAD;
    });
    begin_frames();
    // step_frames(2) runs steps 0 and 1. The next frame runs step 2, which kills the only process.
    EXPECT_EQ(step_frames(2), FRAME_CONTINUE);
    EXPECT_EQ(run_frame(false), FRAME_STOP);  // the last process died in this frame

    // A second headless start, reset without opening a mode: even with a live process, the first
    // frame stops.
    ASSERT_TRUE(start_runtime_headless());
    reset_runtime_for_tests();  // no mode opened this time
    new scripted([](scripted*, int) {});
    begin_frames();
    EXPECT_EQ(run_frame(false), FRAME_STOP);
}

// The text is copied and cut to 127 characters (300 in, 127 out). A null text gives an empty one,
// but the code is still set.
TEST(FrameLoop, ExitTextIsBoundedTo127Characters) {
    std::string long_text(300, 'x');
    request_exit(long_text.c_str(), 0);
    EXPECT_EQ(std::string(exit_text), std::string(127, 'x'));
    request_exit(nullptr, 3);
    EXPECT_STREQ(exit_text, "");
    EXPECT_EQ(exit_code, 3);
    // Clears the request that these calls raised, so that a later test in this binary does not see
    // a pending exit.
    exit_requested = 0;
}

// Runs the built program through a shell under three environments. Each run must exit nonzero and
// print exactly one line saying why. An empty DISPLAY reads the same as an unset one.
TEST(Program, WithoutADisplayItSaysWhichAndFails) {
    struct Case {
        const char* env;
        const char* said;
    } cases[] = {
        {"env -u DISPLAY", "(DISPLAY is not set)"},
        {"env DISPLAY=", "(DISPLAY is not set)"},
        // A display number no server listens on.
        {"env DISPLAY=:4093", "(DISPLAY=:4093 could not be opened)"},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.env);
        std::string cmd = std::string(c.env) + " " KELBIX_GAME_DIR "/kelbix 2>&1";
        FILE* out = popen(cmd.c_str(), "r");
        ASSERT_NE(out, nullptr);
        std::string text;
        char buf[256];
        while (std::fgets(buf, sizeof buf, out)) text += buf;
        // pclose gives the shell's wait status, so any failing exit or signal makes it nonzero.
        int status = pclose(out);
        EXPECT_NE(status, 0);
        EXPECT_EQ(text, std::string("cannot start: no display or system driver available ") + c.said + "\n");
    }
}

// One frame adds every pending tick to the timers at once (4 in, 4 on timers 0 and 9) and drains
// the counter to 0.
TEST(Clock, TimersAdvanceByThePendingTicks) {
    start_headless_runtime_for_tests();
    new scripted([](scripted*, int) {});
    begin_frames();
    pending_ticks = 4;
    run_frame(false);
    EXPECT_EQ(timers[0], 4);
    EXPECT_EQ(timers[9], 4);
    EXPECT_EQ(pending_ticks.load(), 0);
}

// Both ends are inclusive. A reversed range such as (10, 9) returns its first argument rather than
// failing.
TEST(Maths, RandRangeStaysInItsBounds) {
    seed_random(1);
    for (int i = 0; i < 20000; ++i) {
        int r = rand_range(0, 3);
        ASSERT_GE(r, 0);
        ASSERT_LE(r, 3);
        ASSERT_EQ(rand_range(5, 5), 5);
        int odd = rand_range(10, 9);  // an empty range gives its lower end
        ASSERT_EQ(odd, 10);
    }
    // Every value of a small range comes up.
    int seen[4] = {};
    // 1000 draws over four values expect about 250 each, and 150 leaves wide room for chance.
    for (int i = 0; i < 1000; ++i) seen[rand_range(0, 3)]++;
    for (int v : seen) EXPECT_GT(v, 150);
}

// The runtime's own generator, bit for bit: replays recorded anywhere draw
// these. The figures come from an independent implementation of the same
// generator (checked against its published reference output).
TEST(Maths, TheSameSeedGivesTheSameDrawsEverywhere) {
    // The exact values random_bits returns after seeding, in order, for two seeds.
    const struct {
        int seed;
        int draws[8];
    } cases[] = {{1, {10778, 13665, 948, 15019, 8242, 19673, 16049, 9293}},
                 {4242, {17765, 17931, 29796, 8973, 15307, 13148, 7822, 8817}}};
    for (const auto& c : cases) {
        seed_random(c.seed);
        for (int want : c.draws) EXPECT_EQ(random_bits(), want) << "seed " << c.seed;
    }
    seed_random(4242);
    // The first draw after this seed is 17765, so rand_range draws from the same stream as
    // random_bits.
    EXPECT_EQ(rand_range(0, 1), 1);  // 17765 >= 16384
}

// The distance is approximate and can run above the true one: (3, 4) gives 6 rather than 5, and
// (100, 100) gives 143 rather than about 141. The tables are indexed in whole degrees and hold an
// entry 360 that equals entry 0.
TEST(Maths, ApproxDistanceAndAngleTables) {
    struct {
        int x1, y1, x2, y2, want;
    } cases[] = {{0, 0, 3, 4, 6}, {0, 0, 100, 0, 100}, {0, 0, 100, 100, 143}, {5, 5, -5, -5, 14}};
    for (auto& c : cases)
        EXPECT_EQ(approx_distance(c.x1, c.y1, c.x2, c.y2), c.want)
            << "approx_distance(" << c.x1 << ", " << c.y1 << ", " << c.x2 << ", " << c.y2 << ")";
    EXPECT_FLOAT_EQ(sin_table[90], 1.0f);
    EXPECT_NEAR(cos_table[90], 0.0f, 1e-7);
    EXPECT_NEAR(sin_table[360], sin_table[0], 1e-6);
    EXPECT_FLOAT_EQ(cos_table[180], -1.0f);
}
