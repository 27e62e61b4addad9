// Pause and gamepads, frame by frame through the whole game: a pause of any
// length leaves the game exactly as it would have been without it; losing the
// window's focus or a pad pauses; every kind of pad steers, runs, starts and
// pauses, through SDL's own virtual pads.
#include <algorithm>
#include <memory>
#include <string>
#include <utility>
#include <vector>

#include "game_fixture.h"
#include "maze_bot.h"
#include "support/virtual_pad.h"

namespace {

// Returns the first text in use of kind 1 whose data string equals s, or null; the tests use it to
// tell which screen is showing.
const CTEXT* find_text(const char* s) {
    for (int i = 0; i < text_count; i++)
        if (texts[i].in_use && texts[i].kind == 1 && std::strcmp(static_cast<const char*>(texts[i].data), s) == 0)
            return &texts[i];
    return nullptr;
}

// What a pause must not change: every process's place and state, the game's
// counts and the random generator.
struct SNAPSHOT {
    // One row per process, in z-list order; the defaulted == compares them element by element, so
    // order counts too.
    std::vector<std::vector<int>> processes;
    std::vector<int> game;
    bool operator==(const SNAPSHOT&) const = default;
};

SNAPSHOT snapshot() {
    SNAPSHOT s;
    // The z-list runs from z_head through z_next until -1.
    for (int slot = process_table.z_head; slot != -1; slot = process_table.z_next[slot]) {
        CPROCESS* p = process_table.slots[slot];
        std::vector<int> row{p->x, p->y, p->graph, p->flags, p->status, p->frame_percent};
        // Each row is extended with the counters of its own process type, found by dynamic_cast.
        if (auto* g = dynamic_cast<fantasma*>(p)) row.insert(row.end(), {g->fright_timer, g->direction, g->step_count});
        if (auto* z = dynamic_cast<zumi*>(p)) row.insert(row.end(), {z->dx, z->dy, z->step_count, z->mouth_frame});
        if (auto* f = dynamic_cast<fruta*>(p)) row.push_back(f->life_timer);
        s.processes.push_back(row);
    }
    // game[1] is items_eaten, which the pause test checks to make sure the bot really played.
    s.game = {game_state.score, game_state.items_eaten, game_state.lives, game_state.level, timers[0]};
    return s;
}

class PauseTest : public GameTest {
protected:
    std::string dir;
    MAZE_BOT bot;
    // Frames that started unpaused since the last start_playing.
    int unpaused_frames = 0;

    std::string game_dir() override {
        // The game directory is copied once per test and reused by every later call.
        if (dir.empty()) dir = copy_game_dir("pause");
        return dir;
    }
    void SetUp() override {
        GameTest::SetUp();
        start_gamepads();
        ASSERT_TRUE(devices.gamepads_ready);
    }
    void TearDown() override {
        stop_gamepads();
        // The sound log is a vector local to a test, so the pointer to it is cleared before the
        // next test.
        devices_testing.sound_calls = nullptr;
        GameTest::TearDown();
    }

    // A fresh run of the program up to the moment the first player runs.
    void start_playing() {
        // Restarting the runtime, resetting the state and seeding the generator with 12345 make
        // two calls produce identical runs, which the pause comparison needs.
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
        // done is checked before each frame, so a condition that is already true costs no frame;
        // ASSERT and FAIL only return from this helper.
        for (int frames = 0; frames < limit; frames++) {
            if (done()) return;
            ASSERT_EQ(run_frame(false), FRAME_CONTINUE) << "waiting for " << what;
        }
        FAIL() << "no " << what << " after " << limit << " frames";
    }

    // The key code carries the scancode in the high byte and the character in the low byte.
    void press(int scancode, int ascii) { queue_key((scancode << 8) | ascii); }

