// The player: steering and speeds, the tunnel, eating, and touching ghosts.
#include <cstdlib>

#include "game_fixture.h"

namespace {

// The player's start, (320, 364), is map cell (107, 181).
constexpr int START_COL = 107;
constexpr int START_ROW = 181;

class PlayerTest : public GameTest {
protected:
    zumi* p = nullptr;

    void SetUp() override {
        GameTest::SetUp();
        load_game_graphics();
        clear_background();
    }

    // A player that has run its first frame.
    void start_player() {
        p = new zumi();
        run(2);
        ASSERT_EQ(game_state.player, p);
    }

    // Moves the player between frames to the crossing of a corridor.
    void place(int col, int row) {
        p->x = cell_x(col);
        p->y = player_y(row);
    }
};

TEST_F(PlayerTest, ArrowKeysPickTheLastOpenWayUpOverDownOverLeftOverRight) {
    // A crossing at (50, 80) with every way open.
    draw_map({}, 0, 0);
    for (int i = 40; i <= 60; i++) {
        set_cell(i, 80, ' ');
        set_cell(50, i + 30, ' ');
    }
    start_player();
    struct Case {
        const char* what;
        std::vector<int> keys;
        int dx, dy;
        int flags;
    } cases[] = {
        {"right", {KEY_RIGHT}, 2, 0, 0},
        {"left", {KEY_LEFT}, -2, 0, 1},
        {"down", {KEY_DOWN}, 0, 2, 0},
        {"up", {KEY_UP}, 0, -2, 2},
        {"left over right", {KEY_RIGHT, KEY_LEFT}, -2, 0, 1},
        {"down over left", {KEY_LEFT, KEY_DOWN}, 0, 2, 0},
        {"up over down", {KEY_DOWN, KEY_UP}, 0, -2, 2},
        {"up over right", {KEY_RIGHT, KEY_UP}, 0, -2, 2},
        {"all four: up", {KEY_RIGHT, KEY_LEFT, KEY_DOWN, KEY_UP}, 0, -2, 2},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.what);
        place(50, 80);
        p->dx = p->dy = 0;
        release_keys();
        for (int k : c.keys) key[k] = 1;
        run(1);
        EXPECT_EQ(p->dx, c.dx);
        EXPECT_EQ(p->dy, c.dy);
        EXPECT_EQ(p->flags, c.flags);
        EXPECT_EQ(p->x, cell_x(50) + 2 * c.dx);
        EXPECT_EQ(p->y, player_y(80) + 2 * c.dy);
    }
}

TEST_F(PlayerTest, AHeldTurnWaitsForTheWayToOpenAndReleasedKeysKeepTheCourse) {
    // A corridor from column 40 to 60 with one way up at column 50.
    draw_map({}, 0, 0);
    for (int i = 40; i <= 60; i++) set_cell(i, 80, ' ');
    for (int r = 60; r < 80; r++) set_cell(50, r, ' ');
    start_player();
    place(44, 80);
    key[KEY_RIGHT] = 1;
    key[KEY_UP] = 1;
    run(1);
    EXPECT_EQ(p->dx, 2) << "up is closed here, so right";
    EXPECT_EQ(p->y, player_y(80));
    run(3);
    EXPECT_EQ(p->x, cell_x(50)) << "turned at the first step where up opened";
    EXPECT_LT(p->y, player_y(80));

    release_keys();
    run(20);
    EXPECT_EQ(p->y, player_y(60)) << "runs on to the end of the corridor";
    EXPECT_EQ(p->dy, 0);
    EXPECT_EQ(p->graph, GRAPH_PLAYER_VERTICAL + 1) << "a blocked player shows mouth frame 1";
    EXPECT_EQ(p->flags, 2) << "and keeps facing up";
}

TEST_F(PlayerTest, FourPixelsAFrameOrEightWithTheSpaceBar) {
    draw_map({std::string(100, ' ')}, START_COL - 50, START_ROW);
    key[KEY_RIGHT] = 1;
    p = new zumi();
    run(1);  // enters the table
    run(1);
    EXPECT_EQ(p->x, PLAYER_START_X + 6) << "the first frame holds one step more";
    run(1);
    EXPECT_EQ(p->x, PLAYER_START_X + 10);
    key[KEY_SPACE] = 1;
    run(1);
    EXPECT_EQ(p->x, PLAYER_START_X + 18);
    run(1);
    EXPECT_EQ(p->x, PLAYER_START_X + 26);
}

