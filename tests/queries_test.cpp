// Finding processes by type, collisions by shape and region against what was
// drawn in the last frame, signals to subtrees and types, kill_all_except.
#include <allegro.h>
#include <gtest/gtest.h>

#include <functional>
#include <string>
#include <vector>

#include "support/test_support.h"

namespace {

// A process of any type that runs `each` at every step and then yields.
struct actor : CPROCESS {
    std::function<void(actor*)> each;
    explicit actor(const char* type, std::function<void(actor*)> f = {}) : each(std::move(f)) {
        register_process(this, type);
    }
    PROCESS_BODY body() override {
        for (;;) {
            if (each) each(this);
            co_await frame();
        }
    }
    void draw_hook(BITMAP*) override {}
};

// A process that is never registered: for matching names only.
struct named : CPROCESS {
    explicit named(const char* type) { set_process_type_name(this, type); }
    PROCESS_BODY body() override { co_return; }
    void draw_hook(BITMAP*) override {}
};

// The main program of a test: runs `first` in its first step, then idles.
struct root : CPROCESS {
    std::function<void(root*)> first;
    explicit root(std::function<void(root*)> f) : first(std::move(f)) { register_main_process(this, "root"); }
    PROCESS_BODY body() override {
        if (first) first(this);
        for (;;) co_await frame();
    }
    void draw_hook(BITMAP*) override {}
};

class Queries : public ::testing::Test {
protected:
    void SetUp() override { start_headless_runtime_for_tests(); }

    // A process in the table that was drawn last frame as a square of
    // half-side `half` centred on (x, y), without a graphic.
    actor* boxed(const char* type, int x, int y, int half, int8_t shape = 1, int8_t region = 0) {
        auto* p = new actor(type);
        spawn_pass();
        p->x = p->prev_x = x;
        p->y = p->prev_y = y;
        p->shape = shape;
        p->prev_shape = shape;
        p->region = p->prev_region = region;
        p->radius = p->prev_radius = half;
        p->box_left = p->prev_box_left = x - half;
        p->box_top = p->prev_box_top = y - half;
        p->box_right = p->prev_box_right = x + half;
        p->box_bottom = p->prev_box_bottom = y + half;
        run_flags(p) |= STARTED | YIELDED | RESUMED;
        return p;
    }

    // A process in the table drawn last frame with graphic `graph` at (x, y).
    actor* drawn(const char* type, int x, int y, int graph, int8_t shape = 0) {
        auto* p = new actor(type);
        spawn_pass();
        p->x = x;
        p->y = y;
        p->graph = graph;
        p->shape = shape;
        frame_point(p);
        on_resume(p);
        return p;
    }

    // A 32 x 32 map, transparent but for an opaque 8 x 8 block in its
    // top-left corner; its hot spot is its centre.
    int corner_block_map() {
        int code = create_map(32, 32, 16, 16, 0);
        for (int y = 0; y < 8; ++y)
            for (int x = 0; x < 8; ++x) graphic_put_pixel(0, code, x, y, 9);
        return code;
    }
};

std::vector<CPROCESS*> collisions_of(CPROCESS* caller, const char* t) {
    std::vector<CPROCESS*> out;
    while (CPROCESS* p = find_collision(caller, t)) {
        out.push_back(p);
        if (out.size() > 8) break;  // a series that never ends is a fault too
    }
    return out;
}

}  // namespace

TEST(TypeMatches, ContainsOrEquals) {
    struct CASE {
        const char* type;
        const char* text;
        int exact;
        bool match;
    } cases[] = {
        {"fantasma", "fant", 0, true},      {"fantasma", "fant", 1, false},
        {"fantasma", "fantasma", 1, true},  {"ojos", "o", 0, true},
        {"titulo", "o", 0, true},           {"zumi", "fantasma", 0, false},
        {"zumi", "zumii", 0, false},        {"zumi", "", 0, true},
        {"zumi", "", 1, false},
    };
    for (const CASE& c : cases) {
        named p(c.type);
        SCOPED_TRACE(std::string(c.type) + " / \"" + c.text + "\" exact " + std::to_string(c.exact));
        EXPECT_EQ(type_matches(&p, c.text, c.exact), c.match);
    }
}

TEST_F(Queries, LookupSeriesGoesThroughTableThenSpawnList) {
    std::vector<CPROCESS*> got;
    CPROCESS *t1 = nullptr, *t2 = nullptr, *s1 = nullptr;
    int step = 0;
    new root([&](root*) {
        t1 = new actor("target");
        t2 = new actor("target");
        new actor("other");
    });
    // A second main program queries in a later frame, right after creating s1.
    new actor("asker", [&](actor* self) {
        if (++step != 2) return;
        s1 = new actor("target");
        for (int i = 0; i < 6; ++i) got.push_back(find_process(self, "target"));
    });
    begin_frames();
    step_frames(3);
    EXPECT_EQ(got, (std::vector<CPROCESS*>{t1, t2, s1, t1, t2, nullptr}));
}

