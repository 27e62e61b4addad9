// The maze of Kelbix, designed on a lattice of 25 columns x 29 rows.
//
// Lattice column k lies on map column 11 + 8k (screen x 128 + 16k for the
// player); lattice row j lies on the map row ROWS[j]. The rows are spaced 7 or
// 8 cells apart, so that the game's fixed rows (pellets on 27 and 181,
// the corridor above the door on 88, the tunnel on 112, the fruit on 134) are
// lattice rows. In the layout each character is one lattice point:
//
//   '.'  corridor with a dot        'o'  corridor with a power pellet
//   '-'  corridor without an item   'T'  side tunnel (no item, leads off the maze)
//   '='  the corridor cell above the ghost-house door (no item)
//   'F'  the fruit's place (no item)
//   ' '  wall
//
// Two neighbouring non-wall points are joined by a straight corridor. The
// ghost house sits in the wall block between lattice rows 10 and 16 and
// lattice columns 7 and 17; its door and inside are added separately. Two
// parallel corridors are always at least three lattice steps apart, so every
// wall is at least 18 pixels thick in the picture.
#include "maze.h"

#include "game/maze_rules.h"

#include <array>
#include <cmath>
#include <cstdio>
#include <deque>
#include <set>

#include "distance.h"
#include "palette.h"

