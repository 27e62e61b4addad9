// Full tables while the game runs: every graphics file, font, sound, map and
// text slot taken, and a process table kept full with more processes made
// each frame than the spawn list holds. Operations refuse, the game goes on
// without what it could not get, and every process made is destroyed once.
#include "reliability_support.h"
#include "wav_file.h"

namespace {

namespace fs = std::filesystem;
using namespace reliability;

// A process that only idles; counts how many were made and destroyed.
struct filler : CPROCESS {
    static inline long made = 0, destroyed = 0;
    filler() {
        ++made;
        register_process(this, "filler");
    }
    ~filler() override { ++destroyed; }
    PROCESS_BODY body() override {
        for (;;) co_await frame();
    }
    void draw_hook(BITMAP*) override {}
};

class FullTables : public CopiedGameTest {
protected:
    FullTables() : CopiedGameTest("full") {}
    void TearDown() override {
        reset_runtime_for_tests();
        CopiedGameTest::TearDown();
    }
};

TEST_F(FullTables, EveryResourceSlotTakenTheGameRunsWithoutItsContent) {
    // The smallest files each loader takes: a collection with no graphics
    // and a sound of one sample; the font is the game's own.
    write_file("tiny.fpg", {'c', '1', '6', 0x1a, '\r', '\n', 0, 0});
    write_wav("tiny.wav", 1);
    for (int i = 1; i <= MAX_FILES; i++) ASSERT_EQ(load_fpg("tiny.fpg"), i);
    for (int i = 1; i <= MAX_FONTS; i++) ASSERT_EQ(load_fnt("fnt/kelbix.fnt"), i);
    for (int i = 1; i <= MAX_SOUNDS; i++) ASSERT_EQ(load_sound("tiny.wav", 0), i);
    for (int i = 0; i < MAX_MAPS; i++) ASSERT_EQ(create_map(2, 2, 0, 0, 1), 1000 + i);
    for (int i = 1; i <= MAX_TEXTS; i++) ASSERT_EQ(write_text(1, 0, 0, 0, "lleno"), i);

    EXPECT_EQ(load_fpg("fpg/kelbix.fpg"), 0);
    EXPECT_EQ(load_fnt("fnt/kelbix.fnt"), 0);
    EXPECT_EQ(load_sound("wav/comecoco.wav", 0), 0);
    EXPECT_EQ(create_map(2, 2, 0, 0, 1), 0);
    const float f = 1.5f;
    EXPECT_EQ(write_text(1, 0, 0, 0, "x"), 0);
    EXPECT_EQ(write_int(1, 0, 0, 0, &game_state.score), 0);
    EXPECT_EQ(write_float(1, 0, 0, 0, &f), 0);
    EXPECT_EQ(write_in_map(1, "x", 0), 0);

    // The game loads nothing, so file 1 is an empty collection: no picture,
    // no maze map, no texts, no sounds, yet the whole program runs.
    new vexo_program();
    title_game_quit();
    EXPECT_EQ(game_sounds.title, 0);
    EXPECT_EQ(resources.file_count, MAX_FILES);
    EXPECT_EQ(find_graphic(GAME_FILE, GRAPH_MAZE), nullptr);
}

// Between frames the table is topped up to full and past it, beyond what the
// spawn list holds when the table has room: new processes of the game and of
// the test compete for the last slots.
TEST_F(FullTables, AFullProcessTableRefusesNewProcessesAndLosesNone) {
    filler::made = filler::destroyed = 0;
    constexpr int EXTRA = 40;
    bool overflowed = false;
    long most_live = 0;
    auto top_up = [&] {
        int room = MAX_PROCESSES - process_table.live_count - spawn_list.spawn_count;
        for (int i = 0; i < room + EXTRA; i++) new filler();
        overflowed = overflowed || spawn_list.overflow_head != nullptr;
    };
    auto frame = [&] {
        top_up();
        FRAME_RESULT r = run_frame(false);
        most_live = std::max<long>(most_live, process_table.live_count);
        return r;
    };

    new vexo_program();
    ASSERT_TRUE(run_until(on_title, 20, "title"));
    // The title's own processes may be refused from here on: its texts tell.
    auto title_text = [] { return find_text("Pulsa una tecla para jugar") != nullptr; };
    for (int i = 0; i < 30; i++) ASSERT_EQ(frame(), FRAME_CONTINUE);
    EXPECT_EQ(process_table.live_count, MAX_PROCESSES);

    press(KEY_SPACE, ' ');
    for (int i = 0; i < 150; i++) ASSERT_EQ(frame(), FRAME_CONTINUE) << "play frame " << i;
    EXPECT_FALSE(title_text());
    key[KEY_ESC] = 1;
    ASSERT_EQ(frame(), FRAME_CONTINUE);
    key[KEY_ESC] = 0;
    for (int i = 0; i < 200 && !title_text(); i++) ASSERT_EQ(frame(), FRAME_CONTINUE);
    ASSERT_TRUE(title_text()) << "the title comes back after the game over";

    press(KEY_ESC, 27);
    FRAME_RESULT r = FRAME_CONTINUE;
    for (int i = 0; i < 10 && r == FRAME_CONTINUE; i++) r = frame();
    EXPECT_EQ(r, FRAME_END);
    EXPECT_EQ(exit_code, 0);

    EXPECT_TRUE(overflowed) << "the spawn list never overflowed";
    EXPECT_EQ(most_live, MAX_PROCESSES);
    reset_runtime_for_tests();
    EXPECT_GT(filler::made, 10L * MAX_PROCESSES);
    EXPECT_EQ(filler::made, filler::destroyed) << "every process made is destroyed exactly once";
}

// A frame that makes more processes than the spawn list holds and then kills
// everything but itself: the spawned ones go at once, the overflow at the
// next spawn pass, the table empties, and nothing made is lost or run.
struct spawner : CPROCESS {
    int count;
    explicit spawner(int n) : count(n) { register_main_process(this, "spawner"); }
    PROCESS_BODY body() override {
        for (int i = 0; i < count; i++) new filler();
        kill_all_except(this);
        co_await frame();
        new filler();  // something to spawn, so the next spawn pass runs
        for (;;) co_await frame();
    }
    void draw_hook(BITMAP*) override {}
};

TEST_F(FullTables, SpawnOverflowKilledInItsOwnFrame) {
    filler::made = filler::destroyed = 0;
    new spawner(MAX_PROCESSES + 100);
    begin_frames();
    ASSERT_EQ(run_frame(false), FRAME_CONTINUE);
    EXPECT_EQ(filler::destroyed, MAX_PROCESSES) << "the spawn list was emptied";
    EXPECT_EQ(process_table.live_count, 1);
    ASSERT_EQ(run_frame(false), FRAME_CONTINUE);
    EXPECT_EQ(spawn_list.overflow_head, nullptr);
    EXPECT_EQ(filler::destroyed, MAX_PROCESSES + 100);
    EXPECT_EQ(process_table.live_count, 2);
    reset_runtime_for_tests();
    EXPECT_EQ(filler::made, filler::destroyed);
}

}  // namespace