TEST_F(PlayerTest, TheTunnelLeadsOutOnTheLeftAndInOnTheRight) {
    draw_map({}, 0, 0);
    for (int c = 0; c <= 10; c++) set_cell(c, 112, ' ');
    for (int c = 190; c <= 214; c++) set_cell(c, 112, ' ');
    start_player();
    place(0, 112);  // x = 106, y = 226
    key[KEY_LEFT] = 1;
    bool wrapped = false;
    for (int frame = 0; frame < 12; frame++) {
        run(1);
        ASSERT_EQ(p->y, TUNNEL_Y1);
        ASSERT_GE(p->x, 94);
        ASSERT_LE(p->x, 545);
        if (p->x > 500) wrapped = true;
    }
    EXPECT_TRUE(wrapped);
    EXPECT_LE(p->x, 534) << "back on the maze from the right";
    EXPECT_EQ(p->dx, -2);
    EXPECT_EQ(game_state.score, 0) << "the tunnel holds no items";
}

TEST_F(PlayerTest, DotsAndPelletsScoreAndAreErased) {
    // Right of the start: a dot, a dot, a pellet, four cells apart.
    draw_map({"    .   .   o      "}, START_COL, START_ROW);
    game_state.level = 3;
    // A frozen ghost in a pocket of its own: only the pellet's walk reaches it.
    set_cell(20, 20, ' ');
    auto* ghost = new fantasma(cell_x(20), ghost_y(20), 12);
    key[KEY_RIGHT] = 1;
    p = new zumi();
    run(3);
    signal(ghost, STATUS_FROZEN);

    struct Expect {
        int col, score, items;
    } expect[] = {{START_COL + 4, 10, 1}, {START_COL + 8, 20, 2}, {START_COL + 12, 70, 3}};
    for (const Expect& e : expect) {
        while (p->x < cell_x(e.col)) run(1);
        SCOPED_TRACE(testing::Message() << "at column " << e.col);
        EXPECT_EQ(game_state.score, e.score);
        EXPECT_EQ(game_state.items_eaten, e.items);
        EXPECT_EQ(background_get_pixel(cell_x(e.col), player_y(START_ROW)), ERASED_INDEX);
    }
    EXPECT_EQ(ghost->fright_timer, 180);  // level 3's fright
    EXPECT_EQ(p->ghost_chain, 0);

    // Walking back over eaten items adds nothing.
    release_keys();
    key[KEY_LEFT] = 1;
    run(12);
    EXPECT_EQ(game_state.score, 70);
    EXPECT_EQ(game_state.items_eaten, 3);
}

// ---------------------------------------------------------------------------
// Touching a ghost. The player stands walled in at its start; the ghost stands
// in a pocket straight below, where it swings between two rows and is always
// drawn `dy` pixels below the player. It becomes a candidate for collisions in
// its second frame, which is when the player finds it.

struct CONTACT {
    const char* what;
    int dy;
    bool pellet;  // a pellet appears under the player in the step of contact
    int level;
    int fright;   // the ghost's fright timer just before contact
    int chain;    // the player's ghost chain just before contact
    enum { DIES, EATS, NOTHING } outcome;
    int points;   // score added by eating the ghost
};

void PrintTo(const CONTACT& c, std::ostream* os) { *os << c.what; }

class ContactTest : public PlayerTest, public testing::WithParamInterface<CONTACT> {
protected:
    fantasma* ghost = nullptr;

    // Returns after the frame of contact.
    void meet() {
        const CONTACT& c = GetParam();
        game_state.level = c.level;
        game_state.lives = 2;
        game_state.lives_shown = 2;
        draw_map({}, 0, 0);
        set_cell(START_COL, START_ROW, ' ');
        int ghost_row = (361 + c.dy) / 2;
        set_cell(START_COL, ghost_row, ' ');
        start_player();
        new vida(LIFE_ICON_X);  // keeps the loop going once the player has died
        ghost = new fantasma(PLAYER_START_X, ghost_y(ghost_row), 20);
        run(2);  // enters the table, then its first step
        ASSERT_EQ(ghost->y, PLAYER_START_Y + c.dy);
        ASSERT_EQ(p->graph, GRAPH_PLAYER_SIDE);
        if (c.pellet) set_cell(START_COL, START_ROW, 'o');
        if (c.fright) ghost->fright_timer = c.fright;
        p->ghost_chain = c.chain;
        run(1);
    }
};

