// The preview picture: the playing screen as a level starts, the title screen,
// every graph at twice its size, the two maps in false colours, the logo and
// the font.
#include <cstdio>

#include "content.h"
#include "font.h"
#include "game/content.h"
#include "maze.h"
#include "palette.h"

namespace content {

namespace {

// An RGB canvas, three bytes per pixel in row order, that every drawing helper below writes into
// through put().
struct Canvas {
    int w, h;
    std::vector<uint8_t> rgb;
    Canvas(int width, int height, Rgb fill) : w(width), h(height), rgb(static_cast<size_t>(width) * height * 3) {
        for (int i = 0; i < w * h; ++i) rgb[i * 3] = fill.r, rgb[i * 3 + 1] = fill.g, rgb[i * 3 + 2] = fill.b;
    }
    // Blends toward c by alpha and ignores points off the canvas, so graphics may hang over the
    // edges; alpha 0.5 from a channel of 0 toward 200 gives 100.
    void put(int x, int y, Rgb c, double alpha = 1.0) {
        if (x < 0 || y < 0 || x >= w || y >= h) return;
        uint8_t* p = &rgb[(static_cast<size_t>(y) * w + x) * 3];
        p[0] = static_cast<uint8_t>(p[0] + (c.r - p[0]) * alpha);
        p[1] = static_cast<uint8_t>(p[1] + (c.g - p[1]) * alpha);
        p[2] = static_cast<uint8_t>(p[2] + (c.b - p[2]) * alpha);
    }
    void rect(int x, int y, int width, int height, Rgb c) {
        for (int j = y; j < y + height; ++j)
            for (int i = x; i < x + width; ++i) put(i, j, c);
    }
    // An 8-bit image through the palette; index 0 is skipped unless opaque.
    void image(const Image& img, int x, int y, int scale = 1, double alpha = 1.0, bool opaque = false) {
        // Each source pixel covers scale x scale canvas pixels, because i / scale and j / scale
        // pick the source pixel.
        for (int j = 0; j < img.h * scale; ++j)
            for (int i = 0; i < img.w * scale; ++i) {
                uint8_t c = img.get(i / scale, j / scale);
                if (c == 0 && !opaque) continue;
                put(x + i, y + j, palette().rgb8(c), alpha);
            }
    }
    // Centred on (x, y) the way the runtime places a graphic without control points.
    void centred(const Image& img, int x, int y, double alpha = 1.0) { image(img, x - (img.w >> 1), y - (img.h >> 1), 1, alpha); }
};

// Measures the string, draws it into an index image from the font's glyphs and places it: align 0
// starts at x, 1 centres on x, 2 ends at x. A width of 100 with align 1 starts at x - 50.
void text(Canvas& cv, const Content& c, int x, int y, int align, const std::string& s) {
    int w = 0, h = 0;
    font::measure(c.glyphs, s, w, h);
    // An empty measurement draws nothing.
    if (w <= 0) return;
    Image img(w, h + 2, 0);
    font::draw(img, c.glyphs, 0, 0, s);
    int left = align == 1 ? x - (w >> 1) : align == 2 ? x - w : x;
    cv.image(img, left, y);
}

void screen_common(Canvas& cv, const Content& c, int ox) {
    // Clears a 640 x 480 screen at horizontal offset ox, then draws the maze picture opaque so its
    // index-0 pixels are shown too.
    cv.rect(ox, 0, 640, 480, {0, 0, 0});
    cv.image(c.graph(GRAPH_MAZE).image, ox + MAZE_LEFT, MAZE_TOP, 1, 1.0, true);
}

void play_screen(Canvas& cv, const Content& c, int ox) {
    screen_common(cv, c, ox);
    const Image& logo = c.graph(GRAPH_LOGO).image;
    // The two side logos are the logo turned each way.
    Image left = rotate_counter_clockwise(logo), right = rotate_clockwise(logo);
    cv.centred(left, ox + SIDE_LOGO_LEFT_X, SIDE_LOGO_Y);
    cv.centred(right, ox + SIDE_LOGO_RIGHT_X, SIDE_LOGO_Y);
    // Sample score, right-aligned so it ends at SCORE_X.
    text(cv, c, ox + SCORE_X, SCORE_Y, 2, "2350");
    for (int i = 0; i < 2; ++i)
        cv.centred(c.graph(GRAPH_LIFE_ICON).image, ox + LIFE_ICON_X + LIFE_ICON_STEP * i, LIFE_ICON_Y);
    cv.centred(c.graph(fruit_graph[1]).image, ox + FRUIT_X, FRUIT_Y);
    // Every ghost at its start, using its up-facing graph.
    for (const GHOST_START& g : GHOST_STARTS) cv.centred(c.graph(g.base_graph + DIR_UP).image, ox + g.x, g.y);
    // The player is drawn with the life-icon graph at its start.
    cv.centred(c.graph(GRAPH_LIFE_ICON).image, ox + PLAYER_START_X, PLAYER_START_Y);
    text(cv, c, ox + TEXT_X, READY_Y, 1, TEXT_READY);
    text(cv, c, ox + LEVEL_LABEL_X, LEVEL_Y, 1, TEXT_LEVEL);
    text(cv, c, ox + LEVEL_NUMBER_X, LEVEL_Y, 1, "1");
}

void title_screen(Canvas& cv, const Content& c, int ox) {
    screen_common(cv, c, ox);
    // the title's ghosts wander, drawn translucent
    cv.centred(c.graph(ghost_graph(0, DIR_LEFT)).image, ox + 200, 58, 0.5);
    cv.centred(c.graph(ghost_graph(1, DIR_RIGHT)).image, ox + 432, 270, 0.5);
    cv.centred(c.graph(ghost_graph(2, DIR_DOWN)).image, ox + 128, 300, 0.5);
    cv.centred(c.graph(ghost_graph(3, DIR_RIGHT)).image, ox + 480, 420, 0.5);
    cv.centred(c.graph(GRAPH_LOGO).image, ox + TITLE_LOGO_X, TITLE_BOB[0]);
    text(cv, c, ox + TEXT_X, RECORD_LABEL_Y, 1, TEXT_RECORD);
    text(cv, c, ox + TEXT_X, RECORD_VALUE_Y, 1, std::to_string(INITIAL_RECORD));
    text(cv, c, ox + TEXT_X, PRESS_KEY_Y, 1, TEXT_PRESS_KEY);
    text(cv, c, ox + TEXT_X, CREDIT_Y, 1, CREDIT_TEXT);
}

Rgb map_colour(int code) {
    switch (code) {
        case CELL_PELLET: return {255, 150, 60};
        case CELL_DOOR: return {255, 120, 200};
        case CELL_PATH: return {60, 70, 110};
        case CELL_DOT: return {255, 220, 170};
        default: return {0, 0, 0};
    }
}

Rgb homing_colour(int code) {
    switch (code) {
        case HOME_UP: return {230, 70, 70};
        case HOME_RIGHT: return {80, 210, 90};
        case HOME_REACHED: return {255, 255, 255};
        case HOME_DOWN: return {80, 130, 255};
        case HOME_LEFT: return {240, 210, 60};
        default: return {0, 0, 0};
    }
}

}  // namespace

bool write_preview(const Content& c, const std::string& path) {
    // Room for the play screen at x 0 and the title screen at x 650 side by side, with the graph
    // tiles, maps, logo and font below from y 490.
    const int W = 1290, H = 1220;
    Canvas cv(W, H, {28, 28, 36});
    play_screen(cv, c, 0);
    title_screen(cv, c, 650);

    // every graph except the maps, the picture and the logo, twice its size
    int y0 = 490, col = 0, row = 0;
    for (const Graphic& g : c.graphics) {
        bool big = g.code == GRAPH_MAZE || g.code == GRAPH_MAZE_MAP || g.code == GRAPH_HOMING_MAP || g.code == GRAPH_LOGO;
        if (big) continue;
        // Tiles are 64 wide and 76 high, 20 to a row.
        int x = 4 + col * 64, y = y0 + row * 76;
        cv.rect(x, y, 60, 72, {44, 44, 56});
        cv.rect(x + 6, y + 2, 48, 48, {0, 0, 0});
        // At scale 2 the graph is 2w x 2h, so starting at x + 30 - w and y + 26 - h centres it on
        // the black box's middle (x + 30, y + 26).
        cv.image(g.image, x + 30 - g.image.w, y + 26 - g.image.h, 2);
        text(cv, c, x + 30, y + 50, 1, std::to_string(g.code));
        if (++col == 20) col = 0, ++row;
    }

    // the maze map and the homing map, in false colours, twice their size
    int my = y0 + 3 * 76 + 6;
    // The maps start 3 * 76 + 6 = 234 pixels below y0, at y 724, each cell drawn as a 2 x 2 block
    // coloured by its code; the homing map sits beside it from x 440.
    const Image& map = c.graph(GRAPH_MAZE_MAP).image;
    const Image& homing = c.graph(GRAPH_HOMING_MAP).image;
    for (int r = 0; r < map.h; ++r)
        for (int k = 0; k < map.w; ++k) cv.rect(2 * k, my + 2 * r, 2, 2, map_colour(map.get(k, r)));
    for (int r = 0; r < homing.h; ++r)
        for (int k = 0; k < homing.w; ++k) cv.rect(440 + 2 * k, my + 2 * r, 2, 2, homing_colour(homing.get(k, r)));

    // the logo and the font
    cv.image(c.graph(GRAPH_LOGO).image, 890, my);
    std::string line;
    int ty = my + 90;
    for (int ch = 33; ch < 256; ++ch) {
        if (c.glyphs[ch].image.w == 0) continue;
        line += static_cast<char>(ch);
        if (line.size() == 26) {
            text(cv, c, 890, ty, 0, line);
            line.clear();
            ty += 26;
        }
    }
    // Flushes a last short line.
    if (!line.empty()) text(cv, c, 890, ty, 0, line), ty += 26;
    text(cv, c, 890, ty + 10, 0, TEXT_PRESS_KEY);
    // Sample lines, including bytes above 127, drawn through the same glyphs.
    text(cv, c, 890, ty + 40, 0, "\xA1Preparado! Nivel 10");
    text(cv, c, 890, ty + 70, 0, "Fin del juego  999999");
    text(cv, c, 890, ty + 100, 0, "\xBFOtra? a\xF1o, canci\xF3n, ping\xFCino");
    // Hands the canvas's RGB bytes with its size to png_bytes and returns write_file's result.
    return write_file(path, png_bytes(W, H, cv.rgb));
}

}  // namespace content
