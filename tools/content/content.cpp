#include "content.h"

#include <cstdio>
#include <filesystem>

#include "font.h"
#include "maze.h"
#include "palette.h"
#include "sprites.h"

namespace content {

const Graphic& Content::graph(int code) const {
    for (const Graphic& g : graphics)
        if (g.code == code) return g;
    static const Graphic none;
    return none;
}

Content build() {
    Content c;
    auto add = [&](int code, std::string name, Image img, std::vector<std::pair<uint16_t, uint16_t>> points = {}) {
        c.graphics.push_back({code, std::move(name), std::move(img), std::move(points)});
    };
    // The maze first: its colours take the first palette entries.
    Image map = maze::build_map();
    Image homing = maze::build_homing(map);
    add(1, "laberinto", maze::build_picture());
    add(2, "mapa del laberinto", map);
    const uint16_t dot_centre = maze::DOT_ERASER_SIZE / 2, pellet_centre = maze::PELLET_ERASER_SIZE / 2;
    for (int m = 0; m < 3; ++m) add(3 + m, "zumi lado " + std::to_string(m), sprites::player_side(m));
    for (int m = 0; m < 3; ++m) add(6 + m, "zumi vertical " + std::to_string(m), sprites::player_vertical(m));
    add(9, "borra punto", maze::dot_eraser(), {{dot_centre, dot_centre}});
    add(10, "borra pildora", maze::pellet_eraser(), {{pellet_centre, pellet_centre}});
    add(11, "fantasma asustado", sprites::frightened_ghost(false));
    static const char* const ghost_names[4] = {"rojo", "violeta", "lima", "naranja"};
    static const char* const dir_names[4] = {"izquierda", "derecha", "abajo", "arriba"};
    for (int g = 0; g < 4; ++g)
        for (int d = 0; d < 4; ++d)
            add(12 + 4 * g + d, std::string("fantasma ") + ghost_names[g] + " " + dir_names[d], sprites::ghost(g, d));
    add(28, "fantasma asustado final", sprites::frightened_ghost(true));
    for (int d = 0; d < 4; ++d) add(29 + d, std::string("ojos ") + dir_names[d], sprites::eyes(d));
    add(33, "mapa de vuelta a casa", homing);
    for (int f = 0; f < 8; ++f) add(34 + f, "zumi muere " + std::to_string(f), sprites::player_death(f));
    static const char* const ghost_points[5] = {"200", "400", "800", "1600", "3200"};
    for (int i = 0; i < 5; ++i) add(42 + i, std::string("puntos ") + ghost_points[i], sprites::points(ghost_points[i], false));
    add(47, "logotipo", sprites::logo());
    for (int f = 0; f < 6; ++f) add(48 + f, std::string("fruta ") + sprites::fruit_name(f), sprites::fruit(f));
    static const char* const fruit_points[6] = {"100", "300", "500", "700", "1000", "2000"};
    for (int i = 0; i < 6; ++i) add(54 + i, std::string("puntos ") + fruit_points[i], sprites::points(fruit_points[i], true));
    c.glyphs = font::glyphs();
    c.sounds = sounds::all();
    return c;
}

const std::vector<std::string>& game_texts() {
    static const std::vector<std::string> texts = {
        "Pulsa una tecla para jugar", "Record", "!Preparado!", "Nivel", "Fin del juego",
        "Kelbix 2026 - hecho con vexo", "0123456789", "999999",
    };
    return texts;
}

int check(const Content& c, bool verbose) {
    int failures = maze::check(c.graph(2).image, c.graph(33).image, c.graph(1).image, verbose);
    for (int code = 1; code <= 59; ++code)
        if (c.graph(code).image.w == 0) {
            std::fprintf(stderr, "graph %d is missing\n", code);
            ++failures;
        }
    int w = 0, h = 0;
    font::measure(c.glyphs, "Pulsa una tecla para jugar", w, h);
    if (w > 420) std::fprintf(stderr, "the invitation is %d pixels wide\n", w), ++failures;
    font::measure(c.glyphs, "999999", w, h);
    if (w > 100) std::fprintf(stderr, "a six-digit score is %d pixels wide\n", w), ++failures;
    for (const std::string& t : game_texts()) {
        font::measure(c.glyphs, t, w, h);
        if (w <= 0 || h <= 0 || w > 600) std::fprintf(stderr, "text \"%s\" measures %d x %d\n", t.c_str(), w, h), ++failures;
    }
    if (verbose) std::fprintf(stderr, "palette: %d entries in use\n", palette().used());
    return failures;
}

bool write_game_files(const Content& c, const std::string& dir) {
    auto block = palette().block();
    bool ok = write_file(dir + "/fpg/kelbix.fpg", fpg_bytes(block, c.graphics));
    ok = write_file(dir + "/fnt/kelbix.fnt", fnt_bytes(block, c.glyphs)) && ok;
    for (const sounds::Sound& s : c.sounds) ok = write_file(dir + "/wav/" + s.file, wav_bytes(s.samples, sounds::FILE_RATE)) && ok;
    std::error_code ec;
    std::filesystem::create_directories(dir + "/dat", ec);
    return ok && !ec;
}

}  // namespace content
