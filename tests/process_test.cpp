// The process model driven frame by frame: family tree, table order, slot and
// id reuse, spawn-list overflow, frame points with percentages, statuses.
#include <gtest/gtest.h>

#include <functional>
#include <string>
#include <vector>

#include "support/test_support.h"

namespace {

int frame_no = 0;  // frames stepped since the fixture started

FRAME_RESULT step() {
    FRAME_RESULT r = run_frame(false);
    ++frame_no;
    return r;
}

// Idles at plain frame points forever.
struct idler : CPROCESS {
    explicit idler(int z0 = 0, int prio = 0) {
        z = z0;
        priority = prio;
        register_process(this, "idler");
    }
    PROCESS_BODY body() override {
        for (;;) co_await frame();
    }
    void draw_hook(BITMAP*) override {}
};

// Records the frame of each step and waits `percent` at its frame point.
struct waiter : CPROCESS {
    int percent;
    std::vector<int>* steps;
    waiter(int pct, std::vector<int>* log) : percent(pct), steps(log) { register_process(this, "waiter"); }
    PROCESS_BODY body() override {
        for (;;) {
            steps->push_back(frame_no);
            co_await frame(percent);
        }
    }
    void draw_hook(BITMAP*) override {}
};

// Appends its tag to a shared log at every step.
struct tracer : CPROCESS {
    char tag;
    std::string* log;
    tracer(char t, std::string* l, int z0 = 0) : tag(t), log(l) {
        z = z0;
        register_process(this, "tracer");
    }
    PROCESS_BODY body() override {
        for (;;) {
            *log += tag;
            co_await frame();
        }
    }
    void draw_hook(BITMAP*) override {}
};

// Runs a callback on its first step, then idles; the root of each test.
struct root : CPROCESS {
    std::function<void(root*)> first;
    explicit root(std::function<void(root*)> f) : first(std::move(f)) { register_main_process(this, "root"); }
    PROCESS_BODY body() override {
        first(this);
        for (;;) co_await frame();
    }
    void draw_hook(BITMAP*) override {}
};

class Processes : public ::testing::Test {
protected:
    void SetUp() override {
        start_headless_runtime_for_tests();
        frame_no = 0;
    }
    void start(std::function<void(root*)> first = [](root*) {}) {
        main = new root(std::move(first));
        begin_frames();
    }
    root* main = nullptr;
};

std::vector<CPROCESS*> children_youngest_first(CPROCESS* f) {
    std::vector<CPROCESS*> out;
    for (CPROCESS* c = f->child; c; c = c->older_sibling == c ? nullptr : c->older_sibling) out.push_back(c);
    return out;
}

std::vector<CPROCESS*> z_order() {
    std::vector<CPROCESS*> out;
    for (int16_t s = process_table.z_head; s != -1; s = process_table.z_next[s])
        out.push_back(process_table.slots[s]);
    return out;
}

}  // namespace

TEST(IdStack, LastFreedFirstAndBounded) {
    CID_STACK s;
    clear_ids(s);
    EXPECT_EQ(pop_free_id(s), 0);
    push_free_id(s, 4);
    push_free_id(s, 9);
    EXPECT_EQ(pop_free_id(s), 10);
    EXPECT_EQ(pop_free_id(s), 5);
    for (int i = 0; i < 1025; ++i) push_free_id(s, uint16_t(i));
    EXPECT_EQ(s.top, 1024);
    EXPECT_EQ(pop_free_id(s), 1024);  // slot 1023; the 1025th push was dropped
}

TEST_F(Processes, NewChildIsYoungestWithDefaults) {
    CPROCESS* a = nullptr;
    CPROCESS* b = nullptr;
    start([&](root*) {
        a = new idler();
        b = new idler();
    });
    step();
    EXPECT_EQ(a->father, main);
    EXPECT_EQ(main->child, b);
    EXPECT_EQ(b->older_sibling, a);
    EXPECT_EQ(a->older_sibling, a);
    EXPECT_EQ(a->younger_sibling, b);
    EXPECT_EQ(b->younger_sibling, b);
    EXPECT_EQ(b->size, 100);
    EXPECT_EQ(b->file, 1);
    EXPECT_EQ(b->status, STATUS_ALIVE);
    EXPECT_EQ(run_flags(b), POS_ARMED | Z_APPLIED | PRIORITY_APPLIED);
    EXPECT_STREQ(process_type_name(b), "idler");
    EXPECT_EQ(main->priority, -512);
}

