// Pause and gamepad, frame by frame through the whole game: a pause of any
// length leaves the game exactly as it would have been without it; losing the
// window's focus pauses; the first joystick steers, runs, starts and pauses.
#include <algorithm>
#include <vector>

#include "game_fixture.h"
#include "maze_bot.h"

namespace {

const CTEXT* find_text(const char* s) {
    for (int i = 0; i < text_count; i++)
        if (texts[i].in_use && texts[i].kind == 1 && std::strcmp(static_cast<const char*>(texts[i].data), s) == 0)
            return &texts[i];
    return nullptr;
}

// What a pause must not change: every process's place and state, the game's
// counts and the random generator.
struct SNAPSHOT {
    std::vector<std::vector<int>> processes;
    std::vector<int> game;
    bool operator==(const SNAPSHOT&) const = default;
};

SNAPSHOT snapshot() {
    SNAPSHOT s;
    for (int slot = process_table.z_head; slot != -1; slot = process_table.z_next[slot]) {
        CPROCESS* p = process_table.slots[slot];
        std::vector<int> row{p->x, p->y, p->graph, p->flags, p->status, p->frame_percent};
        if (auto* g = dynamic_cast<fantasma*>(p)) row.insert(row.end(), {g->fright_timer, g->direction, g->step_count});
        if (auto* z = dynamic_cast<zumi*>(p)) row.insert(row.end(), {z->dx, z->dy, z->step_count, z->mouth_frame});
        if (auto* f = dynamic_cast<fruta*>(p)) row.push_back(f->life_timer);
        s.processes.push_back(row);
    }
    s.game = {score, items_eaten, lives, level, timers[0]};
    return s;
}

class PauseTest : public GameTest {
protected:
    std::string dir;
    MAZE_BOT bot;
    int unpaused_frames = 0;

    std::string game_dir() override {
        if (dir.empty()) dir = copy_game_dir("pause");
        return dir;
    }
    void TearDown() override {
        sound_calls = nullptr;
        clear_simulated_joysticks();
        GameTest::TearDown();
    }

    // A fresh run of the program up to the moment the first player runs.
    void start_playing() {
        start_headless_runtime_for_tests();
        reset_game_state();
        release_keys();
        seed_random(12345);
        begin_frames();
        new vexo_program();
        run_until([] { return find_text("Pulsa una tecla para jugar") != nullptr; }, 50, "title");
        press(KEY_SPACE, ' ');
        run_until([] { return !live("zumi").empty(); }, 200, "player");
        unpaused_frames = 0;
    }

    template <typename F>
    void run_until(F done, int limit, const char* what) {
        for (int frames = 0; frames < limit; frames++) {
            if (done()) return;
            ASSERT_EQ(run_frame(false), FRAME_CONTINUE) << "waiting for " << what;
        }
        FAIL() << "no " << what << " after " << limit << " frames";
    }

    void press(int scancode, int ascii) { queue_key((scancode << 8) | ascii); }

    // One frame with the bot at the keys and a tick of the program timers. A
    // frame that starts paused runs no game process and is not counted.
    void play_frame() {
        std::vector<CPROCESS*> z = live("zumi");
        if (!z.empty()) bot.steer(static_cast<zumi*>(z[0]));
        if (!game_paused) unpaused_frames++;
        pending_ticks = 4;
        ASSERT_EQ(run_frame(false), FRAME_CONTINUE);
    }
    void play_until_unpaused_frames(int n) {
        while (unpaused_frames < n) play_frame();
    }
    // Frames until the game's pause state is `paused`; at most `limit`.
    void play_until_paused(bool paused, int limit = 3) {
        for (int i = 0; i < limit && bool(game_paused) != paused; i++) play_frame();
        ASSERT_EQ(bool(game_paused), paused);
    }