TEST_P(ContactTest, Outcome) {
    const CONTACT& c = GetParam();
    meet();
    int score_at_contact = c.pellet ? 50 : 0;
    ASSERT_EQ(game_state.score, score_at_contact);

    if (c.outcome == CONTACT::NOTHING) {
        ASSERT_EQ(find_collision(p, "fantasma", 0), ghost) << "the graphics must touch for this case to mean anything";
        collision_cursor(p) = -1;
        run(60);
        EXPECT_EQ(game_state.lives, 2);
        EXPECT_EQ(p->status, STATUS_ALIVE);
        EXPECT_EQ(ghost->status, STATUS_ALIVE);
        return;
    }

    EXPECT_EQ(ghost->status, STATUS_FROZEN);
    if (c.outcome == CONTACT::EATS) {
        int chain = c.pellet ? 0 : c.chain;
        EXPECT_EQ(p->graph, 0) << "the player hides while the points show";
        EXPECT_EQ(ghost->graph, GRAPH_GHOST_POINTS + chain);
        run(15);
        EXPECT_EQ(p->graph, GRAPH_PLAYER_SIDE);
        EXPECT_TRUE(live("fantasma").empty());
        ASSERT_EQ(live("ojos").size(), 1u) << "the eaten ghost turns into eyes";
        EXPECT_EQ(static_cast<ojos*>(live("ojos")[0])->base_graph, 20);
        EXPECT_EQ(game_state.score, score_at_contact) << "the points come one frame later";
        run(1);
        EXPECT_EQ(game_state.score, score_at_contact + c.points);
        EXPECT_EQ(p->ghost_chain, chain + 1);
        EXPECT_EQ(game_state.lives, 2);
        return;
    }

    // Death: 15 frames frozen, the ghosts go, the animation 34..41 of 3 frames
    // each and 8 frames more; then a life is gone and the player with it.
    run(15);
    EXPECT_TRUE(live("fantasma").empty());
    run(1);
    EXPECT_EQ(p->graph, GRAPH_DEATH_FIRST);
    EXPECT_EQ(p->flags, 0);
    run(21);
    EXPECT_EQ(p->graph, GRAPH_DEATH_LAST);
    run(10);
    EXPECT_EQ(game_state.lives, 2);
    run(1);
    EXPECT_EQ(game_state.lives, 1);
    EXPECT_TRUE(live("zumi").empty()) << "the player is gone";
}

const CONTACT CONTACTS[] = {
    {"hunting_ghost_kills", 1, false, 1, 0, 200, CONTACT::DIES, 0},
    {"centre_9px_below_counts", 9, false, 1, 0, 200, CONTACT::DIES, 0},
    {"centre_11px_below_is_ignored", 11, false, 1, 0, 200, CONTACT::NOTHING, 0},
    {"fright_ending_in_this_step_kills", 1, false, 1, 1, 200, CONTACT::DIES, 0},
    {"pellet_in_the_same_step_frightens_first", 1, true, 1, 0, 200, CONTACT::EATS, 200},
    {"level_10_pellet_frightens_nobody", 1, true, 10, 0, 200, CONTACT::DIES, 0},
    {"chain_0", 1, false, 1, 100, 0, CONTACT::EATS, 200},
    {"chain_1", 1, false, 1, 100, 1, CONTACT::EATS, 400},
    {"chain_2", 1, false, 1, 100, 2, CONTACT::EATS, 800},
    {"chain_3", 1, false, 1, 100, 3, CONTACT::EATS, 1600},
    {"chain_4", 1, false, 1, 100, 4, CONTACT::EATS, 3200},
};
INSTANTIATE_TEST_SUITE_P(Ghosts, ContactTest, testing::ValuesIn(CONTACTS),
                         [](const testing::TestParamInfo<CONTACT>& info) { return std::string(info.param.what); });

}  // namespace