TEST_F(Processes, RemovingAFatherHandsItsChildrenOn) {
    start();
    CPROCESS *A, *B, *C, *D, *E;
    current_index = table_slot(main);  // create as the main program's children
    A = new idler();
    B = new idler();
    C = new idler();
    current_index = -1;
    // D and E are B's children: make B their father by hand.
    D = new idler();
    E = new idler();
    D->father = B;
    link_to_father(D);
    E->father = B;
    link_to_father(E);

    unlink_from_tree(B);
    EXPECT_EQ(D->father, main);
    EXPECT_EQ(E->father, main);
    EXPECT_EQ(children_youngest_first(main), (std::vector<CPROCESS*>{C, E, D, A}));
    EXPECT_EQ(E->younger_sibling, C);
    EXPECT_EQ(A->younger_sibling, D);

    // Removing the only child of C, which has children of its own: C's child
    // becomes that child's youngest child.
    CPROCESS* only = new idler();
    only->father = C;
    link_to_father(only);
    CPROCESS* g1 = new idler();
    g1->father = only;
    link_to_father(g1);
    CPROCESS* g2 = new idler();
    g2->father = only;
    link_to_father(g2);
    unlink_from_tree(only);
    EXPECT_EQ(C->child, g2);
    EXPECT_EQ(children_youngest_first(C), (std::vector<CPROCESS*>{g2, g1}));
    // B and `only` still wait in the spawn list, which destroys them.
}

TEST_F(Processes, NewProcessesRunAndDrawInCreationOrderBeforeOlderEquals) {
    std::string log;
    start([&](root*) { new tracer('X', &log); });
    step();  // X enters
    current_index = table_slot(main);
    new tracer('A', &log);
    new tracer('B', &log);
    current_index = -1;
    step();  // X runs alone; A and B enter
    log.clear();
    step();
    EXPECT_EQ(log, "ABX");
    std::vector<CPROCESS*> z = z_order();
    ASSERT_EQ(z.size(), 4u);
    EXPECT_EQ(static_cast<tracer*>(z[0])->tag, 'A');
    EXPECT_EQ(static_cast<tracer*>(z[1])->tag, 'B');
    EXPECT_EQ(static_cast<tracer*>(z[2])->tag, 'X');  // drawn last of the three: on top
}

TEST_F(Processes, FreedSlotsAreReusedLastFreedFirst) {
    std::vector<CPROCESS*> made;
    start([&](root*) {
        for (int i = 0; i < 9; ++i) made.push_back(new idler());
    });
    step();
    // main has slot 0, the idlers slots 1..9.
    CPROCESS* at3 = process_table.slots[3];
    CPROCESS* at7 = process_table.slots[7];
    at3->status = STATUS_DEAD;
    step();
    at7->status = STATUS_DEAD;
    step();
    current_index = table_slot(main);
    CPROCESS* first = new idler();
    step();
    CPROCESS* second = new idler();
    current_index = -1;
    step();
    EXPECT_EQ(table_slot(first), 7);
    EXPECT_EQ(table_slot(second), 3);
}

TEST_F(Processes, FullTableAndSpawnOverflowDestroyTheExtraOnes) {
    start([&](root*) {
        for (int i = 0; i < 1030; ++i) new idler();
    });
    step();
    // 1024 fit in the spawn list, 6 overflowed and were discarded; the table
    // holds the main program plus 1023 of them.
    EXPECT_EQ(process_table.live_count, 1024);
    EXPECT_EQ(spawn_list.overflow_head, nullptr);
    int listed = int(children_youngest_first(main).size());
    EXPECT_EQ(listed, 1023);  // the refused one left the tree
    step();
    EXPECT_EQ(process_table.live_count, 1024);
}

TEST_F(Processes, HiddenProcessesDoNotStopTheDepthInsertion) {
    CPROCESS* hidden = nullptr;
    start([&](root*) {
        hidden = new idler(0);
        hidden->coord_space = 2;
    });
    main->z = -100;  // keep the main program at the back, out of the way
    step();
    current_index = table_slot(main);
    CPROCESS* deep = new idler(10);
    current_index = -1;
    // Insertion skips the hidden process. (The reorder pass of the same frame
    // then re-sorts the newcomer, whose depth differs from its default copy.)
    spawn_pass();
    std::vector<CPROCESS*> z = z_order();
    ASSERT_EQ(z.size(), 3u);
    EXPECT_EQ(z[0], hidden);
    EXPECT_EQ(z[1], deep);
}

TEST_F(Processes, DepthChangedAndRestoredWithinAStepIsNotMoved) {
    CPROCESS *a = nullptr, *b = nullptr;
    start([&](root*) {
        a = new idler(5);
        b = new idler(5);
    });
    for (int i = 0; i < 3; ++i) step();  // until both have continued once and their depth is settled
    std::vector<CPROCESS*> before = z_order();
    a->z = 9;
    a->z = 5;
    step();
    EXPECT_EQ(z_order(), before);
    b->z = 9;  // a real change moves it in front of the shallower ones
    step();
    EXPECT_EQ(z_order().front(), b);
}