    void pad(int16_t x, int16_t y, uint32_t buttons, uint8_t button_count = 10) {
        CJOYSTICK_INPUT in{};
        in.axes.stick_x = x;
        in.axes.stick_y = y;
        in.buttons = buttons;
        in.button_count = button_count;
        simulate_joystick(0, in);
    }
};

// The pause is made at a point where the fruit and a fright count are under
// way, so their counts are part of what must come out the same.
TEST_F(PauseTest, APauseLeavesTheGameAsItWouldHaveBeen) {
    constexpr int BEFORE = 420, TOTAL = 700;
    start_playing();
    play_until_unpaused_frames(TOTAL);
    SNAPSHOT unpaused = snapshot();
    int next_random = rand_range(0, 32767);

    start_playing();
    play_until_unpaused_frames(BEFORE);
    bool counts_running = !live("fruta").empty();
    for (CPROCESS* g : live("fantasma")) counts_running |= static_cast<fantasma*>(g)->fright_timer > 0;
    press(KEY_P, 'p');
    play_until_paused(true);
    ASSERT_NE(find_text("Pausa"), nullptr);
    SNAPSHOT held = snapshot();
    for (int i = 0; i < 37; i++) {
        play_frame();
        ASSERT_EQ(snapshot(), held) << "something moved in paused frame " << i;
    }
    press(KEY_PAUSE, 0);
    play_until_paused(false);
    EXPECT_EQ(find_text("Pausa"), nullptr);
    play_until_unpaused_frames(TOTAL);

    EXPECT_TRUE(counts_running) << "choose BEFORE where a fruit or a fright is running";
    EXPECT_GT(unpaused.game[1], 100) << "the bot plays";
    EXPECT_TRUE(snapshot() == unpaused) << "the game after the pause differs from the game without it";
    EXPECT_EQ(rand_range(0, 32767), next_random);
}

TEST_F(PauseTest, EscapeEndsAPausedGame) {
    start_playing();
    play_until_unpaused_frames(20);
    press(KEY_P, 'p');
    play_until_paused(true);
    key[KEY_ESC] = 1;
    run(1);
    key[KEY_ESC] = 0;
    run_until([] { return find_text("Fin del juego") != nullptr; }, 5, "game over");
    EXPECT_FALSE(game_paused);
    EXPECT_EQ(process_hold_keeper, nullptr);
    EXPECT_EQ(timers_held, 0);
    run_until([] { return find_text("Pulsa una tecla para jugar") != nullptr; }, 60, "title after game over");
}

TEST_F(PauseTest, LosingTheFocusPausesAGameAndOnlyAGame) {
    start_headless_runtime_for_tests();
    begin_frames();
    new vexo_program();
    run_until([] { return find_text("Pulsa una tecla para jugar") != nullptr; }, 50, "title");
    focus_out_callback();
    run(5);
    focus_in_callback();
    EXPECT_FALSE(game_paused) << "the title is not paused";
    press(KEY_SPACE, ' ');
    run_until([] { return !live("zumi").empty(); }, 200, "player");
    EXPECT_FALSE(game_paused) << "a focus lost before the game does not pause it";

    focus_out_callback();
    play_until_paused(true);
    focus_in_callback();
    for (int i = 0; i < 10; i++) play_frame();
    EXPECT_TRUE(game_paused) << "getting the focus back does not resume";
    press(KEY_P, 'p');
    play_until_paused(false);

    // Paused with P, the focus lost and regained: that loss belongs to the
    // pause, and resuming plays on.
    for (int i = 0; i < 5; i++) play_frame();
    press(KEY_P, 'p');
    play_until_paused(true);
    focus_out_callback();
    play_frame();
    focus_in_callback();
    play_frame();
    press(KEY_P, 'p');
    play_until_paused(false);
    for (int i = 0; i < 10; i++) {
        play_frame();
        ASSERT_FALSE(game_paused) << "paused again " << i << " frames after resuming";
    }
}

// Sounds by the call log: the pause stops every sound, none plays while it
// lasts, and the game's sounds come back with play.
TEST_F(PauseTest, APauseStopsTheSoundsAndPlaysNone) {
    start_playing();
    play_until_unpaused_frames(60);
    std::vector<SOUND_CALL> calls;
    sound_calls = &calls;
    press(KEY_P, 'p');
    play_until_paused(true);
    auto stop_all = std::find(calls.begin(), calls.end(), SOUND_CALL{SOUND_STOP, -1, 0, 0, 0});
    ASSERT_NE(stop_all, calls.end()) << "the pause stops every sound";
    size_t stopped_at = size_t(stop_all - calls.begin());
    for (int i = 0; i < 30; i++) play_frame();
    for (size_t i = stopped_at; i < calls.size(); i++)
        EXPECT_NE(calls[i].kind, SOUND_PLAY) << "sound " << calls[i].id << " played during the pause";
    press(KEY_P, 'p');
    play_until_paused(false);
    size_t resumed_at = calls.size();
    for (int i = 0; i < 100 && calls.size() == resumed_at; i++) play_frame();
    sound_calls = nullptr;
    ASSERT_GT(calls.size(), resumed_at);
    EXPECT_EQ(calls[resumed_at].kind, SOUND_PLAY) << "eating dots sounds again";
}

TEST_F(PauseTest, TheGamepadSteersAndRuns) {
    start_playing();
    zumi* z = static_cast<zumi*>(live("zumi")[0]);
    struct STEP {
        const char* what;
        int16_t x, y;
        uint32_t buttons;
        int dx, steps;
    } steps[] = {
        {"stick at rest", 0, 0, 0, 0, 2},
        {"inside the dead zone", 40, -30, 0, 0, 2},
        {"stick right", 100, 0, 0, 2, 2},
        {"stick left with the run button", -128, 10, 1u << PAD_RUN_BUTTON, -2, 4},
        {"another button does not run", -128, 0, 1u << 3, -2, 2},
    };
    for (const STEP& s : steps) {
        SCOPED_TRACE(s.what);
        pad(s.x, s.y, s.buttons);
        run(2);  // sampled after one frame's processes, read in the next
        EXPECT_EQ(z->dx, s.dx);
        EXPECT_EQ(z->steps_per_frame, s.steps);
    }
    // The pad's cross, a further stick, steers too.
    CJOYSTICK_INPUT cross{};
    cross.axes.pad_right = 1;
    simulate_joystick(0, cross);
    run(2);
    EXPECT_EQ(z->dx, 2);
}

TEST_F(PauseTest, AnyButtonStartsAndStartPauses) {
    start_headless_runtime_for_tests();
    begin_frames();
    pad(0, 0, 1u << 4);  // held since before the title: no press
    new vexo_program();
    run_until([] { return find_text("Pulsa una tecla para jugar") != nullptr; }, 50, "title");
    run(10);
    EXPECT_TRUE(live("inicio_juego").empty()) << "a button held all along starts nothing";
    pad(0, 0, 0);
    run(2);
    pad(0, 0, 1u << 5);
    run_until([] { return !live("zumi").empty(); }, 200, "player after a button");

    struct PAD {
        uint8_t buttons;
        int pause;
    } pads[] = {{10, PAD_START_BUTTON}, {4, 3}};
    for (const PAD& p : pads) {
        SCOPED_TRACE(std::to_string(p.buttons) + " buttons");
        EXPECT_EQ(pad_pause_button() >= 0, true);
        pad(0, 0, 0, p.buttons);
        run(2);
        EXPECT_EQ(pad_pause_button(), p.pause);
        pad(0, 0, 1u << p.pause, p.buttons);
        play_until_paused(true);
        run(5);
        EXPECT_TRUE(game_paused) << "holding it does not resume";
        pad(0, 0, 0, p.buttons);
        run(2);
        pad(0, 0, 1u << p.pause, p.buttons);
        play_until_paused(false);
        pad(0, 0, 0, p.buttons);
        run(2);
    }
}

TEST(DisplaySettings, TheTwoVariables) {
    struct ROW {
        const char* text;
        int scale;
        bool bad;
    } scales[] = {{nullptr, 0, false}, {"1", 1, false}, {"2", 2, false}, {"8", 8, false}, {"0", 0, true},
                  {"9", 0, true},      {"2x", 0, true}, {"", 0, false},   {" 2", 0, true}, {"-1", 0, true}};
    for (const ROW& r : scales) {
        SCOPED_TRACE(r.text ? r.text : "unset");
        bool bad = !r.bad;
        EXPECT_EQ(scale_setting(r.text, &bad), r.scale);
        EXPECT_EQ(bad, r.bad);
    }
    ROW fulls[] = {{nullptr, 0, false}, {"", 0, false}, {"0", 0, false}, {"1", 1, false}, {"yes", 0, true},
                   {"11", 0, true}};
    for (const ROW& r : fulls) {
        SCOPED_TRACE(r.text ? r.text : "unset");
        bool bad = !r.bad;
        EXPECT_EQ(fullscreen_setting(r.text, &bad), r.scale);
        EXPECT_EQ(bad, r.bad);
    }
}

}  // namespace
