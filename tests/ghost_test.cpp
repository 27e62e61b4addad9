// Ghosts' choice of way, their steps and fright graphs, the door of the
// house, and the eyes' way home.
#include <cstdlib>

#include "game_fixture.h"

namespace {

// Stands in for the player: only its position is read.
struct position_holder : CPROCESS {
    // The body returns at once and nothing is drawn, so a holder only supplies x and y wherever a
    // test puts it.
    PROCESS_BODY body() override { co_return; }
    void draw_hook(BITMAP*) override {}
};

class GhostTest : public GameTest {
protected:
    void SetUp() override {
        GameTest::SetUp();
        // The game's graphics are loaded on top of GameTest's setup before every ghost test.
        load_game_graphics();
    }
};

// A crossing of four corridors, drawn with its top-left cell at (50, 50).
const std::vector<std::string> CROSSING = {"## ##",
                                           "## ##",
                                           "     ",
                                           "## ##",
                                           "## ##"};

TEST_F(GhostTest, ChooseDirectionChasesAndFlees) {
    // The ghost stands on the crossing.
    draw_map(CROSSING, 50, 50);
    // 52 is the centre of CROSSING: its five cells start at 50, and 50 + 2 = 52.
    const int gx = cell_x(52), gy = ghost_y(52);
    position_holder ghost, you;
    ghost.x = gx;
    ghost.y = gy;

    // Seeds and what their two draws are (a pick among three ways, then the
    // chase draw 0..100): 1: 0, 42; 2: 2, 54; 6: 1, 32; 141: 0, 49; 185: 0, 50.
    struct Case {
        const char* what;
        int current, fleeing, level, seed;
        int dx, dy;  // player's offset from the ghost
        int expected;
    } cases[] = {
        {"chase: close the larger distance", DIR_UP, 0, 9, 1, 40, 10, DIR_RIGHT},
        {"chase: straight below is back, so the secondary; level x counts as left", DIR_UP, 0, 9, 1, 0, 40, DIR_LEFT},
        {"chase: keep going when the primary is the current way", DIR_UP, 0, 9, 1, -10, -40, DIR_UP},
        {"flee: away along the nearer axis; down is back, so right", DIR_UP, 300, 9, 1, -40, -10, DIR_RIGHT},
        {"flee: level with the player counts as below, so down", DIR_LEFT, 300, 9, 1, 40, 0, DIR_DOWN},
        {"chance 50, draw 49: chases", DIR_UP, 0, 3, 141, 40, 10, DIR_RIGHT},
        {"chance 50, draw 50: the pick, left of left, right, up", DIR_UP, 0, 3, 185, 40, 10, DIR_LEFT},
        {"chance 10, draw 54: the pick, up of left, right, up", DIR_UP, 0, 1, 2, 40, 10, DIR_UP},
        {"missed chance when fleeing too: down of right, down, up", DIR_RIGHT, 300, 1, 6, 40, 10, DIR_DOWN},
    };
    // The same two holders are reused; each case only resets the level, the player's offset and
    // the seed.
    for (const Case& c : cases) {
        SCOPED_TRACE(c.what);
        game_state.level = c.level;
        you.x = gx + c.dx;
        you.y = gy + c.dy;
        game_state.player = &you;
        // Seeding fixes both draws: at level 3 (chance 50), seed 141 draws 49 and chases, while
        // seed 185 draws 50 and takes the pick.
        seed_random(c.seed);
        EXPECT_EQ(choose_direction(gx, gy, c.current, c.fleeing, &ghost), c.expected);
    }
    // Cleared so that no later test reads a pointer to this stack object.
    game_state.player = nullptr;
}

TEST_F(GhostTest, WithoutAPlayerTheChoiceIsOneRandomDraw) {
    draw_map(CROSSING, 50, 50);
    position_holder ghost;
    ghost.x = cell_x(52);
    ghost.y = ghost_y(52);
    // Going up, every way but back down: left, right, up. The chase draw is
    // not made, so the next draw is the one it would have been.
    struct {
        int seed, way, next_draw;
    } cases[] = {{1, DIR_LEFT, 42}, {2, DIR_UP, 54},   {3, DIR_UP, 67},
                 {4, DIR_LEFT, 76}, {5, DIR_LEFT, 71}, {6, DIR_RIGHT, 32}};
    for (const auto& c : cases) {
        SCOPED_TRACE(testing::Message() << "seed " << c.seed);
        seed_random(c.seed);
        // Seed 1 draws 0, the first of left, right, up, so left; seed 2 draws 2, so up; seed 6
        // draws 1, so right. These match the first draws listed in the previous test.
        EXPECT_EQ(choose_direction(ghost.x, ghost.y, DIR_UP, 0, &ghost), c.way);
        EXPECT_EQ(rand_range(0, 100), c.next_draw) << "the chase draw must not be made";
    }
}

TEST_F(GhostTest, ADeadEndTurnsTheGhostBack) {
    draw_map({"###",
              "# #",
              "# #"},
             30, 30);
    // A null ghost is passed; going up the closed column, only the way back, down, is open.
    EXPECT_EQ(choose_direction(cell_x(31), ghost_y(31), DIR_UP, 0, nullptr), DIR_DOWN);
    // Even where the way back is a wall it is taken untested.
    draw_map({"###",
              "# #",
              "###"},
             30, 30);
    // Here the cell is walled on every side, and the way back, left, is returned anyway.
    EXPECT_EQ(choose_direction(cell_x(31), ghost_y(31), DIR_RIGHT, 0, nullptr), DIR_LEFT);
}

TEST_F(GhostTest, StepsPerFrameAndFrightGraphs) {
    // A single row 200 cells wide keeps the ghost moving along x only.
    draw_map({std::string(200, ' ')}, 5, 60);
    auto* g = new fantasma(cell_x(100), ghost_y(60), 16);
    run(1);  // enters the table
    int last_x = g->x;
    run(1);
    // Each step moves 2 in x, so 6 is three steps, 4 two and 2 one.
    EXPECT_EQ(std::abs(g->x - last_x), 6) << "the first frame holds three steps";
    EXPECT_EQ(g->y, ghost_y(60));
    EXPECT_EQ(g->region, GAME_REGION);

    // fright_timer counts down one per frame and reaches 0 after frame 70; the graph is checked at
    // frames 1, 2, 64, 65 and 70.
    g->fright_timer = 70;
    struct Expect {
        int frame, graph;
    } expect[] = {{1, 11}, {2, 28}, {64, 28}, {65, 11}, {70, 11}};
    size_t next = 0;
    for (int frame = 1; frame <= 70; frame++) {
        last_x = g->x;
        run(1);
        ASSERT_EQ(std::abs(g->x - last_x), 2) << "frightened: one step per frame, frame " << frame;
        if (next < std::size(expect) && expect[next].frame == frame) {
            EXPECT_EQ(g->graph, expect[next].graph) << "frame " << frame;
            next++;
        }
    }
    EXPECT_EQ(g->fright_timer, 0);
    last_x = g->x;
    run(1);
    EXPECT_EQ(std::abs(g->x - last_x), 4);
    // Once fright ends, the graph is base_graph 16 plus the direction, and the ghost moves two
    // steps a frame again.
    EXPECT_EQ(g->graph, 16 + g->direction);
}

TEST_F(GhostTest, GhostsLeaveTheHouseAndDoNotReturn) {
    // Scans in steps of 2 down from the first ghost's start to the third's; door_y stays 0 if no
    // door is met, which the assert reports.
    int door_y = 0;
    for (int y = GHOST_STARTS[0].y; y <= GHOST_STARTS[2].y && !door_y; y += 2)
        if (maze_cell(GHOST_STARTS[0].x, y) == CELL_DOOR) door_y = y;
    ASSERT_NE(door_y, 0) << "no door below the first ghost";

    std::vector<fantasma*> ghosts;
    for (const GHOST_START& s : GHOST_STARTS) ghosts.push_back(new fantasma(s.x, s.y, s.base_graph));
    std::vector<bool> left(4, false);
    for (int frame = 0; frame < 300; frame++) {
        run(1);
        for (size_t i = 0; i < ghosts.size(); i++) {
            // left latches true the first frame a ghost is above the door row; from then on, the
            // check below runs every frame.
            if (ghosts[i]->y < door_y) left[i] = true;
            // Once out, a ghost never stands on the door again.
            if (left[i]) { EXPECT_NE(maze_cell(ghosts[i]->x, ghosts[i]->y), CELL_DOOR) << "ghost " << i; }
        }
    }
    for (size_t i = 0; i < ghosts.size(); i++) EXPECT_TRUE(left[i]) << "ghost " << i << " stayed in the house";
}

// Follows the homing map as the eyes do; the number of steps home, or -1.
int steps_home(int x, int y) {
    // The 5000-step bound stops a loop in the map from running forever.
    for (int step = 0; step < 5000; step++) {
        // The clamp keeps the map column (x - 105) / 2 within 0..224; x = 96 becomes 105, column
        // 0, and stays odd, since every step moves by 2.
        if (x < 105) x = 105;
        if (x > 554) x = 554;
        // Each map pixel covers 2 x 2 positions: y = 1 and x = 105 read pixel (0, 0).
        switch (graphic_get_pixel(GAME_FILE, GRAPH_HOMING_MAP, (x - 105) / 2, (y - 1) / 2)) {
        case HOME_UP: y -= 2; break;
        case HOME_RIGHT: x += 2; break;
        case HOME_DOWN: y += 2; break;
        case HOME_LEFT: x -= 2; break;
        // The count of steps taken is returned, so 0 means the start itself is home.
        case HOME_REACHED: return step;
        default: return -1;
        }
    }
    return -1;
}

TEST_F(GhostTest, TheHomingMapLeadsHomeFromEveryGhostPosition) {
    int checked = 0, lost = 0;
    // Odd y and even x from 96 to 544; only path, dot, pellet and door cells are followed, and
    // only the first five lost ones are reported.
    for (int y = 1; y < 480; y += 2)
        for (int x = 96; x <= 544; x += 2) {
            int c = maze_cell(x, y);
            if (c != CELL_PATH && c != CELL_DOT && c != CELL_PELLET && c != CELL_DOOR) continue;
            checked++;
            if (steps_home(x, y) < 0 && ++lost <= 5) ADD_FAILURE() << "eyes at (" << x << ", " << y << ") never get home";
        }
    EXPECT_GT(checked, 244);
    EXPECT_EQ(lost, 0);
}

TEST_F(GhostTest, EyesFlyHomeAndBecomeTheSameGhost) {
    auto* eyes = new ojos(PLAYER_START_X, PLAYER_START_Y - 1, 16);
    const int x0 = eyes->x, y0 = eyes->y;
    run(2);  // enters the table, then its first frame
    // A Manhattan distance of 8 is four steps of 2.
    EXPECT_EQ(std::abs(eyes->x - x0) + std::abs(eyes->y - y0), 8) << "four steps in the first frame";
    const int x1 = eyes->x, y1 = eyes->y;
    run(1);
    EXPECT_EQ(std::abs(eyes->x - x1) + std::abs(eyes->y - y1), 6) << "three steps per frame";

    int frames = 2;
    // Runs until the ojos have become a fantasma or 400 frames pass.
    while (live("fantasma").empty() && frames < 400) {
        run(1);
        frames++;
    }
    ASSERT_EQ(live("fantasma").size(), 1u) << "the eyes never got home";
    EXPECT_TRUE(live("ojos").empty());
    auto* ghost = static_cast<fantasma*>(live("fantasma")[0]);
    // The new fantasma keeps the 16 given to the ojos.
    EXPECT_EQ(ghost->base_graph, 16);
    EXPECT_EQ(steps_home(ghost->x, ghost->y), 0);
    // One more frame lets the new ghost run before its fright_timer and region are checked.
    run(1);
    EXPECT_EQ(ghost->fright_timer, 0);
    EXPECT_EQ(ghost->region, GAME_REGION);
}

TEST_F(GhostTest, EyesEatenInTheTunnelKeepAnOddX) {
    // Starts at x = 96, left of the homing map's first column at 105.
    new ojos(96, TUNNEL_Y0, 20);
    for (int frames = 0; live("fantasma").empty() && frames < 400; frames++) run(1);
    ASSERT_EQ(live("fantasma").size(), 1u);
    auto* ghost = static_cast<fantasma*>(live("fantasma")[0]);
    EXPECT_EQ(ghost->x % 2, 1) << "clamped to x = 105 before the first map read";
    EXPECT_EQ(ghost->base_graph, 20);
}

}  // namespace
