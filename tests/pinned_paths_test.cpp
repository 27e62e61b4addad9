// Main paths of the runtime that the other tests pass by: the order of the
// execute pass by priority and its re-sorting, kills and signals within one
// pass, the frame-rate measurement and the frame wait, and 16-bit
// collections in a mode whose colour layout differs from the file's.
#include <allegro.h>
#include <gtest/gtest.h>

#include <functional>
#include <string>
#include <vector>

#include "graphics_fixture.h"

namespace {

// Logs its tag at every step and runs an optional action, then waits
// `percent` at its frame point.
struct actor : CPROCESS {
    char tag;
    std::string* log;
    std::function<void(actor*)> act;
    int percent = 100;
    actor(char t, std::string* l, int prio, std::function<void(actor*)> a = {}) : tag(t), log(l), act(std::move(a)) {
        priority = prio;
        register_process(this, "actor");
    }
    PROCESS_BODY body() override {
        for (;;) {
            *log += tag;
            if (act) act(this);
            co_await frame(percent);
        }
    }
    void draw_hook(BITMAP*) override {}
};

// The main program: priority -512, runs a callback at each step.
struct main_program : CPROCESS {
    std::string* log;
    std::function<void(main_program*, int)> each;
    int steps = 0;
    main_program(std::string* l, std::function<void(main_program*, int)> f) : log(l), each(std::move(f)) {
        register_main_process(this, "main_program");
    }
    PROCESS_BODY body() override {
        for (;;) {
            *log += 'M';
            if (each) each(this, steps++);
            co_await frame();
        }
    }
    void draw_hook(BITMAP*) override {}
};

// The processes of the priority list, first to run first.
std::string priority_order() {
    std::string out;
    for (int16_t s = process_table.priority_head; s != -1; s = process_table.priority_next[s]) {
        CPROCESS* p = process_table.slots[s];
        out += std::strcmp(p->type_name, "actor") == 0 ? static_cast<actor*>(p)->tag : 'M';
    }
    return out;
}

class Pinned : public ::testing::Test {
protected:
    std::string log;
    void SetUp() override { start_headless_runtime_for_tests(); }
    void step(int n = 1) {
        for (int i = 0; i < n; ++i) ASSERT_EQ(run_frame(false), FRAME_CONTINUE);
    }
};

}  // namespace

TEST_F(Pinned, ProcessesRunByDescendingPriorityWithTheMainProgramLast) {
    new main_program(&log, [&](main_program*, int n) {
        if (n != 0) return;
        new actor('a', &log, 0);
        new actor('b', &log, 10);
        new actor('c', &log, -3);
        new actor('d', &log, 5);
        new actor('e', &log, -511);
    });
    begin_frames();
    step(2);
    log.clear();
    step(2);
    EXPECT_EQ(log, "bdaceMbdaceM");
}

// A changed priority is applied by the reorder pass, and re-applied in every
// pass until the body continues, each time in front of its equals.
TEST_F(Pinned, AChangedPriorityIsReSortedUntilTheBodyContinues) {
    actor* p = nullptr;
    new main_program(&log, [&](main_program*, int n) {
        if (n == 0) {
            new actor('q', &log, 7);
            p = new actor('p', &log, 0, [](actor* self) {
                // The first step changes the priority and waits four frames.
                self->percent = self->priority == 7 ? 100 : 400;
                self->priority = 7;
            });
        }
        if (n == 3) new actor('r', &log, 7);  // enters in front of its equals
    });
    begin_frames();
    step(1);  // the actors enter the table
    EXPECT_EQ(priority_order(), "qpM");
    step(1);  // p runs, changes its priority and waits
    EXPECT_EQ(priority_order(), "pqM") << "re-sorted in front of its equal";
    step(2);  // r is made, then enters in front of p
    step(1);
    EXPECT_EQ(priority_order(), "prqM") << "p still waits: re-sorted again in front of r";
    step(1);  // p continues: from now on its priority is settled
    log.clear();
    step(1);
    EXPECT_EQ(log, "prqM");
    new actor('s', &log, 7);
    step(2);
    EXPECT_EQ(priority_order(), "sprqM") << "a settled priority is not re-sorted";
}