TEST_F(Queries, LookupIgnoresStatusAndFindsTheCaller) {
    actor* a = boxed("zumi", 0, 0, 1);
    a->status = STATUS_DEAD;
    EXPECT_EQ(find_process(a, "zumi"), a);
    EXPECT_EQ(find_process(a, "zumi"), nullptr);
    EXPECT_EQ(find_process(nullptr, "zumi"), nullptr);
    EXPECT_EQ(find_process(a, nullptr), nullptr);
}

TEST_F(Queries, LongTypeTextsAreBounded) {
    // The longest name a type can have fits the remembered fields exactly.
    std::string longest(TYPE_NAME_SIZE - 1, 'q');
    actor* caller = boxed(longest.c_str(), 10, 10, 4);
    actor* other = boxed(longest.c_str(), 12, 12, 4);
    // Among equal depths the newer process comes first.
    EXPECT_EQ(find_process(caller, longest.c_str(), 1), other);
    EXPECT_EQ(find_process(caller, longest.c_str(), 1), caller);
    EXPECT_EQ(find_collision(caller, longest.c_str(), 1), other);
    EXPECT_STREQ(collision_name(caller), longest.c_str());
    EXPECT_STREQ(lookup_name(caller), longest.c_str());
    // Longer texts can match no type at all; they leave the fields alone.
    std::string too_long(300, 'q');
    EXPECT_EQ(find_process(caller, too_long.c_str()), nullptr);
    EXPECT_EQ(find_collision(caller, too_long.c_str()), nullptr);
    EXPECT_STREQ(lookup_name(caller), longest.c_str());
}

// Caller: a 21 x 21 box centred on (110, 110); the other one varies.
TEST_F(Queries, CollisionByShapeAndRegion) {
    struct CASE {
        const char* what;
        int8_t caller_shape, other_shape;
        int x, y, half;
        int8_t region;
        bool hit;
    } cases[] = {
        {"boxes overlap", 1, 1, 120, 115, 10, 0, true},
        {"right edge on left edge", 1, 1, 130, 110, 10, 0, true},
        {"bottom edge on top edge", 1, 1, 110, 130, 10, 0, true},
        {"one pixel apart", 1, 1, 131, 110, 10, 0, false},
        {"other region", 1, 1, 112, 112, 10, 1, false},
        {"circles 19 apart, radii 10", 2, 2, 129, 110, 10, 0, true},
        {"circles (15, 15) apart: distance 21", 2, 2, 125, 125, 10, 0, false},
        {"circle against box: boxes decide", 2, 1, 125, 125, 10, 0, true},
    };
    for (const CASE& c : cases) {
        SCOPED_TRACE(c.what);
        start_headless_runtime_for_tests();
        actor* caller = boxed("zumi", 110, 110, 10, c.caller_shape);
        actor* other = boxed("fantasma", c.x, c.y, c.half, c.other_shape, c.region);
        EXPECT_EQ(find_collision(caller, "fantasma"), c.hit ? other : nullptr);
    }
}

TEST_F(Queries, CollisionCandidatesByStateAndType) {
    struct CASE {
        const char* what;
        std::function<void(actor* caller, actor* other)> change;
        const char* text;
        int exact;
        bool hit;
    } cases[] = {
        {"alive", [](actor*, actor*) {}, "fantasma", 0, true},
        {"frozen", [](actor*, actor* o) { o->status = STATUS_FROZEN; }, "fantasma", 0, true},
        {"dead", [](actor*, actor* o) { o->status = STATUS_DEAD; }, "fantasma", 0, false},
        {"sleeping", [](actor*, actor* o) { o->status = STATUS_SLEEPING; }, "fantasma", 0, false},
        {"other ran one step only", [](actor*, actor* o) { run_flags(o) &= uint8_t(~RESUMED); }, "fantasma", 0,
         false},
        {"caller in its first step", [](actor* c, actor*) { run_flags(c) &= uint8_t(~RESUMED); }, "fantasma", 0,
         false},
        {"part of the type", [](actor*, actor*) {}, "fant", 0, true},
        {"part of the type, exact", [](actor*, actor*) {}, "fant", 1, false},
        {"another type", [](actor*, actor*) {}, "ojos", 0, false},
        {"moved since it was drawn", [](actor*, actor* o) { o->x = o->y = 500; }, "fantasma", 0, true},
    };
    for (const CASE& c : cases) {
        SCOPED_TRACE(c.what);
        start_headless_runtime_for_tests();
        actor* caller = boxed("zumi", 100, 100, 10);
        actor* other = boxed("fantasma", 105, 105, 10);
        c.change(caller, other);
        EXPECT_EQ(find_collision(caller, c.text, c.exact), c.hit ? other : nullptr);
    }
}

