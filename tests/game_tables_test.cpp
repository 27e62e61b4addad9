// The game's fixed values as literals: the level tables, its texts with their
// places and durations; and the small animations and choices other tests
// pass by: the chase chance at its boundary, a junction whose first choice is
// closed, the player's mouth, the blinking pellets and the eyes' graphs.
#include "reliability_support.h"

using reliability::find_text;
using reliability::frames_until;

namespace {

const CTEXT* text_showing(const void* data) {
    for (int i = 0; i < text_count; i++)
        if (texts[i].in_use && texts[i].data == data) return &texts[i];
    return nullptr;
}

// A process that stands where a test puts it.
struct holder : CPROCESS {
    PROCESS_BODY body() override { co_return; }
};

class GameTables : public CopiedGameTest {
protected:
    GameTables() : CopiedGameTest("tables") {}
    holder ghost, you;
    // The maze drawn as text around cell (50, 50); the ghost stands on the
    // middle cell and the player is the one it chases.
    void ghost_at_crossing(const std::vector<std::string>& rows) {
        load_game_graphics();
        draw_map(rows, 50, 50);
        ghost.x = cell_x(52);
        ghost.y = ghost_y(52);
        game_state.player = &you;
    }
    void TearDown() override {
        game_state.player = nullptr;
        CopiedGameTest::TearDown();
    }
};

struct TEXT_CASE {
    const char* what;
    const void* data;
    int x, y, align;
};

void expect_texts(const std::vector<TEXT_CASE>& cases) {
    for (const TEXT_CASE& c : cases) {
        SCOPED_TRACE(c.what);
        const CTEXT* t = c.data ? text_showing(c.data) : nullptr;
        ASSERT_NE(t, nullptr) << "not on screen";
        EXPECT_EQ(t->font, 1);
        EXPECT_EQ(t->x, c.x);
        EXPECT_EQ(t->y, c.y);
        EXPECT_EQ(t->align, c.align);
    }
}

}  // namespace

TEST_F(GameTables, LevelTablesForLevelsOneToTen) {
    struct ROW {
        int fright, chase, points, graph, points_graph;
    } rows[11] = {{},
                  {300, 10, 100, 48, 54},   {240, 30, 300, 49, 55},   {180, 50, 500, 50, 56},
                  {140, 65, 500, 50, 56},   {120, 75, 700, 51, 57},   {100, 85, 700, 51, 57},
                  {80, 90, 1000, 52, 58},   {60, 95, 1000, 52, 58},   {40, 100, 2000, 53, 59},
                  {0, 100, 2000, 53, 59}};
    for (int level = 1; level <= 10; level++) {
        SCOPED_TRACE(testing::Message() << "level " << level);
        EXPECT_EQ(fright_frames[level], rows[level].fright);
        EXPECT_EQ(chase_chance[level], rows[level].chase);
        EXPECT_EQ(fruit_points[level], rows[level].points);
        EXPECT_EQ(fruit_graph[level], rows[level].graph);
        EXPECT_EQ(fruit_points_graph[level], rows[level].points_graph);
    }
}

TEST_F(GameTables, TextsOfTheTitleTheLifeAndTheGameOver) {
    new vexo_program();
    run(2);
    const CTEXT* invite = find_text("Pulsa una tecla para jugar");
    expect_texts({{"invitation", invite ? invite->data : nullptr, 320, 320, 1},
                  {"Record", find_text("Record") ? find_text("Record")->data : nullptr, 320, 80, 1},
                  {"the record's value", &game_state.record, 320, 110, 1},
                  {"credit line", find_text(CREDIT_TEXT) ? find_text(CREDIT_TEXT)->data : nullptr, 320, 430, 1}});

    queue_key((KEY_SPACE << 8) | ' ');
    frames_until([] { return find_text("!Preparado!") != nullptr; }, 20, "the ready text");
    expect_texts({{"!Preparado!", find_text("!Preparado!") ? find_text("!Preparado!")->data : nullptr, 320, 243, 1},
                  {"Nivel", find_text("Nivel") ? find_text("Nivel")->data : nullptr, 300, 152, 1},
                  {"the level's value", &game_state.level, 376, 152, 1},
                  {"score", &game_state.score, 100, 0, 2}});
    int shown = frames_until([] { return find_text("!Preparado!") == nullptr; }, 200, "the ready text gone");
    EXPECT_EQ(shown, 70) << "the pause before each life";
    EXPECT_EQ(find_text("Nivel"), nullptr);
    EXPECT_EQ(text_showing(&game_state.level), nullptr);
    EXPECT_NE(text_showing(&game_state.score), nullptr) << "the score stays";

    key[KEY_ESC] = 1;
    run(1);
    key[KEY_ESC] = 0;
    frames_until([] { return find_text("Fin del juego") != nullptr; }, 10, "the game-over text");
    expect_texts(
        {{"Fin del juego", find_text("Fin del juego") ? find_text("Fin del juego")->data : nullptr, 320, 197, 1}});
    EXPECT_EQ(frames_until([] { return find_text("Fin del juego") == nullptr; }, 200, "the game-over text gone"), 40);
}

