// The game's content as the build leaves it in the game folder: loaded
// through the runtime's own loaders and pixel reads, and checked against the
// maze geometry, written out here independently of the game's code, and by
// the movement rules of the player, ghosts and eyes that the game and the
// generator share (game/maze_rules.h), which a table here pins by cell code.
#include <allegro.h>
#include <gtest/gtest.h>

#include <algorithm>
#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <deque>
#include <filesystem>
#include <fstream>
#include <iterator>
#include <map>
#include <set>
#include <string>
#include <utility>
#include <vector>

#include "game/game_testing.h"
#include "game/maze_rules.h"
#include "support/test_support.h"

namespace fs = std::filesystem;

namespace {

const std::string GAME_DIR = KELBIX_GAME_DIR;
const char* const SOUND_FILES[7] = {"comefant.wav", "comefrut.wav", "comecoco.wav", "comegcoc.wav",
                                    "comienzo.wav", "muerto.wav",   "tambor2.wav"};

constexpr int PELLET = 10, DOOR = 11, PATH = 12, DOT = 14;
constexpr int ERASED = 16;

std::vector<uint8_t> read_bytes(const std::string& path) {
    std::ifstream in(path, std::ios::binary);
    return std::vector<uint8_t>(std::istreambuf_iterator<char>(in), std::istreambuf_iterator<char>());
}

uint32_t u32(const std::vector<uint8_t>& b, size_t at) {
    return b[at] | (b[at + 1] << 8) | (b[at + 2] << 16) | (static_cast<uint32_t>(b[at + 3]) << 24);
}
uint16_t u16(const std::vector<uint8_t>& b, size_t at) { return static_cast<uint16_t>(b[at] | (b[at + 1] << 8)); }

// The game's movement rules, reading the loaded maze map.
struct Rules {
    int file;

    auto map() const {
        return [f = file](int column, int row) { return graphic_get_pixel(f, 2, column, row); };
    }
    int cell(int x, int y) const { return maze_rules::cell(map(), x, y); }
    bool ghost_can_move(int x, int y, int dir) const { return maze_rules::ghost_can_move(map(), x, y, dir); }
    std::set<std::pair<int, int>> player_positions() const { return maze_rules::player_reach(map(), 320, 364); }
    std::set<std::pair<int, int>> ghost_positions() const {
        return maze_rules::ghost_reach(map(), {{320, 177}, {290, 223}, {320, 223}, {352, 223}});
    }
};

// The rules by cell code: the player keeps to corridors, a ghost may also
// take the door, but not down into the house from the corridor above it.
TEST(MazeRules, PassabilityByCellCode) {
    struct {
        int code;
        bool player, ghost;
    } const rows[] = {{0, false, false},  {PELLET, true, true}, {DOOR, false, true},
                      {PATH, true, true}, {DOT, true, true},    {ERASED, false, false}};
    for (const auto& row : rows) {
        SCOPED_TRACE(row.code);
        int code = row.code;
        auto only = [code](int, int) { return code; };
        EXPECT_EQ(maze_rules::player_can_enter(only, 320, 100), row.player);
        EXPECT_EQ(maze_rules::ghost_can_move(only, 320, 101, 0), row.ghost);
    }
    // Past the maze's sides only the tunnel rows are corridor; the wrap moves by 450.
    auto walls = [](int, int) { return 0; };
    EXPECT_TRUE(maze_rules::player_can_enter(walls, 100, 225));
    EXPECT_TRUE(maze_rules::player_can_enter(walls, 540, 226));
    EXPECT_FALSE(maze_rules::player_can_enter(walls, 100, 227));
    EXPECT_FALSE(maze_rules::player_can_enter(walls, 534, 225));
    EXPECT_EQ(maze_rules::wrap_tunnel_x(95), 545);
    EXPECT_EQ(maze_rules::wrap_tunnel_x(96), 96);
    EXPECT_EQ(maze_rules::wrap_tunnel_x(547), 97);
    // The door below the corridor: down is shut, from inside up is open.
    auto door = [](int, int row) { return row == 89 ? DOOR : PATH; };
    EXPECT_FALSE(maze_rules::ghost_can_move(door, 320, 177, 2));
    EXPECT_TRUE(maze_rules::ghost_can_move(door, 320, 181, 3));
}

class ContentTest : public ::testing::Test {
protected:
    int fpg = 0, fnt = 0;