TEST_F(Queries, CollisionSeriesReturnsEachTouchingProcessOnce) {
    actor* caller = boxed("zumi", 100, 100, 10);
    actor* g1 = boxed("fantasma", 95, 100, 10);
    boxed("fantasma", 300, 300, 10);
    actor* g3 = boxed("fantasma", 105, 100, 10);
    boxed("fruta", 100, 100, 10);
    // Newer processes lie farther back among equal depths: g3 comes first.
    EXPECT_EQ(collisions_of(caller, "fantasma"), (std::vector<CPROCESS*>{g3, g1}));
    // A frame point starts the series again.
    frame_point(caller);
    on_resume(caller);
    EXPECT_EQ(find_collision(caller, "fantasma"), g3);
}

TEST_F(Queries, PixelExactCollisionNeedsOpaquePixelsOnBothSides) {
    // The opaque blocks cover x - 16 .. x - 9 and y - 16 .. y - 9.
    struct CASE {
        const char* what;
        int dx, dy;
        int8_t shape;
        bool hit;
    } cases[] = {
        {"blocks overlap", 5, 5, 0, true},
        {"blocks share one pixel", 7, 7, 0, true},
        {"boxes overlap, blocks apart", 8, 0, 0, false},
        {"boxes overlap far from blocks", 20, 20, 0, false},
        {"same boxes as shape 1", 20, 20, 1, true},
    };
    for (const CASE& c : cases) {
        SCOPED_TRACE(c.what);
        start_headless_runtime_for_tests();
        int g = corner_block_map();
        actor* caller = drawn("zumi", 200, 200, g, c.shape);
        actor* other = drawn("fantasma", 200 + c.dx, 200 + c.dy, g, c.shape);
        EXPECT_EQ(find_collision(caller, "fantasma"), c.hit ? other : nullptr);
    }
    // The scratch bitmaps grow for a larger overlap and are reused.
    start_headless_runtime_for_tests();
    int big = create_map(100, 100, 50, 50, 4);
    actor* a = drawn("zumi", 300, 300, big);
    actor* b = drawn("fantasma", 320, 330, big);
    EXPECT_EQ(find_collision(a, "fantasma"), b);
    ASSERT_NE(screen_buffers.collision_bitmap_a, nullptr);
    EXPECT_GE(screen_buffers.collision_bitmap_a->w, 80);
    EXPECT_GE(screen_buffers.collision_bitmap_a->h, 70);
}

// A failed creation can leave A missing and B made at an older, smaller size.
// The pixel test must still look at the whole overlap in both.
TEST_F(Queries, PixelTestAfterAHalfMadePairOfScratchBitmaps) {
    int solid = create_map(100, 100, 50, 50, 4);
    // The same, with a transparent block where the overlap starts.
    int notched = create_map(100, 100, 50, 50, 4);
    for (int y = 0; y < 10; ++y)
        for (int x = 0; x < 10; ++x) graphic_put_pixel(0, notched, x, y, 0);
    actor* a = drawn("zumi", 300, 300, solid);
    actor* b = drawn("fantasma", 320, 330, notched);
    if (screen_buffers.collision_bitmap_a) destroy_bitmap(screen_buffers.collision_bitmap_a);
    if (screen_buffers.collision_bitmap_b) destroy_bitmap(screen_buffers.collision_bitmap_b);
    screen_buffers.collision_bitmap_a = nullptr;
    screen_buffers.collision_bitmap_b = create_bitmap(1, 1);
    ASSERT_NE(screen_buffers.collision_bitmap_b, nullptr);
    EXPECT_EQ(find_collision(a, "fantasma"), b);
    // Both now hold the 81 x 71 overlap.
    ASSERT_NE(screen_buffers.collision_bitmap_b, nullptr);
    EXPECT_GE(screen_buffers.collision_bitmap_b->w, 81);
    EXPECT_GE(screen_buffers.collision_bitmap_b->h, 71);
}

