// Maze rules (map transform, tunnel, door, items) and the record file.
#include <cstdio>
#include <fstream>
#include <iterator>

#include "game_fixture.h"

namespace {

class MazeTest : public GameTest {
protected:
    void SetUp() override {
        GameTest::SetUp();
        load_game_graphics();
    }
};

TEST_F(MazeTest, MapTransformAndTunnelRows) {
    // A marker cell at column 0 of rows 111 and 112, and at column 214.
    draw_map({}, 0, 0);
    set_cell(0, 111, '.');
    set_cell(0, 112, 'o');
    set_cell(214, 111, '.');

    struct Case {
        int x, y, expected;
    } cases[] = {
        {104, 224, CELL_DOT},   // x = 104 still reads column 0
        {105, 223, CELL_DOT},   // rows 223 and 224 share map row 111
        {106, 224, CELL_DOT},
        {103, 224, 0},          // column -1: off the map
        {534, 224, CELL_DOT},
        {535, 224, 0},          // column 215: off the map
        {104, 225, CELL_PATH},  // the tunnel row is a corridor off the maze
        {96, 226, CELL_PATH},
        {-50, 225, CELL_PATH},
        {560, 226, CELL_PATH},
        {90, 224, 0},           // one row above: off the map is wall
        {90, 227, 0},
        {105, 225, CELL_PELLET},  // on the maze the tunnel row reads the map
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(testing::Message() << "maze_cell(" << c.x << ", " << c.y << ")");
        EXPECT_EQ(maze_cell(c.x, c.y), c.expected);
    }
}

TEST_F(MazeTest, TunnelWrapKeepsXWithin96To545) {
    struct Case {
        int x, expected;
    } cases[] = {{94, 544}, {95, 545}, {96, 96}, {320, 320}, {545, 545}, {546, 96}, {547, 97}};
    for (const Case& c : cases) EXPECT_EQ(wrap_tunnel_x(c.x), c.expected) << "x " << c.x;
}

TEST_F(MazeTest, PassabilityOfEachCellCode) {
    draw_map({"# .o-"}, 10, 10);
    struct Case {
        int col;
        bool player, ghost;
    } cases[] = {{10, false, false}, {11, true, true}, {12, true, true}, {13, true, true}, {14, false, true}};
    for (const Case& c : cases) {
        SCOPED_TRACE(testing::Message() << "cell " << c.col);
        EXPECT_EQ(player_can_enter(cell_x(c.col), player_y(10)), c.player);
        // Approached from the right, on the same row: the door is closed only downward.
        EXPECT_EQ(ghost_can_move(cell_x(c.col + 1), ghost_y(10), DIR_LEFT), c.ghost);
    }
}

TEST_F(MazeTest, TheDoorOpensOnlyUpward) {
    draw_map({"#####",
              "#   #",   // row 21: corridor above the door
              "## ##",   // row 22: just above the door
              "##-##",   // row 23: the door
              "#   #",   // row 24: inside the house
              "#####"},
             100, 20);
    int x = cell_x(102);
    int above = ghost_y(22), door = ghost_y(23), inside = ghost_y(24);

    EXPECT_FALSE(ghost_can_move(x, above, DIR_DOWN));
    EXPECT_TRUE(ghost_can_move(x, door, DIR_UP));
    EXPECT_TRUE(ghost_can_move(x, door, DIR_DOWN));
    EXPECT_TRUE(ghost_can_move(x, inside, DIR_UP));
    EXPECT_FALSE(player_can_enter(x, player_y(23)));

    // Above the door only up counts; inside the house the door is a way out.
    EXPECT_EQ(open_directions(x, above), 1);
    EXPECT_EQ(open_directions(x, inside), 3);
}

TEST_F(MazeTest, AnEatenItemReadsZeroWhileTheMapKeepsIt) {
    draw_map({" .o "}, 40, 40);
    clear_background();
    int dot_x = cell_x(41), pellet_x = cell_x(42), y = player_y(40);
    EXPECT_EQ(item_at(dot_x, y), CELL_DOT);
    EXPECT_EQ(item_at(pellet_x, y), CELL_PELLET);

    stamp_graphic_on_background(GAME_FILE, GRAPH_DOT_ERASER, dot_x, y);
    stamp_graphic_on_background(GAME_FILE, GRAPH_PELLET_ERASER, pellet_x, y);
    EXPECT_EQ(background_get_pixel(dot_x, y), ERASED_INDEX);
    EXPECT_EQ(item_at(dot_x, y), 0);
    EXPECT_EQ(item_at(pellet_x, y), 0);
    EXPECT_EQ(maze_cell(dot_x, y), CELL_DOT);
}

// The game counts on the content: 244 items, one cell each, the four pellets
// where the blinkers stand, the player's start and the ghosts' house open.
TEST_F(MazeTest, TheMazeMapHoldsTheLevelsItems) {
    BITMAP* map = graphic_bitmap(GAME_FILE, GRAPH_MAZE_MAP);
    ASSERT_NE(map, nullptr);
    int dots = 0, pellets = 0;
    for (int row = 0; row < map->h; row++)
        for (int col = 0; col < map->w; col++) {
            int c = getpixel(map, col, row);
            dots += c == CELL_DOT;
            pellets += c == CELL_PELLET;
        }
    EXPECT_EQ(dots + pellets, ITEMS_PER_LEVEL - 2);
    EXPECT_EQ(pellets, 4);
    for (const PELLET_POSITION& p : PELLET_POSITIONS) EXPECT_EQ(maze_cell(p.x, p.y), CELL_PELLET);
    EXPECT_TRUE(player_can_enter(PLAYER_START_X, PLAYER_START_Y));
    EXPECT_EQ(maze_cell(0, TUNNEL_Y0), CELL_PATH);
    EXPECT_TRUE(ghost_can_move(GHOST_STARTS[0].x, GHOST_STARTS[0].y, DIR_LEFT) ||
                ghost_can_move(GHOST_STARTS[0].x, GHOST_STARTS[0].y, DIR_RIGHT));
}

// ---------------------------------------------------------------------------
// Record file

class RecordTest : public CopiedGameTest {
protected:
    RecordTest() : CopiedGameTest("record") {}
    void write_file(const std::vector<uint8_t>& bytes) {
        std::ofstream out("dat/kelbix.dat", std::ios::binary | std::ios::trunc);
        out.write(reinterpret_cast<const char*>(bytes.data()), static_cast<std::streamsize>(bytes.size()));
    }
    std::vector<uint8_t> read_file() {
        std::ifstream in("dat/kelbix.dat", std::ios::binary);
        return {std::istreambuf_iterator<char>(in), std::istreambuf_iterator<char>()};
    }
};

TEST_F(RecordTest, LoadTakesExactlyFourLittleEndianBytes) {
    struct Case {
        const char* what;
        std::vector<uint8_t> bytes;
        int32_t expected;
    } cases[] = {
        {"four bytes", {0x1A, 0x27, 0x00, 0x00}, 10010},
        {"negative", {0xFE, 0xFF, 0xFF, 0xFF}, -2},
        {"high byte", {0x00, 0x00, 0x00, 0x01}, 0x01000000},
        {"empty file changes nothing", {}, INITIAL_RECORD},
        {"three bytes are refused", {1, 2, 3}, INITIAL_RECORD},
        {"eight bytes are refused", {1, 0, 0, 0, 2, 0, 0, 0}, INITIAL_RECORD},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.what);
        game_state.record = INITIAL_RECORD;
        write_file(c.bytes);
        load_record();
        EXPECT_EQ(game_state.record, c.expected);
    }
    std::remove("dat/kelbix.dat");
    game_state.record = 777;
    load_record();
    EXPECT_EQ(game_state.record, 777) << "a missing file changes nothing";
}

TEST_F(RecordTest, SaveWritesFourLittleEndianBytes) {
    game_state.record = 10010;
    save_record();
    EXPECT_EQ(read_file(), (std::vector<uint8_t>{0x1A, 0x27, 0x00, 0x00}));
    game_state.record = -1;
    save_record();
    EXPECT_EQ(read_file(), (std::vector<uint8_t>{0xFF, 0xFF, 0xFF, 0xFF}));
    game_state.record = 0;
    load_record();
    EXPECT_EQ(game_state.record, -1);
}

TEST_F(RecordTest, SavingWithoutTheFolderFailsQuietly) {
    std::filesystem::remove_all("dat");
    game_state.record = 12345;
    save_record();
    EXPECT_FALSE(std::filesystem::exists("dat/kelbix.dat"));
    EXPECT_EQ(game_state.record, 12345);
}

}  // namespace