TEST_F(Pinned, AProcessKilledEarlierInThePassDoesNotRun) {
    actor* victim = nullptr;
    bool kill = false;
    new main_program(&log, [&](main_program*, int n) {
        if (n != 0) return;
        new actor('k', &log, 10, [&](actor*) {
            if (kill) signal(victim, STATUS_DEAD);
        });
        victim = new actor('v', &log, 0);
    });
    begin_frames();
    step(2);
    log.clear();
    kill = true;
    step(1);
    EXPECT_EQ(log, "kM");
    kill = false;
    step(1);
    EXPECT_EQ(log, "kMkM");
}

// A code of 100 or more gives code - 100 to a process still in the spawn list.
TEST_F(Pinned, SignalTypeReachesTheSpawnListWithCodesOfAHundredOrMore) {
    // Whatever their status, live new processes run their first step.
    struct CASE {
        int code, status;
        const char* log;
    } cases[] = {{100, STATUS_DEAD, "MMM"}, {103, 3, "MkkMM"}, {102, 2, "MkkMM"}, {101, 1, "MkkMkkM"}, {3, 3, "MkkMM"}};
    for (const CASE& c : cases) {
        SCOPED_TRACE(testing::Message() << "code " << c.code);
        start_headless_runtime_for_tests();
        log.clear();
        std::vector<actor*> kids;
        new main_program(&log, [&](main_program*, int n) {
            if (n != 0) return;
            for (int i = 0; i < 2; ++i) kids.push_back(new actor('k', &log, 0));
            signal_type("actor", c.code);
            for (actor* k : kids) EXPECT_EQ(k->status, c.status);
        });
        begin_frames();
        step(3);
        EXPECT_EQ(log, c.log);
    }
}

// fps = frames counted x 100 / fps_ticks once more than 100 ticks passed; the
// count includes the frame just drawn.
TEST_F(Pinned, FrameRateIsMeasuredOnceMoreThanASecondPassed) {
    fps_ticks = 101;
    measure_frame_rate();  // starts a fresh count
    EXPECT_EQ(fps_ticks.load(), 0);
    for (int i = 0; i < 49; ++i) {
        fps_ticks = 100;  // exactly one second: not yet
        measure_frame_rate();
    }
    EXPECT_EQ(fps_ticks.load(), 100);
    fps_ticks = 200;
    measure_frame_rate();
    EXPECT_FLOAT_EQ(fps, 25.0f);  // 50 frames in 200 ticks
    EXPECT_EQ(fps_ticks.load(), 0);
}

// A frame slower than its period finds the gate open: it does not wait for
// a further tick (there is no timer here to give one, so waiting would never
// end) and closes the gate for the next frame.
TEST_F(Pinned, ASlowFrameDoesNotWaitForAnotherTick) {
    for (int frame = 0; frame < 3; ++frame) {
        SCOPED_TRACE(frame);
        frame_gate = 0;
        wait_frame_tick();
        EXPECT_EQ(frame_gate.load(), 1);
    }
}

// The file keeps red in bits 11..15; in a mode where the library keeps it in
// the low bits every pixel is re-encoded, and pink stays transparent.
TEST_F(Pinned, SixteenBitCollectionsAreReEncodedForARedLowLayout) {
    const int r_shift = _rgb_r_shift_16, g_shift = _rgb_g_shift_16, b_shift = _rgb_b_shift_16;
    _rgb_r_shift_16 = 0;
    _rgb_g_shift_16 = 5;
    _rgb_b_shift_16 = 11;
    set_colour_depth(16);
    ASSERT_EQ(set_mode(8), 1);
    EXPECT_EQ(video_state.bgr16, 1);

    std::string dir = make_temp_dir("bgr16");
    FPG_BYTES f(2);
    f.graphic16(1, 4, 1, {0xF800, 0x07E0, 0x001F, 0xF81F});  // red, green, blue, pink
    f.save(dir + "/c16.fpg");
    int id = load_fpg((dir + "/c16.fpg").c_str());
    BITMAP* b = graphic_bitmap(id, 1);
    ASSERT_NE(b, nullptr);
    const int want[4] = {0x001F, 0x07E0, 0xF800, 0xF81F};
    for (int x = 0; x < 4; ++x) {
        SCOPED_TRACE(x);
        EXPECT_EQ(getpixel(b, x, 0), want[x]);
    }
    EXPECT_EQ(bitmap_mask_color(b), 0xF81F);

    _rgb_r_shift_16 = r_shift;
    _rgb_g_shift_16 = g_shift;
    _rgb_b_shift_16 = b_shift;
    set_colour_depth(8);
    set_mode(8);
}