    // One frame with the bot at the keys and a tick of the program timers. A
    // frame that starts paused runs no game process and is not counted.
    void play_frame() {
        std::vector<CPROCESS*> z = live("zumi");
        if (!z.empty()) bot.steer(static_cast<zumi*>(z[0]));
        // The frame is counted by the pause state at its start, before run_frame can change it.
        if (!game_paused) unpaused_frames++;
        pending_ticks = 4;
        ASSERT_EQ(run_frame(false), FRAME_CONTINUE);
    }
    void play_until_unpaused_frames(int n) {
        while (unpaused_frames < n) play_frame();
    }
    // Frames until the game's pause state is `paused`; at most `limit`.
    void play_until_paused(bool paused, int limit = 3) {
        // Stops as soon as the state matches, then asserts it after at most limit frames.
        for (int i = 0; i < limit && bool(game_paused) != paused; i++) play_frame();
        ASSERT_EQ(bool(game_paused), paused);
    }
};

// The pause is made at a point where the fruit and a fright count are under
// way, so their counts are part of what must come out the same.
TEST_F(PauseTest, APauseLeavesTheGameAsItWouldHaveBeen) {
    // Both runs play TOTAL unpaused frames; BEFORE is where the pause is made, and it must fall
    // while a fruit or a fright count is running.
    constexpr int BEFORE = 420, TOTAL = 700;
    start_playing();
    play_until_unpaused_frames(TOTAL);
    SNAPSHOT unpaused = snapshot();
    // The next random number after the unpaused run is compared with the one drawn after the
    // paused run.
    int next_random = rand_range(0, 32767);

    start_playing();
    play_until_unpaused_frames(BEFORE);
    bool counts_running = !live("fruta").empty();
    for (CPROCESS* g : live("fantasma")) counts_running |= static_cast<fantasma*>(g)->fright_timer > 0;
    press(KEY_P, 'p');
    play_until_paused(true);
    ASSERT_NE(find_text("Pausa"), nullptr);
    SNAPSHOT held = snapshot();
    // 37 paused frames, each expected to leave the snapshot untouched.
    for (int i = 0; i < 37; i++) {
        play_frame();
        ASSERT_EQ(snapshot(), held) << "something moved in paused frame " << i;
    }
    // The Pause key ends a pause that P began.
    press(KEY_PAUSE, 0);
    play_until_paused(false);
    EXPECT_EQ(find_text("Pausa"), nullptr);
    // Playing on until TOTAL unpaused frames gives both runs the same amount of play.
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
    // Escape is held for a single frame through the key array, then released.
    key[KEY_ESC] = 1;
    run(1);
    key[KEY_ESC] = 0;
    run_until([] { return find_text("Fin del juego") != nullptr; }, 5, "game over");
    EXPECT_FALSE(game_paused);
    // After game over, nothing may be left holding processes or the timers.
    EXPECT_EQ(process_hold_keeper, nullptr);
    EXPECT_EQ(focus.timers_held, 0);
    run_until([] { return find_text("Pulsa una tecla para jugar") != nullptr; }, 60, "title after game over");
}

TEST_F(PauseTest, LosingTheFocusPausesAGameAndOnlyAGame) {
    // This starts without start_playing, so a focus lost on the title screen can be checked.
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

    // Losing the focus during play pauses within three frames; getting it back leaves the game
    // paused until P.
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
    // From here on, every sound call is appended to calls.
    devices_testing.sound_calls = &calls;
    press(KEY_P, 'p');
    play_until_paused(true);
    // Stopping every sound is logged as SOUND_STOP with id -1.
    auto stop_all = std::find(calls.begin(), calls.end(), SOUND_CALL{SOUND_STOP, -1, 0, 0, 0});
    ASSERT_NE(stop_all, calls.end()) << "the pause stops every sound";
    size_t stopped_at = size_t(stop_all - calls.begin());
    for (int i = 0; i < 30; i++) play_frame();
    // Only the calls from that stop onward are checked; no play may follow it while paused.
    for (size_t i = stopped_at; i < calls.size(); i++)
        EXPECT_NE(calls[i].kind, SOUND_PLAY) << "sound " << calls[i].id << " played during the pause";
    press(KEY_P, 'p');
    play_until_paused(false);
    size_t resumed_at = calls.size();
    // Plays up to 100 frames until any new call is logged; the first one must be a play.
    for (int i = 0; i < 100 && calls.size() == resumed_at; i++) play_frame();
    devices_testing.sound_calls = nullptr;
    ASSERT_GT(calls.size(), resumed_at);
    EXPECT_EQ(calls[resumed_at].kind, SOUND_PLAY) << "eating dots sounds again";
}

// Left, right, up, down and run as the game reads them: "L...S" holds left
// and runs.
std::string controls_held() {
    // One character per control, in the order L R U D S, with '.' where the control is not held.
    std::string s;
    for (auto [code, c] : {std::pair{KEY_LEFT, 'L'}, {KEY_RIGHT, 'R'}, {KEY_UP, 'U'}, {KEY_DOWN, 'D'}, {KEY_SPACE, 'S'}})
        s += control_held(code) ? c : '.';
    return s;
}

constexpr const PAD_KIND* PAD_KINDS[] = {&XBOX_PAD, &PLAYSTATION_PAD, &PLAIN_PAD};

// Every pad kind through every input: a plain pad has no right stick,
// triggers or cross, so those rows are for the full pads only.
TEST_F(PauseTest, EveryKindOfPadSteersAndRuns) {
    using PAD = VIRTUAL_PAD;
    // held is the expected controls_held string after act; full_pads_only skips the row on a pad
    // without a right stick, triggers or cross.
    struct ROW {
        const char* what;
        void (*act)(PAD&);
        const char* held;
        bool full_pads_only;
    } rows[] = {
        {"at rest, triggers at the bottom", [](PAD&) {}, ".....", false},
        {"left stick right, just inside the dead zone", [](PAD& p) { p.axis(RAW_LEFT_X, 12288); }, ".....", false},
        {"left stick right, just outside", [](PAD& p) { p.axis(RAW_LEFT_X, 12289); }, ".R...", false},
        {"left stick left, just inside", [](PAD& p) { p.axis(RAW_LEFT_X, -12288); }, ".....", false},
        {"left stick left, just outside", [](PAD& p) { p.axis(RAW_LEFT_X, -12289); }, "L....", false},
        {"left stick up, just inside", [](PAD& p) { p.axis(RAW_LEFT_Y, -12288); }, ".....", false},
        {"left stick up, just outside", [](PAD& p) { p.axis(RAW_LEFT_Y, -12289); }, "..U..", false},
        {"left stick down, just inside", [](PAD& p) { p.axis(RAW_LEFT_Y, 12288); }, ".....", false},
        {"left stick down, all the way", [](PAD& p) { p.axis(RAW_LEFT_Y, 32767); }, "...D.", false},
        {"right stick left", [](PAD& p) { p.axis(RAW_RIGHT_X, -32768); }, ".....", true},
        {"right stick up", [](PAD& p) { p.axis(RAW_RIGHT_Y, -32768); }, ".....", true},
        {"left trigger pulled",
         [](PAD& p) { p.pull_trigger(RAW_LEFT_TRIGGER, p.kind.raw.left_trigger); }, ".....", true},
        {"right trigger pulled",
         [](PAD& p) { p.pull_trigger(RAW_RIGHT_TRIGGER, p.kind.raw.right_trigger); }, ".....", true},
        {"cross left", [](PAD& p) { p.hat(SDL_HAT_LEFT); }, "L....", true},
        {"cross right", [](PAD& p) { p.hat(SDL_HAT_RIGHT); }, ".R...", true},
        {"cross up and left", [](PAD& p) { p.hat(SDL_HAT_LEFTUP); }, "L.U..", true},
        {"cross down", [](PAD& p) { p.hat(SDL_HAT_DOWN); }, "...D.", true},
        {"A", [](PAD& p) { p.button(p.kind.raw.a, true); }, "....S", false},
        {"B", [](PAD& p) { p.button(p.kind.raw.b, true); }, ".....", false},
    };
    for (const PAD_KIND* kind : PAD_KINDS) {
        SCOPED_TRACE(kind->name);
        start_playing();
        VIRTUAL_PAD pad(*kind);
        // A pad counts as full when it has six axes and at least one hat.
        bool full_pad = kind->axes == 6 && kind->hats > 0;
        for (const ROW& r : rows) {
            if (r.full_pads_only && !full_pad) continue;
            SCOPED_TRACE(r.what);
            // All inputs are released before each row, so no row carries over into the next one.
            pad.release_all();
            r.act(pad);
            run(1);
            EXPECT_EQ(controls_held(), r.held);
        }
        EXPECT_FALSE(game_paused) << "no row pauses";
        // The player at the start of a level, where right is open.
        start_playing();
        zumi* z = static_cast<zumi*>(live("zumi")[0]);
        pad.release_all();
        pad.axis(RAW_LEFT_X, 32767);
        pad.button(kind->raw.a, true);
        run(2);  // sampled after one frame's processes, read in the next
        // Holding right and A is expected to give dx 2 and 4 steps per frame.
        EXPECT_EQ(z->dx, 2);
        EXPECT_EQ(z->steps_per_frame, 4);
    }
}

TEST_F(PauseTest, AnyButtonStartsAndStartPausesOnEveryKindOfPad) {
    for (const PAD_KIND* kind : PAD_KINDS) {
        SCOPED_TRACE(kind->name);
        start_headless_runtime_for_tests();
        reset_game_state();
        begin_frames();
        VIRTUAL_PAD pad(*kind);
        // A button held since before the title must not start a game.
        pad.button(kind->raw.b, true);  // held since before the title
        new vexo_program();
        run_until([] { return find_text("Pulsa una tecla para jugar") != nullptr; }, 50, "title");
        run(10);
        EXPECT_TRUE(live("inicio_juego").empty()) << "a button held all along starts nothing";
        pad.release_all();
        pad.axis(RAW_LEFT_X, -32768);
        pad.axis(RAW_RIGHT_Y, 32767);
        pad.pull_trigger(RAW_LEFT_TRIGGER, kind->raw.left_trigger);
        pad.pull_trigger(RAW_RIGHT_TRIGGER, kind->raw.right_trigger);
        run(10);
        EXPECT_TRUE(live("inicio_juego").empty()) << "sticks and triggers are no buttons";
        pad.release_all();
        // After everything is released and two frames pass, pressing Y starts the game.
        run(2);
        pad.button(kind->raw.y, true);
        run_until([] { return !live("zumi").empty(); }, 200, "player after a button");

        int start = kind->raw.start;
        pad.release_all();
        run(2);
        // Start pauses; holding it does not resume; only a release followed by a new press does.
        pad.button(start, true);
        play_until_paused(true);
        run(5);
        EXPECT_TRUE(game_paused) << "holding Start does not resume";
        pad.button(start, false);
        run(2);
        pad.button(start, true);
        play_until_paused(false);
        pad.button(start, false);
        run(5);
        EXPECT_FALSE(game_paused);
    }
}

TEST_F(PauseTest, APadPluggedInDuringPlaySteersAndPullingItOutPauses) {
    start_playing();
    zumi* z = static_cast<zumi*>(live("zumi")[0]);
    for (int round = 0; round < 2; round++) {
        SCOPED_TRACE(round == 0 ? "first time" : "plugged in again");
        // The pad exists only while this pointer owns it; reset unplugs it.
        auto pad = std::make_unique<VIRTUAL_PAD>(XBOX_PAD);
        pad->axis(RAW_LEFT_X, 32767);
        run(2);
        EXPECT_EQ(controls_held(), ".R...") << "a pad plugged in while the game runs steers";
        // The player's direction is checked only in the first round.
        if (round == 0) {
            EXPECT_EQ(z->dx, 2);
        }
        EXPECT_FALSE(game_paused);
        pad.reset();
        // Unplugging the pad is expected to pause within three frames and release every control.
        play_until_paused(true);
        EXPECT_EQ(controls_held(), ".....");
        run(5);
        // P resumes, and five frames later the game must still be running.
        press(KEY_P, 'p');
        play_until_paused(false);
        run(5);
        EXPECT_FALSE(game_paused) << "a pad pulled out pauses once";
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
        // bad starts as the opposite of the expected result, so each call must be seen to write
        // it; an unset or empty text gives 0 without being bad, and scales outside 1..8 or with
        // other characters give 0 and bad.
        bool bad = !r.bad;
        EXPECT_EQ(scale_setting(r.text, &bad), r.scale);
        EXPECT_EQ(bad, r.bad);
    }
    // Only "0" and "1" are accepted here; an unset or empty text gives 0 without being bad.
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