// The ghost steers when its draw r (0..100) is below the level's chance; a
// draw equal to it leaves the random pick, even at 100.
TEST_F(GameTables, TheChaseChanceBoundary) {
    // A corridor crossing a corridor; the player far to the right, so the
    // chase goes right while the random pick here is never right.
    ghost_at_crossing({"## ##", "## ##", "     ", "## ##", "## ##"});
    you.x = ghost.x + 60;
    you.y = ghost.y;
    struct CASE {
        int level, draw;
        bool chases;
    } cases[] = {{1, 9, true}, {1, 10, false}, {4, 64, true}, {4, 65, false},
                 {9, 99, true}, {9, 100, false}, {10, 99, true}, {10, 100, false}};
    for (const CASE& c : cases) {
        SCOPED_TRACE(testing::Message() << "level " << c.level << ", draw " << c.draw);
        game_state.level = c.level;
        // Coming down: the candidates are left, right and down.
        int seed = 1, pick = 0;
        for (;; seed++) {
            seed_random(seed);
            pick = rand_range(0, 2);
            if (pick != 1 && rand_range(0, 100) == c.draw) break;
        }
        seed_random(seed);
        int got = choose_direction(ghost.x, ghost.y, DIR_DOWN, 0, &ghost);
        EXPECT_EQ(got, c.chases ? DIR_RIGHT : (pick == 0 ? DIR_LEFT : DIR_DOWN));
    }
}

// Left, right and down are open, up is a wall; the player is above, so the
// first choice (up) is closed and the second (toward the player's side)
// decides, unless it is the way back.
TEST_F(GameTables, AJunctionWhoseFirstChoiceIsClosed) {
    ghost_at_crossing({"#####", "#####", "     ", "## ##", "## ##"});
    game_state.level = 9;
    struct CASE {
        const char* what;
        int current, dx;
        int expected;  // -1: the random pick among left and down
    } cases[] = {
        {"moving left, player up-left: keeps left", DIR_LEFT, -10, DIR_LEFT},
        {"moving up out of the side corridor, player up-right: turns right", DIR_UP, 10, DIR_RIGHT},
        {"moving left, player up-right: right is back, so the pick", DIR_LEFT, 10, -1},
    };
    for (const CASE& c : cases) {
        SCOPED_TRACE(c.what);
        you.x = ghost.x + c.dx;
        you.y = ghost.y - 40;
        int seed = 1;
        for (;; seed++) {
            seed_random(seed);
            rand_range(0, 1);
            if (rand_range(0, 100) < 100) break;
        }
        seed_random(seed);
        const int ways[2] = {DIR_LEFT, DIR_DOWN};
        int pick = ways[rand_range(0, 1)];
        seed_random(seed);
        EXPECT_EQ(choose_direction(ghost.x, ghost.y, c.current, 0, &ghost), c.expected >= 0 ? c.expected : pick);
    }
}

// Graphs 3 + (0, 1, 2, 1) by frame while moving; blocked, mouth frame 1.
TEST_F(GameTables, ThePlayersMouthMovesAtFramePointsWhileMoving) {
    load_game_graphics();
    clear_background();
    // From the start (cell 107, 181) eight cells to the right, then a wall.
    draw_map({std::string(9, ' ')}, 107, 181);
    key[KEY_RIGHT] = 1;
    auto* p = new zumi();
    run(1);
    std::vector<int> graphs;
    for (int i = 0; i < 8; i++) {
        run(1);
        graphs.push_back(p->graph);
    }
    // 3 steps in the first frame, 2 after: blocked from the fifth frame on.
    EXPECT_EQ(graphs, (std::vector<int>{3, 4, 5, 4, 4, 4, 4, 4}));
    EXPECT_EQ(p->x, cell_x(115));
    release_keys();
}

TEST_F(GameTables, PelletsBlinkThreeFramesOnThreeOff) {
    load_game_graphics();
    auto* b = new parpadeante(128, 56);
    run(1);
    std::vector<int> graphs;
    for (int i = 0; i < 12; i++) {
        run(1);
        graphs.push_back(b->graph);
        EXPECT_GE(b->frame_percent, 100) << "drawn in every frame";
    }
    EXPECT_EQ(graphs, (std::vector<int>{10, 10, 10, 0, 0, 0, 10, 10, 10, 0, 0, 0}));
    EXPECT_EQ(b->z, 10);
}

// Homing map codes: 9 up, 10 right, 12 down, 14 left; graphs 32, 30, 31, 29.
TEST_F(GameTables, EyesShowTheGraphOfTheirWay) {
    load_game_graphics();
    struct CASE {
        int code, graph, dx, dy;
    } cases[] = {{9, 32, 0, -8}, {10, 30, 8, 0}, {12, 31, 0, 8}, {14, 29, -8, 0}};
    BITMAP* homing = graphic_bitmap(GAME_FILE, GRAPH_HOMING_MAP);
    ASSERT_NE(homing, nullptr);
    for (const CASE& c : cases) {
        SCOPED_TRACE(testing::Message() << "code " << c.code);
        clear_to_color(homing, c.code);
        auto* eyes = new ojos(320, 201, 12);
        run(2);  // enters the table, then four steps
        EXPECT_EQ(eyes->graph, c.graph);
        EXPECT_EQ(eyes->x - 320, c.dx);
        EXPECT_EQ(eyes->y - 201, c.dy);
    }
}
