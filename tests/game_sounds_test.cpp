// The game's sounds as one table: each event of a real run, from the title
// through a game, and the plays and stops it asks for. Every row starts the
// real main program, so the sound ids are the ones its loading hands out.
#include <ostream>

#include "game_fixture.h"
#include "reliability_support.h"

namespace {

using namespace reliability;

// The player's start, (320, 364), is map cell (107, 181).
constexpr int START_COL = 107;
constexpr int START_ROW = 181;

class GameSounds;

struct SOUND_EVENT {
    const char* what;
    void (*arrange)(GameSounds&);  // up to just before the event
    void (*act)(GameSounds&);      // the event and the frames it takes
    std::vector<SOUND_CALL> expected;
};

void PrintTo(const SOUND_EVENT& e, std::ostream* os) { *os << e.what; }

}  // namespace

// Failures show the calls.
void PrintTo(const SOUND_CALL& c, std::ostream* os) {
    *os << (c.kind == SOUND_PLAY ? "play(" : "stop(") << c.id;
    if (c.kind == SOUND_PLAY) *os << ", " << c.volume << ", " << c.frequency << ", loop " << c.loop;
    *os << ")";
}

namespace {

class GameSounds : public GameTest, public testing::WithParamInterface<SOUND_EVENT> {
public:
    using GameTest::draw_map;
    using GameTest::run;
    using GameTest::set_cell;

    std::vector<SOUND_CALL> calls;

    void SetUp() override {
        GameTest::SetUp();
        devices_testing.sound_calls = &calls;
    }
    void TearDown() override {
        devices_testing.sound_calls = nullptr;
        GameTest::TearDown();
    }

    void reach_title() {
        new vexo_program();
        run_until([] { return find_text("Pulsa una tecla para jugar") != nullptr; }, 5, "title");
    }

    // From the title to the first life's player.
    void reach_play() {
        reach_title();
        press(KEY_SPACE, ' ');
        run_until_next_life();
    }

    // Each life clears `player` first, then its new player sets it.
    void run_until_next_life() {
        run_until([] { return game_state.player == nullptr; }, 100, "the start of a life");
        run_until([] { return game_state.player != nullptr; }, 100, "the player");
    }

    // A game in play with its ghosts gone and the player walled in at its start.
    // The background is blanked: on the maze picture a bare corridor reads as
    // an eaten item, so items drawn into the map would not count.
    void reach_quiet_play() {
        reach_play();
        signal_type("fantasma", STATUS_DEAD);
        run(1);
        clear_background();
        draw_map({}, 0, 0);
        set_cell(START_COL, START_ROW, ' ');
    }

    // A ghost on the player's own cell, a pixel off its centre: they touch.
    void add_touching_ghost(int fright) {
        reach_quiet_play();
        fantasma* ghost = new fantasma(game_state.player->x, ghost_y(START_ROW), 20);
        run(2);  // enters the table, then its first step
        ghost->fright_timer = fright;
    }

    void run_right() {
        key[KEY_RIGHT] = 1;
        run(8);
        release_keys();
    }
};

constexpr int VOLUME = 128;
constexpr int FREQUENCY = 256;
// The ids of a fresh run, in the order the sounds load.
constexpr int EAT_GHOST = 1, EAT_FRUIT = 2, DOT = 3, PELLET = 4, START = 5, DEATH = 6, TITLE = 7;

SOUND_CALL play(int id, int loop = 0) { return {SOUND_PLAY, id, VOLUME, FREQUENCY, loop}; }
SOUND_CALL stop(int id) { return {SOUND_STOP, id, 0, 0, 0}; }
const SOUND_CALL STOP_ALL = stop(-1);

const SOUND_EVENT EVENTS[] = {
    {"title_loop_starts",
     [](GameSounds&) {},
     [](GameSounds& t) {
         t.reach_title();
         t.run(30);
     },
     {play(TITLE, 1)}},
    {"key_on_title_stops_the_loop_and_the_first_life_starts",
     [](GameSounds& t) { t.reach_title(); },
     [](GameSounds& t) {
         press(KEY_SPACE, ' ');
         t.run_until_next_life();
     },
     {stop(TITLE), STOP_ALL, play(START)}},
    {"dot",
     [](GameSounds& t) {
         t.reach_quiet_play();
         t.draw_map({"    .   "}, START_COL, START_ROW);
     },
     [](GameSounds& t) { t.run_right(); },
     {play(DOT)}},
    {"pellet",
     [](GameSounds& t) {
         t.reach_quiet_play();
         t.draw_map({"    o   "}, START_COL, START_ROW);
     },
     [](GameSounds& t) { t.run_right(); },
     {play(PELLET)}},
    {"ghost_eaten",
     [](GameSounds& t) { t.add_touching_ghost(100); },
     [](GameSounds& t) { t.run(20); },
     {play(EAT_GHOST)}},
    {"death_then_the_next_life",
     [](GameSounds& t) { t.add_touching_ghost(0); },
     [](GameSounds& t) { t.run_until_next_life(); },
     {play(DEATH), STOP_ALL, play(START)}},
    {"fruit_eaten",
     [](GameSounds& t) {
         // A corridor up from the start to where the fruit appears, (320, 270).
         t.reach_quiet_play();
         for (int row = 134; row < START_ROW; row++) t.set_cell(START_COL, row, ' ');
         key[KEY_UP] = 1;
         run_until([] { return game_state.player->y == 270; }, 100, "the player at the fruit's place");
         release_keys();
     },
     [](GameSounds& t) {
         game_state.items_eaten = 100;
         t.run(10);
     },
     {play(EAT_FRUIT)}},
    {"next_level_starts_a_life",
     [](GameSounds& t) { t.reach_play(); },
     [](GameSounds& t) {
         game_state.items_eaten = 246;
         t.run_until_next_life();
     },
     {STOP_ALL, play(START)}},
    {"title_after_a_game_plays_the_loop_again",
     [](GameSounds& t) { t.reach_play(); },
     [](GameSounds& t) {
         key[KEY_ESC] = 1;
         t.run(1);
         key[KEY_ESC] = 0;
         run_until([] { return find_text("Pulsa una tecla para jugar") != nullptr; }, 100, "the title again");
         t.run(30);
     },
     {play(TITLE, 1)}},
};

TEST_P(GameSounds, EventPlaysAndStops) {
    const SOUND_EVENT& e = GetParam();
    e.arrange(*this);
    calls.clear();
    e.act(*this);
    EXPECT_EQ(calls, e.expected);
}

INSTANTIATE_TEST_SUITE_P(Events, GameSounds, testing::ValuesIn(EVENTS),
                         [](const testing::TestParamInfo<SOUND_EVENT>& info) { return std::string(info.param.what); });

}  // namespace