TEST_F(Queries, CollisionsFollowTheFrames) {
    // The player stands on a ghost made one frame later; it sees the ghost
    // only once both have been drawn and resumed.
    int g = 0;
    std::vector<bool> hits;
    new root([&](root*) {
        g = create_map(16, 16, 8, 8, 3);
        new actor("zumi", [&](actor* self) {
            self->x = 100;
            self->y = 100;
            self->graph = g;
            hits.push_back(find_collision(self, "fantasma") != nullptr);
            if (hits.size() == 1) {
                new actor("fantasma", [&](actor* gh) {
                    gh->x = 104;
                    gh->y = 104;
                    gh->graph = g;
                });
            }
        });
    });
    begin_frames();
    step_frames(5);
    EXPECT_EQ(hits, (std::vector<bool>{false, false, true, true}));
}

TEST_F(Queries, MouseCollisionFindsTheFrontmostOpaqueProcess) {
    int g = create_map(20, 20, 10, 10, 6);
    int hole = create_map(20, 20, 10, 10, 0);
    actor* back = drawn("a", 100, 100, g);
    back->z = back->prev_z = 10;
    resort_z(back);
    actor* front = drawn("b", 105, 100, g);
    actor* clear = drawn("c", 100, 100, hole);
    take_z_snapshot();
    mouse.graph = g;
    mouse.x = 102;
    mouse.y = 100;
    EXPECT_EQ(mouse_collision(front), front);
    EXPECT_EQ(find_collision(front, "mouse"), front);
    EXPECT_EQ(mouse_collision(back), nullptr);
    EXPECT_EQ(mouse_collision(clear), nullptr);  // transparent where the mouse is
    mouse.x = 93;                                // only the back one is there
    EXPECT_EQ(mouse_collision(back), back);
    mouse.x = 300;
    EXPECT_EQ(mouse_collision(back), nullptr);
    mouse.x = 102;
    mouse.graph = 0;
    EXPECT_EQ(mouse_collision(front), nullptr);
}

TEST_F(Queries, SignalReachesTheWholeSubtreeOnly) {
    auto adopt = [](CPROCESS* child, CPROCESS* father) {
        child->father = father;
        link_to_father(child);
    };
    actor* f = boxed("f", 0, 0, 1);
    actor* a = boxed("a", 0, 0, 1);
    actor* b = boxed("b", 0, 0, 1);
    actor* a1 = boxed("a1", 0, 0, 1);
    actor* a2 = boxed("a2", 0, 0, 1);
    actor* a11 = boxed("a11", 0, 0, 1);
    adopt(a, f);
    adopt(b, f);
    adopt(a1, a);
    adopt(a2, a);
    adopt(a11, a1);
    auto statuses = [&] {
        return std::vector<int>{f->status, a->status, b->status, a1->status, a2->status, a11->status};
    };

    signal(a, 100);
    EXPECT_EQ(statuses(), (std::vector<int>{1, 0, 1, 0, 0, 0}));
    signal(f, 103);
    EXPECT_EQ(statuses(), (std::vector<int>{3, 3, 3, 3, 3, 3}));
    signal(a, 2);
    EXPECT_EQ(statuses(), (std::vector<int>{3, 2, 3, 3, 3, 3}));
    // Only the low byte counts.
    signal(b, -255);
    EXPECT_EQ(b->status, 1);
    signal(b, 356);  // 256 to the subtree: dead
    EXPECT_EQ(b->status, 0);
    signal(nullptr, 0);
}

TEST_F(Queries, SignalTypeAlsoReachesThisFramesNewProcesses) {
    int step = 0;
    new root([&](root*) {
        new actor("fantasma");
        new actor("fantasmas");
        new actor("zumi");
    });
    new actor("killer", [&](actor*) {
        if (++step != 2) return;
        new actor("fantasma");  // still in the spawn list
        signal_type("fantasma", 0, 1);
    });
    begin_frames();
    step_frames(3);
    int left = 0;
    for (int16_t s = process_table.z_head; s != -1; s = process_table.z_next[s])
        left += type_matches(process_table.slots[s], "fantasma", 1);
    EXPECT_EQ(left, 0);
    EXPECT_EQ(process_table.live_count, 4);  // root, killer, fantasmas, zumi
}

TEST_F(Queries, KillAllExceptCountsTheNewProcesses) {
    int32_t killed = -1;
    actor* survivor = nullptr;
    new root([&](root*) {
        new actor("a");
        new actor("b");
        survivor = new actor("survivor", [&](actor* self) {
            if (killed != -1) return;
            new actor("n1");
            new actor("n2");
            new actor("n3");
            killed = kill_all_except(self);
        });
    });
    begin_frames();
    step_frames(3);
    EXPECT_EQ(killed, 3);
    EXPECT_EQ(process_table.live_count, 1);
    EXPECT_EQ(process_table.slots[process_table.z_head], survivor);
    EXPECT_EQ(survivor->child, nullptr);
    EXPECT_EQ(kill_all_except(nullptr), 0);
}