struct PercentCase {
    int percent;
    std::vector<int> steps;  // frames in which the body ran, from frame 1 on
};

class FramePercent : public Processes, public ::testing::WithParamInterface<PercentCase> {};

TEST_P(FramePercent, BodyContinuesAfterThePaidPercentage) {
    const PercentCase& c = GetParam();
    std::vector<int> steps;
    start([&](root*) { new waiter(c.percent, &steps); });
    step();  // frame 0: created
    for (int i = 0; i < 9; ++i) step();
    EXPECT_EQ(steps, c.steps) << "frame(" << c.percent << ")";
}

INSTANTIATE_TEST_SUITE_P(Table, FramePercent,
                         ::testing::Values(PercentCase{100, {1, 2, 3, 4, 5, 6, 7, 8, 9}},
                                           PercentCase{200, {1, 3, 5, 7, 9}},
                                           PercentCase{300, {1, 4, 7}},
                                           PercentCase{250, {1, 3, 6, 8}},
                                           PercentCase{50, {1, 2, 3, 4, 5, 6, 7, 8, 9}}));

TEST_F(Processes, WaitingProcessesAreDrawnWhileTheirDebtIsAtLeastOneFrame) {
    std::vector<int> steps;
    waiter* w = nullptr;
    start([&](root*) { w = new waiter(50, &steps); });
    step();
    std::vector<int> drawable;
    for (int i = 0; i < 4; ++i) {
        step();
        drawable.push_back(w->frame_percent >= 100);
    }
    EXPECT_EQ(drawable, (std::vector<int>{0, 1, 0, 1}));
}

TEST_F(Processes, FrozenKeepsItsDebtAndSleepingBeforeStartStillRunsOnce) {
    std::vector<int> frozen_steps, sleeper_steps;
    waiter *f = nullptr, *s = nullptr;
    start([&](root*) {
        f = new waiter(300, &frozen_steps);
        s = new waiter(100, &sleeper_steps);
        s->status = STATUS_SLEEPING;
    });
    step();              // frame 0
    step();              // frame 1: both run their first step
    f->status = STATUS_FROZEN;
    for (int i = 0; i < 5; ++i) step();  // frames 2..6: frozen, debt kept
    f->status = STATUS_ALIVE;
    for (int i = 0; i < 4; ++i) step();  // frames 7..10
    EXPECT_EQ(frozen_steps, (std::vector<int>{1, 9}));
    EXPECT_EQ(sleeper_steps, (std::vector<int>{1}));
    EXPECT_EQ(s->frame_percent, 100);
}

struct ender : CPROCESS {
    int mode;
    int* resumed;
    ender(int m, int* r) : mode(m), resumed(r) { register_process(this, "ender"); }
    PROCESS_BODY body() override {
        if (mode == 0) {
            co_await frame(0);  // an empty debt: dead before the next step
        } else if (mode == 1) {
            status = STATUS_DEAD;
            co_await frame();
        }  // mode 2: the code simply ends
        ++*resumed;
    }
    void draw_hook(BITMAP*) override {}
};

TEST_F(Processes, BodiesEndByZeroDebtOwnDeathOrTheirEnd) {
    int resumed = 0;
    start([&](root*) {
        for (int m = 0; m < 3; ++m) new ender(m, &resumed);
    });
    step();  // created
    step();  // first steps: modes 1 and 2 end and are destroyed in this frame
    EXPECT_EQ(process_table.live_count, 2);
    step();  // mode 0 is found with no debt and killed before running
    EXPECT_EQ(process_table.live_count, 1);
    EXPECT_EQ(resumed, 1);  // only the body that ran to its end got there
}

TEST_F(Processes, ProcessCreatedInAFrameRunsAndIsDrawnFromTheNext) {
    std::vector<int> steps;
    waiter* w = nullptr;
    start([&](root*) { w = new waiter(100, &steps); });
    step();  // frame 0: created, not run
    EXPECT_TRUE(steps.empty());
    EXPECT_FALSE(run_flags(w) & STARTED);
    step();  // frame 1: first step, held at its frame point, drawable
    EXPECT_EQ(steps, (std::vector<int>{1}));
    EXPECT_TRUE(run_flags(w) & STARTED);
    EXPECT_GE(w->frame_percent, 100);
}

TEST_F(Processes, TypeNamesAreTruncatedNotOverflowed) {
    start();
    std::string longname(80, 'q');
    set_process_type_name(main, longname.c_str());
    EXPECT_EQ(std::string(process_type_name(main)), std::string(TYPE_NAME_SIZE - 1, 'q'));
    EXPECT_EQ(process_type_name(nullptr), nullptr);
}
