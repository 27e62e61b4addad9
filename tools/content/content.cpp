/*
 * Assembles every graphic, glyph and sound into one Content value, checks it, and writes the game
 * files from it. The graphics vector holds entries in the order build adds them, and graph() finds
 * them by code, not by position. check relies on graph() returning an empty image for an absent
 * code in order to count missing graphs. write_game_files reads the block of the shared palette(),
 * so it must run after build has drawn everything that takes palette entries.
 */
#include "content.h"

#include <cstdio>
#include <filesystem>
#include <iterator>

#include "font.h"
#include "maze.h"
#include "palette.h"
#include "sprites.h"

namespace content {

// Linear search in which the first graphic with the code wins, so a duplicate code would hide any
// later entry.
const Graphic& Content::graph(int code) const {
    for (const Graphic& g : graphics)
        if (g.code == code) return g;
    // Static so the returned reference outlives the call; its image has width 0, which check
    // counts as a missing graph.
    static const Graphic none;
    return none;
}

Content build() {
    Content c;
    // Appends in call order; points defaults to none, and only the two erasers pass a control
    // point.
    auto add = [&](int code, std::string name, Image img, std::vector<std::pair<uint16_t, uint16_t>> points = {}) {
        c.graphics.push_back({code, std::move(name), std::move(img), std::move(points)});
    };
    // The maze first: its colours take the first palette entries.
    Image map = maze::build_map();
    // Derived from map, so map must be built before this call.
    Image homing = maze::build_homing(map);
    add(GRAPH_MAZE, "laberinto", maze::build_picture());
    add(GRAPH_MAZE_MAP, "mapa del laberinto", map);
    // Integer halves, so for an odd size such as 7 the point is 3, the middle pixel.
    const uint16_t dot_centre = maze::DOT_ERASER_SIZE / 2, pellet_centre = maze::PELLET_ERASER_SIZE / 2;
    for (int m = 0; m < PLAYER_MOUTH_FRAMES; ++m)
        add(GRAPH_PLAYER_SIDE + m, "zumi lado " + std::to_string(m), sprites::player_side(m));
    for (int m = 0; m < PLAYER_MOUTH_FRAMES; ++m)
        add(GRAPH_PLAYER_VERTICAL + m, "zumi vertical " + std::to_string(m), sprites::player_vertical(m));
    add(GRAPH_DOT_ERASER, "borra punto", maze::dot_eraser(), {{dot_centre, dot_centre}});
    add(GRAPH_PELLET_ERASER, "borra pildora", maze::pellet_eraser(), {{pellet_centre, pellet_centre}});
    add(GRAPH_FRIGHTENED, "fantasma asustado", sprites::frightened_ghost(false));
    static const char* const ghost_names[GHOST_COUNT] = {"rojo", "violeta", "lima", "naranja"};
    static const char* const dir_names[4] = {"izquierda", "derecha", "abajo", "arriba"};
    // Four colours by four directions gives sixteen graphs; ghost_graph maps each pair to its
    // code.
    for (int g = 0; g < GHOST_COUNT; ++g)
        for (int d = 0; d < 4; ++d)
            add(ghost_graph(g, d), std::string("fantasma ") + ghost_names[g] + " " + dir_names[d], sprites::ghost(g, d));
    add(GRAPH_FRIGHTENED_LATE, "fantasma asustado final", sprites::frightened_ghost(true));
    for (int d = 0; d < 4; ++d) add(GRAPH_EYES_LEFT + d, std::string("ojos ") + dir_names[d], sprites::eyes(d));
    add(GRAPH_HOMING_MAP, "mapa de vuelta a casa", homing);
    // Inclusive range, so last minus first plus one frames are drawn.
    for (int f = 0; f <= GRAPH_DEATH_LAST - GRAPH_DEATH_FIRST; ++f)
        add(GRAPH_DEATH_FIRST + f, "zumi muere " + std::to_string(f), sprites::player_death(f));
    for (int i = 0; i < GHOST_CHAIN_LENGTH; ++i) {
        std::string digits = std::to_string(GHOST_POINTS[i]);
        add(GRAPH_GHOST_POINTS + i, "puntos " + digits, sprites::points(digits, false));
    }
    add(GRAPH_LOGO, "logotipo", sprites::logo());
    for (int f = 0; f < FRUIT_KINDS; ++f)
        add(GRAPH_FRUITS + f, std::string("fruta ") + sprites::fruit_name(f), sprites::fruit(f));
    for (int i = 0; i < FRUIT_KINDS; ++i) {
        std::string digits = std::to_string(FRUIT_VALUES[i]);
        add(GRAPH_FRUIT_POINTS + i, "puntos " + digits, sprites::points(digits, true));
    }
    c.glyphs = font::glyphs();
    c.sounds = sounds::all();
    return c;
}

// Built once on first call; the digit string and the widest score are added to the screen texts so
// that check measures them too.
const std::vector<std::string>& game_texts() {
    static const std::vector<std::string> texts = [] {
        std::vector<std::string> t(std::begin(SCREEN_TEXTS), std::end(SCREEN_TEXTS));
        t.insert(t.end(), {"0123456789", "999999"});
        return t;
    }();
    return texts;
}

int check(const Content& c, bool verbose) {
    const Image& picture = c.graph(GRAPH_MAZE).image;
    int failures = maze::check(c.graph(GRAPH_MAZE_MAP).image, c.graph(GRAPH_HOMING_MAP).image, picture, verbose);
    // Every code from 1 to GRAPH_LAST must have an image with a non-zero width.
    for (int code = 1; code <= GRAPH_LAST; ++code)
        if (c.graph(code).image.w == 0) {
            std::fprintf(stderr, "graph %d is missing\n", code);
            ++failures;
        }
    int w = 0, h = 0;
    font::measure(c.glyphs, TEXT_PRESS_KEY, w, h);
    if (w > 420) std::fprintf(stderr, "the invitation is %d pixels wide\n", w), ++failures;
    font::measure(c.glyphs, "999999", w, h);
    // The score is right-aligned at SCORE_X, left of the maze.
    if (w > SCORE_X) std::fprintf(stderr, "a six-digit score is %d pixels wide\n", w), ++failures;
    for (const std::string& t : game_texts()) {
        font::measure(c.glyphs, t, w, h);
        // A zero width or height means nothing drawable came out; 600 pixels is the widest any
        // text may be.
        if (w <= 0 || h <= 0 || w > 600) std::fprintf(stderr, "text \"%s\" measures %d x %d\n", t.c_str(), w, h), ++failures;
    }
    if (verbose) std::fprintf(stderr, "palette: %d entries in use\n", palette().used());
    return failures;
}

// Each write_file call comes before `&& ok`, so it still runs after an earlier failure; the result
// is false if any write or the directory creation fails.
bool write_game_files(const Content& c, const std::string& dir) {
    auto block = palette().block();
    bool ok = write_file(dir + "/" + GRAPHICS_PATH, fpg_bytes(block, c.graphics));
    ok = write_file(dir + "/" + FONT_PATH, fnt_bytes(block, c.glyphs)) && ok;
    for (const sounds::Sound& s : c.sounds) ok = write_file(dir + "/" + s.path, wav_bytes(s.samples, sounds::FILE_RATE)) && ok;
    std::error_code ec;
    // The error_code overload reports failure through ec instead of throwing.
    std::filesystem::create_directories(dir + "/dat", ec);
    return ok && !ec;
}

}  // namespace content