    void SetUp() override {
        start_headless_runtime_for_tests();
        // Loaded like the game loads them: the font first, then the collection.
        fnt = load_fnt((GAME_DIR + "/fnt/kelbix.fnt").c_str());
        fpg = load_fpg((GAME_DIR + "/fpg/kelbix.fpg").c_str());
        ASSERT_GT(fnt, 0) << "build the target kelbix_content_files first";
        ASSERT_GT(fpg, 0) << "build the target kelbix_content_files first";
    }

    int width(int graph) const {
        BITMAP* b = graphic_bitmap(fpg, graph);
        return b ? b->w : 0;
    }
    int height(int graph) const {
        BITMAP* b = graphic_bitmap(fpg, graph);
        return b ? b->h : 0;
    }
    unsigned pixel(int graph, int x, int y) const { return graphic_get_pixel(fpg, graph, x, y); }

    // Items of the maze map as player positions (even x, even y).
    std::vector<std::pair<int, int>> items(int code) const {
        std::vector<std::pair<int, int>> out;
        for (int r = 0; r < height(2); ++r)
            for (int c = 0; c < width(2); ++c)
                if (static_cast<int>(pixel(2, c, r)) == code) out.push_back({106 + 2 * c, 2 * r + 2});
        return out;
    }
};

TEST_F(ContentTest, EveryGraphOfTheNumberingIsThere) {
    for (int g = 1; g <= 59; ++g) {
        ASSERT_NE(graphic_bitmap(fpg, g), nullptr) << "graph " << g;
        EXPECT_GT(width(g), 0) << "graph " << g;
        EXPECT_GT(height(g), 0) << "graph " << g;
    }
    // The picture covers the maze area only; the maps have the maze geometry.
    EXPECT_EQ(width(1), 430);
    EXPECT_EQ(height(1), 480);
    EXPECT_GE(width(2), 215);
    EXPECT_GE(height(2), 240);
    EXPECT_GE(width(33), 225);
    EXPECT_GE(height(33), 240);
    // Sprites of about 24 pixels.
    for (int g : {3, 4, 5, 6, 7, 8, 11, 28}) {
        EXPECT_GE(width(g), 18) << g;
        EXPECT_LE(width(g), 28) << g;
        EXPECT_GE(height(g), 18) << g;
        EXPECT_LE(height(g), 28) << g;
    }
    for (int g = 12; g <= 32; ++g) EXPECT_LE(std::max(width(g), height(g)), 28) << g;
    for (int g = 34; g <= 41; ++g) EXPECT_LE(std::max(width(g), height(g)), 28) << g;
    for (int g = 48; g <= 53; ++g) EXPECT_LE(std::max(width(g), height(g)), 28) << g;
    // Points fit the place of a sprite.
    for (int g : {42, 43, 44, 45, 46, 54, 55, 56, 57, 58, 59}) EXPECT_LE(width(g), 32) << g;
    // The logo: about 400 x 80; turned, it fits the 105-pixel side panels.
    EXPECT_GE(width(47), 360);
    EXPECT_LE(width(47), 420);
    EXPECT_GE(height(47), 50);
    EXPECT_LE(height(47), 90);
    // The life icon (graph 4) fits its 26-pixel spacing.
    EXPECT_LE(width(4), 26);
}

TEST_F(ContentTest, SpritesAreTransparentAroundTheirShapes) {
    for (int g : {3, 4, 5, 6, 7, 8, 11, 12, 16, 20, 24, 28, 29, 34, 47, 48, 53}) {
        EXPECT_EQ(pixel(g, 0, 0), 0u) << "graph " << g;
        EXPECT_EQ(pixel(g, width(g) - 1, height(g) - 1), 0u) << "graph " << g;
        int opaque = 0;
        for (int y = 0; y < height(g); ++y)
            for (int x = 0; x < width(g); ++x) opaque += pixel(g, x, y) != 0;
        EXPECT_GT(opaque, 20) << "graph " << g;
    }
}

TEST_F(ContentTest, FilesFollowTheFormatsAndShareOnePalette) {
    std::vector<uint8_t> fpg_bytes = read_bytes(GAME_DIR + "/fpg/kelbix.fpg");
    std::vector<uint8_t> fnt_bytes = read_bytes(GAME_DIR + "/fnt/kelbix.fnt");
    ASSERT_GT(fpg_bytes.size(), 1352u);
    ASSERT_GT(fnt_bytes.size(), 5452u);
    EXPECT_EQ(std::memcmp(fpg_bytes.data(), "fpg\x1a\r\n\0", 7), 0);
    EXPECT_EQ(std::memcmp(fnt_bytes.data(), "fnt\x1a\r\n\0", 7), 0);
    // One palette, 6-bit components, in both files.
    EXPECT_TRUE(std::equal(fpg_bytes.begin() + 8, fpg_bytes.begin() + 776, fnt_bytes.begin() + 8));
    for (size_t i = 8; i < 776; ++i) EXPECT_LE(fpg_bytes[i], 63) << "palette byte " << i - 8;
    // Index 0 is the transparent black; index 16, the floor, is a dark colour
    // that no other entry repeats.
    EXPECT_EQ(fpg_bytes[8] + fpg_bytes[9] + fpg_bytes[10], 0);
    const uint8_t* floor = &fpg_bytes[8 + 16 * 3];
    EXPECT_LT(floor[0] + floor[1] + floor[2], 40);
    for (int i = 1; i < 256; ++i)
        if (i != 16) { EXPECT_FALSE(std::equal(floor, floor + 3, &fpg_bytes[8 + i * 3])) << "entry " << i << " repeats the floor"; }

    // Graphic records 1..59, each once, in a file that ends with the last one.
    std::map<int, int> codes;
    size_t at = 1352;
    while (at + 64 <= fpg_bytes.size()) {
        int code = static_cast<int>(u32(fpg_bytes, at));
        uint32_t w = u32(fpg_bytes, at + 52), h = u32(fpg_bytes, at + 56), n = u32(fpg_bytes, at + 60);
        codes[code]++;
        at += 64 + 4 * n + static_cast<size_t>(w) * h;
    }
    EXPECT_EQ(at, fpg_bytes.size());
    EXPECT_EQ(codes.size(), 59u);
    for (int g = 1; g <= 59; ++g) EXPECT_EQ(codes[g], 1) << "graph " << g;

    // The font's character table: the space has no glyph; glyph data lies
    // after the header and inside the file.
    for (int c = 0; c < 256; ++c) {
        size_t e = 1356 + 16 * static_cast<size_t>(c);
        uint32_t w = u32(fnt_bytes, e), h = u32(fnt_bytes, e + 4), off = u32(fnt_bytes, e + 12);
        if (c == ' ') {
            EXPECT_EQ(off, 0u);
            EXPECT_EQ(w, 0u);
        }
        if (off != 0) {
            EXPECT_GE(off, 5452u) << c;
            EXPECT_LE(off + static_cast<size_t>(w) * h, fnt_bytes.size()) << c;
        }
    }
}

TEST_F(ContentTest, TheFloorIsIndex16AlongEveryCorridor) {
    // Every corridor cell of the maze map without an item shows the floor at
    // the player's position in the picture (pasted centred at (320, 240)).
    // Cells within 4 of an item are left out: the dots and pellets reach over them.
    std::set<std::pair<int, int>> near_item;
    for (int code : {DOT, PELLET})
        for (auto [x, y] : items(code))
            for (int dr = -4; dr <= 4; ++dr)
                for (int dc = -4; dc <= 4; ++dc) near_item.insert({(x - 106) / 2 + dc, (y - 2) / 2 + dr});
    int corridor = 0;
    for (int r = 0; r < 240; ++r)
        for (int c = 0; c < 215; ++c) {
            if (static_cast<int>(pixel(2, c, r)) != PATH || near_item.count({c, r})) continue;
            if (c == 107 && r > 88 && r <= 111) continue;  // the door and the house
            if (r == 111 && c >= 90 && c <= 125) continue;
            ++corridor;
            EXPECT_EQ(pixel(1, 2 * c + 1, 2 * r + 2), static_cast<unsigned>(ERASED)) << "cell " << c << ", " << r;
        }
    EXPECT_GT(corridor, 300);
}

TEST_F(ContentTest, ItemsAreWhereThePlayerGoesAndFarEnoughApart) {
    auto dots = items(DOT), pellets = items(PELLET);
    EXPECT_EQ(dots.size(), 240u);
    ASSERT_EQ(pellets.size(), 4u);
    std::set<std::pair<int, int>> pellet_set(pellets.begin(), pellets.end());
    for (auto p : {std::pair{128, 56}, std::pair{512, 56}, std::pair{128, 364}, std::pair{512, 364}})
        EXPECT_TRUE(pellet_set.count(p)) << p.first << ", " << p.second;

    Rules rules{fpg};
    // The player's start, the fruit's place and the cell above the door are corridors without items.
    EXPECT_EQ(rules.cell(320, 364), PATH);
    EXPECT_EQ(rules.cell(320, 270), PATH);
    EXPECT_EQ(rules.cell(320, 178), PATH);

    auto reach = rules.player_positions();
    std::vector<std::pair<int, int>> all = dots;
    all.insert(all.end(), pellets.begin(), pellets.end());
    for (auto [x, y] : all) {
        EXPECT_EQ(x % 2, 0);
        EXPECT_EQ(y % 2, 0);
        EXPECT_TRUE(reach.count({x, y})) << "item at " << x << ", " << y << " is out of the player's reach";
    }
    // The player never gets into the ghost house.
    EXPECT_FALSE(reach.count({320, 224}));
    EXPECT_FALSE(reach.count({290, 224}));
    // The tunnel takes the player across: both ends of row 112 are reachable.
    EXPECT_TRUE(reach.count({96, 226}));
    EXPECT_TRUE(reach.count({544, 226}));
}

// The maze's own checks, the ones the generator runs on what it makes, on the
// maps the build wrote: item count and pellets, the fixed places, reach,
// no two items closer than 8 pixels along the corridors, the eyes' way home.
TEST_F(ContentTest, TheMapsPassTheMazeChecks) {
    Rules rules{fpg};
    auto homing = [f = fpg](int column, int row) { return graphic_get_pixel(f, GRAPH_HOMING_MAP, column, row); };
    maze_rules::MAZE_SUMMARY sum =
        maze_rules::check_maze(rules.map(), homing, [](const char* what, int a, int b) {
            ADD_FAILURE() << what << " (" << a << ", " << b << ")";
        });
    EXPECT_EQ(sum.dots, 240);
    EXPECT_EQ(sum.pellets, 4);
    EXPECT_GT(sum.longest_trip_home, 0);
}

TEST_F(ContentTest, ThePictureShowsEveryItemAndTheErasersCoverThem) {
    // The erasers: odd sizes, solid index 16, control point 0 at the exact centre.
    for (int g : {9, 10}) {
        CGRAPHIC* gr = find_graphic(fpg, g);
        ASSERT_NE(gr, nullptr);
        ASSERT_GE(gr->point_count, 1) << g;
        EXPECT_EQ(width(g) % 2, 1) << g;
        EXPECT_EQ(height(g) % 2, 1) << g;
        EXPECT_EQ(gr->points[0], width(g) / 2) << g;
        EXPECT_EQ(gr->points[1], height(g) / 2) << g;
        for (int y = 0; y < height(g); ++y)
            for (int x = 0; x < width(g); ++x) ASSERT_EQ(pixel(g, x, y), static_cast<unsigned>(ERASED)) << g;
    }

    // The picture pasted as the game pastes it leaves the side panels alone.
    background_put_pixel(104, 100, 77);
    background_put_pixel(535, 100, 77);
    stamp_graphic_on_background(fpg, 1, 320, 240);
    EXPECT_EQ(background_get_pixel(104, 100), 77u);
    EXPECT_EQ(background_get_pixel(535, 100), 77u);
    EXPECT_NE(background_get_pixel(105, 0), 77u);

    Rules rules{fpg};
    for (int code : {PELLET, DOT}) {
        int eraser = code == DOT ? 9 : 10;
        int reach = width(eraser) / 2 + 2;
        for (auto [x, y] : items(code)) {
            // the item is on screen at its position and nothing near is floor-coloured by accident
            ASSERT_NE(background_get_pixel(x, y), static_cast<unsigned>(ERASED)) << x << ", " << y;
            EXPECT_EQ(rules.cell(x, y), code);
            // eaten: the eraser stamped there takes the whole item away and
            // touches nothing but floor (all of the neighbourhood is floor after it)
            stamp_graphic_on_background(fpg, eraser, x, y);
            for (int j = -reach; j <= reach; ++j)
                for (int i = -reach; i <= reach; ++i)
                    ASSERT_EQ(background_get_pixel(x + i, y + j), static_cast<unsigned>(ERASED))
                        << "around the item at " << x << ", " << y << ": " << i << ", " << j;
        }
    }
}

TEST_F(ContentTest, TheGhostHouseAndItsDoor) {
    Rules rules{fpg};
    // The corridor above the door is plain corridor; the door lies below it on x = 320.
    EXPECT_EQ(rules.cell(320, 177), PATH);
    EXPECT_EQ(rules.cell(320, 179), DOOR);
    for (int r = 0; r < 240; ++r)
        for (int c = 0; c < 215; ++c)
            if (static_cast<int>(pixel(2, c, r)) == DOOR) { EXPECT_EQ(c, 107) << "door cell at " << c << ", " << r; }
    // The cells just above the door are plain corridor on both sides too, so a
    // ghost above the door can never step back down.
    for (int x : {316, 318, 320, 322, 324}) EXPECT_EQ(rules.cell(x, 177), PATH) << x;
    EXPECT_FALSE(rules.ghost_can_move(320, 177, 2));
    // The house holds the three ghosts that start inside, and they get out.
    for (int x : {290, 320, 352}) {
        int c = rules.cell(x, 223);
        EXPECT_TRUE(c == PATH || c == DOOR) << x;
    }
    auto ghosts = rules.ghost_positions();
    EXPECT_TRUE(ghosts.count({320, 177}));
    EXPECT_TRUE(ghosts.count({128, 55}));
    // Ghosts wander the whole maze: every item position is open to them.
    for (auto [x, y] : items(DOT)) EXPECT_TRUE(ghosts.count({x, y - 1})) << x << ", " << y - 1;
}

TEST_F(ContentTest, EyesFindTheirWayHomeFromEveryGhostPosition) {
    Rules rules{fpg};
    auto ghosts = rules.ghost_positions();
    // the tunnel stretch beyond the right edge, which the eyes' clamp leaves in place
    EXPECT_TRUE(ghosts.count({544, 225}));
    EXPECT_TRUE(ghosts.count({96, 225}));
    auto homing = [f = fpg](int column, int row) { return graphic_get_pixel(f, 33, column, row); };
    int longest = 0;
    for (auto [x0, y0] : ghosts) {
        maze_rules::EYES_TRIP trip = maze_rules::eyes_trip(homing, x0, y0);
        ASSERT_GE(trip.steps, 0) << "eyes stop or loop at " << trip.x << ", " << trip.y << " on the way from "
                                 << x0 << ", " << y0;
        longest = std::max(longest, trip.steps);
        // home is in the house or at its door
        EXPECT_GE(trip.y, 179);
        EXPECT_LE(trip.y, 235);
        EXPECT_GE(trip.x, 270);
        EXPECT_LE(trip.x, 370);
    }
    EXPECT_LT(longest, 1000);
}

TEST_F(ContentTest, EveryTextOfTheGameFitsItsPlace) {
    auto measure = [&](const char* text, int& w, int& h) {
        std::string copy(text);
        measure_text(fnt, copy.c_str(), w, h);
    };
    int w = 0, h = 0;
    for (const char* t : {"Pulsa una tecla para jugar", "Record", "!Preparado!", "Nivel", "Fin del juego", CREDIT_TEXT,
                          "0123456789", "10000"}) {
        measure(t, w, h);
        EXPECT_GT(w, 0) << t;
        EXPECT_GT(h, 0) << t;
        EXPECT_LE(w, 600) << t;
        EXPECT_LE(h, 40) << t;
    }
    // The invitation fits the maze; a six-digit score fits left of x = 100.
    measure("Pulsa una tecla para jugar", w, h);
    EXPECT_LE(w, 430);
    measure("999999", w, h);
    EXPECT_LE(w, 100);
    // "Nivel" and the level number beside it do not run into each other.
    int wl = 0, wn = 0;
    measure("Nivel", wl, h);
    measure("10", wn, h);
    EXPECT_LT(300 + wl / 2, 376 - wn / 2);
    // Every printable character has a glyph; the space has none and advances
    // by half the widest glyph.
    const CFONT& f = resources.fonts[fnt - 1];
    for (int c = 33; c < 127; ++c) EXPECT_NE(f.glyphs[c], nullptr) << "character " << c;
    EXPECT_EQ(f.glyphs[32], nullptr);
    int widest = 0;
    for (int c = 0; c < 256; ++c)
        if (f.glyphs[c]) widest = std::max(widest, f.glyphs[c]->w);
    measure(" ", w, h);
    EXPECT_EQ(w, widest / 2);
}

TEST_F(ContentTest, TheSevenSoundsLoadAndFitWhatPlaysThem) {
    for (const char* name : SOUND_FILES) {
        std::string path = GAME_DIR + "/wav/" + name;
        int id = load_sound(path.c_str(), 0);
        EXPECT_GT(id, 0) << name;
        // mono PCM, 8 or 16 bits
        std::vector<uint8_t> b = read_bytes(path);
        ASSERT_GT(b.size(), 44u) << name;
        EXPECT_EQ(std::memcmp(b.data(), "RIFF", 4), 0) << name;
        EXPECT_EQ(std::memcmp(b.data() + 8, "WAVE", 4), 0) << name;
        EXPECT_EQ(u16(b, 20), 1) << name;
        EXPECT_EQ(u16(b, 22), 1) << name;
        uint16_t bits = u16(b, 34);
        EXPECT_TRUE(bits == 8 || bits == 16) << name;
    }
    // Heard at 1992/1000 of the recorded rate.
    auto heard_seconds = [](const char* name) {
        std::vector<uint8_t> b = read_bytes(GAME_DIR + "/wav/" + name);
        double rate = u32(b, 24), bytes_per_sample = u16(b, 34) / 8.0;
        return u32(b, 40) / bytes_per_sample / rate / 1.992;
    };
    EXPECT_LE(heard_seconds("comienzo.wav"), 2.8);
    EXPECT_GE(heard_seconds("comienzo.wav"), 1.5);
    EXPECT_LE(heard_seconds("muerto.wav"), 1.6);
    EXPECT_GE(heard_seconds("muerto.wav"), 0.8);
    EXPECT_LE(heard_seconds("comecoco.wav"), 1.0 / 12.0);
    // Seven different effects.
    std::set<std::vector<uint8_t>> distinct;
    for (const char* name : SOUND_FILES) distinct.insert(read_bytes(GAME_DIR + "/wav/" + name));
    EXPECT_EQ(distinct.size(), 7u);
}

TEST(ContentGenerator, TheSameSourceGivesTheSameBytes) {
    const std::string generator = std::string(KELBIX_BINARY_DIR) + "/tools/kelbix_content";
    ASSERT_TRUE(fs::exists(generator)) << generator;
    std::string a = make_temp_dir("content-a"), b = make_temp_dir("content-b");
    ASSERT_EQ(std::system((generator + " --out " + a).c_str()), 0);
    ASSERT_EQ(std::system((generator + " --out " + b).c_str()), 0);
    std::vector<std::string> files = {"fpg/kelbix.fpg", "fnt/kelbix.fnt"};
    for (const char* s : SOUND_FILES) files.push_back(std::string("wav/") + s);
    for (const std::string& f : files) {
        std::vector<uint8_t> first = read_bytes(a + "/" + f), second = read_bytes(b + "/" + f);
        EXPECT_FALSE(first.empty()) << f;
        EXPECT_EQ(first, second) << f;
        // and the build's own copy is the same
        EXPECT_EQ(first, read_bytes(GAME_DIR + "/" + f)) << f;
    }
    EXPECT_TRUE(fs::is_directory(a + "/dat"));
    EXPECT_TRUE(fs::is_directory(GAME_DIR + "/dat"));
    fs::remove_all(a);
    fs::remove_all(b);
}

}  // namespace