namespace content::maze {

namespace {

const std::vector<std::string> LAYOUT = {
    "...........   ...........",  //  0  row  11
    ".   .     .   .     .   .",  //  1  row  19
    "o   .     .   .     .   o",  //  2  row  27  pellets (11, 27) and (203, 27)
    ".........................",  //  3  row  35
    ".   .  .    .    .  .   .",  //  4  row  42
    ".   .  .    .    .  .   .",  //  5  row  50
    ".   .  ...........  .   .",  //  6  row  58
    ".   .  .    -    .  .   .",  //  7  row  65
    ".....  .    -    .  .....",  //  8  row  73
    "    .  .    -    .  .    ",  //  9  row  80
    "    .  -----=-----  .    ",  // 10  row  88  above the door
    "    .  -         -  .    ",  // 11  row  96
    "    .  -         -  .    ",  // 12  row 104
    "TTTT...-         -...TTTT",  // 13  row 112  side tunnel
    "    .  -         -  .    ",  // 14  row 119
    "    .  -         -  .    ",  // 15  row 127
    "    .  -----F-----  .    ",  // 16  row 134  fruit (107, 134)
    "    .  .    -    .  .    ",  // 17  row 142
    "    .  .    -    .  .    ",  // 18  row 150
    "    .................    ",  // 19  row 158
    "       .    .    .       ",  // 20  row 165
    "       .    .    .       ",  // 21  row 173
    "o...........-...........o",  // 22  row 181  pellets, player start (107, 181)
    ".   .     .   .     .   .",  // 23  row 189
    ".   .     .   .     .   .",  // 24  row 197
    ".   .......   .......   .",  // 25  row 205
    ".      .         .      .",  // 26  row 212
    ".      .         .      .",  // 27  row 220
    ".........................",  // 28  row 228
};

constexpr std::array<int, 29> ROWS = {11,  19,  27,  35,  42,  50,  58,  65,  73,  80,  88,  96,  104, 112, 119,
                                      127, 134, 142, 150, 158, 165, 173, 181, 189, 197, 205, 212, 220, 228};

constexpr int LATTICE_W = 25;

bool open_point(char c) { return c != ' '; }

// A straight corridor between two map cells (c0 <= c1, r0 <= r1, one equal).
struct Segment {
    int c0, r0, c1, r1;
};

std::vector<Segment> segments() {
    std::vector<Segment> out;
    for (int j = 0; j < static_cast<int>(LAYOUT.size()); ++j)
        for (int k = 0; k < LATTICE_W; ++k) {
            if (!open_point(LAYOUT[j][k])) continue;
            if (k + 1 < LATTICE_W && open_point(LAYOUT[j][k + 1]))
                out.push_back({lattice_column(k), ROWS[j], lattice_column(k + 1), ROWS[j]});
            if (j + 1 < static_cast<int>(LAYOUT.size()) && open_point(LAYOUT[j + 1][k]))
                out.push_back({lattice_column(k), ROWS[j], lattice_column(k), ROWS[j + 1]});
        }
    // The tunnel runs on to both edges of the map.
    for (int j = 0; j < static_cast<int>(LAYOUT.size()); ++j) {
        if (LAYOUT[j][0] == 'T') out.push_back({0, ROWS[j], lattice_column(0), ROWS[j]});
        if (LAYOUT[j][LATTICE_W - 1] == 'T') out.push_back({lattice_column(LATTICE_W - 1), ROWS[j], MAP_W - 1, ROWS[j]});
    }
    return out;
}

// Picture coordinates (continuous, pixel i spans [i, i + 1)) of a cell's
// centre: the player's pixel on it.
double centre_x(int column) { return column_x(column) - MAZE_LEFT; }
double centre_y(int row) { return player_row_y(row) - MAZE_TOP; }

// The ghost house in picture coordinates: inside floor and the door's gap.
constexpr double HOUSE_X0 = 170, HOUSE_X1 = 260, HOUSE_Y0 = 208, HOUSE_Y1 = 240;
constexpr double DOOR_X0 = 203, DOOR_X1 = 227, DOOR_Y0 = 186, DOOR_Y1 = 214;
constexpr int DOOR_BAR_Y = 198, DOOR_BAR_H = 4;

// Wall colours: a mint outline, a darker inner line, a deep blue fill.
constexpr Rgb WALL_OUTER{80, 236, 208};
constexpr Rgb WALL_FILL{14, 38, 64};
constexpr Rgb WALL_INNER{40, 150, 170};
constexpr Rgb DOT_COLOUR{255, 206, 160};
constexpr Rgb DOT_LIGHT{255, 240, 220};
constexpr Rgb DOOR_COLOUR{255, 140, 196};
constexpr Rgb DOOR_LIGHT{255, 206, 232};

}  // namespace

const std::vector<std::string>& layout() { return LAYOUT; }
int lattice_column(int k) { return 11 + 8 * k; }
int lattice_row(int j) { return ROWS[j]; }

std::vector<Item> items() {
    std::vector<Item> out;
    for (int j = 0; j < static_cast<int>(LAYOUT.size()); ++j)
        for (int k = 0; k < LATTICE_W; ++k) {
            char c = LAYOUT[j][k];
            if (c == '.' || c == 'o') out.push_back({lattice_column(k), ROWS[j], c == 'o'});
        }
    return out;
}

Image build_map() {
    Image map(MAP_W, MAP_H, 0);
    for (const Segment& s : segments())
        for (int r = s.r0; r <= s.r1; ++r)
            for (int c = s.c0; c <= s.c1; ++c) map.set(c, r, CELL_PATH);
    for (const Item& it : items()) map.set(it.column, it.row, it.pellet ? CELL_PELLET : CELL_DOT);
    // The door, one-way for the ghosts, and the inside of the house.
    for (int r = DOOR_TOP_ROW; r <= DOOR_BOTTOM_ROW; ++r) map.set(DOOR_COLUMN, r, CELL_DOOR);
    for (int r = DOOR_BOTTOM_ROW + 1; r < HOUSE_ROW; ++r) map.set(DOOR_COLUMN, r, CELL_PATH);
    for (int c = HOUSE_LEFT; c <= HOUSE_RIGHT; ++c) map.set(c, HOUSE_ROW, CELL_PATH);
    return map;
}

Image build_homing(const Image& map) {
    // Cells the eyes may cross: every corridor, door and house cell, and the
    // tunnel row beyond the right edge up to the x clamp (column 224).
    auto passable = [&](int c, int r) {
        if (c < 0 || r < 0 || c >= HOMING_W || r >= MAP_H) return false;
        if (c >= MAP_W) return r == TUNNEL_ROW;
        return maze_rules::ghost_passable(map.get(c, r));
    };
    std::vector<int> dist(static_cast<size_t>(HOMING_W) * MAP_H, -1);
    std::deque<std::pair<int, int>> queue;
    for (int c = HOUSE_LEFT; c <= HOUSE_RIGHT; ++c) {
        dist[static_cast<size_t>(HOUSE_ROW) * HOMING_W + c] = 0;
        queue.push_back({c, HOUSE_ROW});
    }
    const int dc[4] = {0, 0, -1, 1}, dr[4] = {-1, 1, 0, 0};
    while (!queue.empty()) {
        auto [c, r] = queue.front();
        queue.pop_front();
        int d = dist[static_cast<size_t>(r) * HOMING_W + c];
        for (int i = 0; i < 4; ++i) {
            int nc = c + dc[i], nr = r + dr[i];
            if (!passable(nc, nr)) continue;
            int& nd = dist[static_cast<size_t>(nr) * HOMING_W + nc];
            if (nd >= 0) continue;
            nd = d + 1;
            queue.push_back({nc, nr});
        }
    }
    // Each cell points at a neighbour one step nearer home; ties prefer the
    // vertical moves, then left, then right.
    const int code_of[4] = {HOME_UP, HOME_DOWN, HOME_LEFT, HOME_RIGHT};
    Image homing(HOMING_W, MAP_H, 0);
    for (int r = 0; r < MAP_H; ++r)
        for (int c = 0; c < HOMING_W; ++c) {
            int d = dist[static_cast<size_t>(r) * HOMING_W + c];
            if (d < 0) continue;
            if (d == 0) {
                homing.set(c, r, HOME_REACHED);
                continue;
            }
            for (int i = 0; i < 4; ++i) {
                int nc = c + dc[i], nr = r + dr[i];
                if (nc < 0 || nr < 0 || nc >= HOMING_W || nr >= MAP_H) continue;
                if (dist[static_cast<size_t>(nr) * HOMING_W + nc] == d - 1) {
                    homing.set(c, r, static_cast<uint8_t>(code_of[i]));
                    break;
                }
            }
        }
    return homing;
}

Image build_picture() {
    // Rendered at 4 x 4 samples per pixel on a canvas with a margin around the
    // picture (so that the tunnel and the outer wall run on past the edges),
    // then averaged down and matched to the palette.
    constexpr int S = 4, P = 32;
    constexpr int W = (PICTURE_W + 2 * P) * S, H = (PICTURE_H + 2 * P) * S;
    constexpr double R = CORRIDOR_HALF_WIDTH;
    std::vector<uint8_t> floor(static_cast<size_t>(W) * H, 0);
    auto fill = [&](double x0, double y0, double x1, double y1) {
        // samples whose centre lies in [x0, x1) x [y0, y1)
        int i0 = static_cast<int>(std::ceil((x0 + P) * S - 0.5)), i1 = static_cast<int>(std::ceil((x1 + P) * S - 0.5));
        int j0 = static_cast<int>(std::ceil((y0 + P) * S - 0.5)), j1 = static_cast<int>(std::ceil((y1 + P) * S - 0.5));
        for (int j = std::max(j0, 0); j < std::min(j1, H); ++j)
            for (int i = std::max(i0, 0); i < std::min(i1, W); ++i) floor[static_cast<size_t>(j) * W + i] = 1;
    };
    for (const Segment& s : segments()) {
        double x0 = centre_x(s.c0) - R, x1 = centre_x(s.c1) + R;
        double y0 = centre_y(s.r0) - R, y1 = centre_y(s.r1) + R;
        if (s.c0 == 0) x0 = -P;
        if (s.c1 == MAP_W - 1) x1 = PICTURE_W + P;
        fill(x0, y0, x1, y1);
    }
    fill(HOUSE_X0, HOUSE_Y0, HOUSE_X1, HOUSE_Y1);
    fill(DOOR_X0, DOOR_Y0, DOOR_X1, DOOR_Y1);

    // Morphological opening with distance transforms: keep the parts of a
    // mask a disc of radius r fits in.
    auto open = [&](const std::vector<uint8_t>& mask, double r) {
        std::vector<uint8_t> outside(mask.size());
        for (size_t i = 0; i < mask.size(); ++i) outside[i] = !mask[i];
        std::vector<float> d = squared_distance(outside, W, H);
        float rr = static_cast<float>(r * S * r * S);
        std::vector<uint8_t> core(mask.size());
        for (size_t i = 0; i < mask.size(); ++i) core[i] = mask[i] && d[i] > rr;
        d = squared_distance(core, W, H);
        std::vector<uint8_t> out(mask.size());
        for (size_t i = 0; i < mask.size(); ++i) out[i] = d[i] <= rr;
        return out;
    };
    // Round the outer side of every bend (floor corners), then the corners of
    // every wall block.
    floor = open(floor, 8.0);
    std::vector<uint8_t> wall(floor.size());
    for (size_t i = 0; i < floor.size(); ++i) wall[i] = !floor[i];
    wall = open(wall, 6.0);
    for (size_t i = 0; i < floor.size(); ++i) floor[i] = !wall[i];
    std::vector<float> to_floor = squared_distance(floor, W, H);

    // Sample colours by distance into the wall: outline, gap, inner line, fill.
    auto sample_colour = [&](size_t i) -> Rgb {
        if (floor[i]) return FLOOR_COLOUR;
        double d = std::sqrt(static_cast<double>(to_floor[i])) / S;
        if (d <= 2.0) return WALL_OUTER;
        if (d <= 4.5) return WALL_FILL;
        if (d <= 6.0) return WALL_INNER;
        return WALL_FILL;
    };
    // Candidate entries: the four colours and the blends between neighbours.
    std::vector<int> candidates = {ERASED};
    const Rgb pairs[][2] = {{FLOOR_COLOUR, WALL_OUTER}, {WALL_OUTER, WALL_FILL}, {WALL_FILL, WALL_INNER}};
    for (const auto& p : pairs)
        for (int t = 0; t <= 8; ++t) candidates.push_back(palette().index(mix(p[0], p[1], t / 8.0)));

    Image pic(PICTURE_W, PICTURE_H, ERASED);
    for (int y = 0; y < PICTURE_H; ++y)
        for (int x = 0; x < PICTURE_W; ++x) {
            int sr = 0, sg = 0, sb = 0, floor_samples = 0;
            for (int j = 0; j < S; ++j)
                for (int i = 0; i < S; ++i) {
                    size_t idx = static_cast<size_t>((y + P) * S + j) * W + (x + P) * S + i;
                    Rgb c = sample_colour(idx);
                    sr += c.r, sg += c.g, sb += c.b;
                    floor_samples += floor[idx];
                }
            if (floor_samples == S * S) continue;  // pure floor stays index 16
            Rgb avg{static_cast<uint8_t>((sr + 8) / 16), static_cast<uint8_t>((sg + 8) / 16),
                    static_cast<uint8_t>((sb + 8) / 16)};
            int c = palette().nearest(avg, candidates.begin() + 1, candidates.end());
            pic.set(x, y, static_cast<uint8_t>(c));
        }

    // The door: a bar across the gap in the house's top wall.
    const uint8_t door = pal(DOOR_COLOUR), door_light = pal(DOOR_LIGHT);
    for (int x = static_cast<int>(DOOR_X0); x < static_cast<int>(DOOR_X1); ++x)
        for (int k = 0; k < DOOR_BAR_H; ++k) pic.set(x, DOOR_BAR_Y + k, k == 0 ? door_light : door);

    // Dots: 4 x 4 with soft corners around the player's position (the pixel
    // at the position itself is lit). Pellets: shaded discs of radius 6.
    const uint8_t dot = pal(DOT_COLOUR), dot_light = pal(DOT_LIGHT);
    const uint8_t dot_soft = pal(mix(DOT_COLOUR, FLOOR_COLOUR, 0.45));
    const Rgb pellet_dark = mix(DOT_COLOUR, Rgb{200, 90, 60}, 0.55);
    for (const Item& it : items()) {
        int px = it.screen_x() - MAZE_LEFT, py = it.screen_y() - MAZE_TOP;  // the player's pixel
        if (!it.pellet) {
            for (int j = -2; j < 2; ++j)
                for (int i = -2; i < 2; ++i) {
                    bool corner = (i == -2 || i == 1) && (j == -2 || j == 1);
                    bool light = i == -1 && j == -1;
                    pic.set(px + i, py + j, corner ? dot_soft : light ? dot_light : dot);
                }
            continue;
        }
        for (int j = -7; j <= 7; ++j)
            for (int i = -7; i <= 7; ++i) {
                // 4 x 4 samples per pixel for the disc's edge
                int in = 0;
                for (int sj = 0; sj < 4; ++sj)
                    for (int si = 0; si < 4; ++si) {
                        double dx = i + (si + 0.5) / 4.0, dy = j + (sj + 0.5) / 4.0;
                        if (dx * dx + dy * dy <= 6.1 * 6.1) ++in;
                    }
                if (in == 0) continue;
                double cx = i + 0.5, cy = j + 0.5;
                // light from the upper left
                double lx = cx + 2.2, ly = cy + 2.2;
                double shade = std::sqrt(lx * lx + ly * ly) / 9.0;
                Rgb body = shade < 0.35   ? DOT_LIGHT
                           : shade < 0.75 ? DOT_COLOUR
                                          : mix(DOT_COLOUR, pellet_dark, std::min(1.0, (shade - 0.75) * 2.0));
                if (in < 16) body = mix(FLOOR_COLOUR, body, in >= 10 ? 0.8 : 0.45);
                pic.set(px + i, py + j, pal(body));
            }
        // The player's pixel and its neighbours are always lit.
        pic.set(px, py, dot);
    }
    return pic;
}

Image dot_eraser() { return Image(DOT_ERASER_SIZE, DOT_ERASER_SIZE, ERASED); }
Image pellet_eraser() { return Image(PELLET_ERASER_SIZE, PELLET_ERASER_SIZE, ERASED); }

// ---------------------------------------------------------------------------
// Self-check: the maze's own checks (game/maze_rules.h) and the picture's.

namespace {

// The rules read the generated map image.
auto image_map(const Image& map) {
    return [&map](int column, int row) { return map.get(column, row); };
}

}  // namespace

int check(const Image& map, const Image& homing, const Image& picture, bool verbose) {
    int failures = 0;
    auto fail = [&](const char* what, int a, int b) {
        ++failures;
        if (failures <= 20) std::fprintf(stderr, "maze check: %s (%d, %d)\n", what, a, b);
    };
    const maze_rules::MAZE_SUMMARY sum = maze_rules::check_maze(image_map(map), image_map(homing), fail);

    // Items in the picture: drawn, and the eraser covers the whole item and
    // only floor around it: the ring just outside its footprint is all floor.
    for (int r = 0; r < MAP_H; ++r)
        for (int c = 0; c < MAP_W; ++c) {
            int v = map.get(c, r);
            if (!maze_rules::is_item(v)) continue;
            int px = column_x(c) - MAZE_LEFT, py = player_row_y(r) - MAZE_TOP;
            if (picture.get(px, py) == ERASED) fail("item not drawn", c, r);
            int half = (v == CELL_DOT ? DOT_ERASER_SIZE : PELLET_ERASER_SIZE) / 2 + 1;
            for (int k = -half; k <= half; ++k)
                for (auto [i, j] : {std::pair{k, -half}, std::pair{k, half}, std::pair{-half, k}, std::pair{half, k}})
                    if (picture.get(px + i, py + j) != ERASED) fail("eraser ring is not all floor", c, r);
        }
    if (verbose)
        std::fprintf(stderr, "maze: %d dots, %d pellets, %zu player positions, %zu ghost positions, eyes <= %d steps\n",
                     sum.dots, sum.pellets, sum.player_positions, sum.ghost_positions, sum.longest_trip_home);
    return failures;
}

}  // namespace content::maze
