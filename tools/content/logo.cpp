// The title logo (graph 47): "KELBIX" in slanted stroke letters with a golden
// gradient, a dark rim and a magenta extrusion, 400 x 72 pixels.
#include <algorithm>
#include <cmath>
#include <vector>

#include "render.h"
#include "sprites.h"

namespace content::sprites {

namespace {

constexpr double PI = 3.14159265358979323846;
constexpr int LOGO_W = 400, LOGO_H = 72;
constexpr double TOP = 10.0, BOTTOM = 55.0, MID = (TOP + BOTTOM) / 2.0, HW = 6.6;
constexpr double SLANT = 0.2;  // x shift per pixel of height
constexpr double RIM = 2.6;
constexpr double DROP_X = 3.0, DROP_Y = 4.0;

// kind decides how a to d are read.
struct Stroke {
    enum Kind { LINE, ARC } kind;
    double a, b, c, d;  // line: x0, y0, x1, y1; arc: cx, cy, r, (unused)
};

struct Letter {
    double width;
    std::vector<Stroke> strokes;
};

// Strokes are in letter-local coordinates, starting at x = 0; arcs are right half circles, each
// with a radius of bowl = (32.5 - 10) / 2 = 11.25.
std::vector<Letter> letters() {
    const double bowl = (MID - TOP) / 2.0;
    return {
        {40, {{Stroke::LINE, 0, TOP, 0, BOTTOM}, {Stroke::LINE, 2, MID + 2, 38, TOP}, {Stroke::LINE, 12, MID - 5, 40, BOTTOM}}},
        {34, {{Stroke::LINE, 0, TOP, 0, BOTTOM}, {Stroke::LINE, 0, TOP, 34, TOP}, {Stroke::LINE, 0, MID, 26, MID},
              {Stroke::LINE, 0, BOTTOM, 34, BOTTOM}}},
        {32, {{Stroke::LINE, 0, TOP, 0, BOTTOM}, {Stroke::LINE, 0, BOTTOM, 32, BOTTOM}}},
        {36, {{Stroke::LINE, 0, TOP, 0, BOTTOM}, {Stroke::LINE, 0, TOP, 20, TOP}, {Stroke::ARC, 20, TOP + bowl, bowl, 0},
              {Stroke::LINE, 0, MID, 22, MID}, {Stroke::ARC, 22, MID + bowl, bowl, 0}, {Stroke::LINE, 0, BOTTOM, 22, BOTTOM}}},
        {22, {{Stroke::LINE, 11, TOP, 11, BOTTOM}, {Stroke::LINE, 0, TOP, 22, TOP}, {Stroke::LINE, 0, BOTTOM, 22, BOTTOM}}},
        {40, {{Stroke::LINE, 0, TOP, 40, BOTTOM}, {Stroke::LINE, 40, TOP, 0, BOTTOM}}},
    };
}

}  // namespace

Image logo() {
    // Lay the letters out centred, with equal gaps.
    std::vector<Letter> ls = letters();
    // With a half-width of 6.6 on each stroke, 26.2 between letter boxes leaves 13 pixels of clear
    // space.
    const double gap = 2 * HW + 13.0;
    double total = 0;
    for (const Letter& l : ls) total += l.width;
    // 204 pixels of letters plus five gaps of 26.2 gives 335.
    total += gap * (ls.size() - 1);
    double slant_extra = SLANT * (BOTTOM - TOP);
    // slant_extra is 0.2 times 45, which is 9, so x = (400 - 335 - 3 + 9) / 2 - 4.5 + 2 = 33,
    // where the first letter starts.
    double x = (LOGO_W - total - DROP_X + slant_extra) / 2.0 - slant_extra / 2.0 + 2.0;
    struct Placed {
        Stroke s;
        double x0;
    };
    std::vector<Placed> strokes;
    for (const Letter& l : ls) {
        for (const Stroke& s : l.strokes) strokes.push_back({s, x});
        x += l.width + gap;
    }
    auto sd = [&](double px, double py) {
        // undo the slant, then measure against the upright strokes
        double ux = px - SLANT * (BOTTOM - py);
        double d = 1e9;
        for (const Placed& p : strokes) {
            const Stroke& s = p.s;
            if (s.kind == Stroke::LINE)
                d = std::min(d, sd_segment(ux, py, p.x0 + s.a, s.b, p.x0 + s.c, s.d, HW));
            else
                d = std::min(d, sd_arc(ux, py, p.x0 + s.a, s.b, s.c, -PI / 2, PI / 2, HW));
        }
        return d;
    };
    const Rgb top{255, 248, 170}, mid{255, 196, 40}, low{246, 92, 32};
    const Rgb rim{48, 12, 70}, drop_top{196, 50, 130}, drop_low{110, 20, 90};
    Shader shader = [&](double px, double py) -> std::optional<Rgb> {
        double d = sd(px, py);
        if (d < 0) {
            // Gradient from the top of the stroke ends (TOP - HW = 3.4) down over 58.2 pixels.
            double t = (py - (TOP - HW)) / (BOTTOM - TOP + 2 * HW);
            // a bright band along the upper edge of every stroke
            if (d > -1.6 && sd(px, py - 2.2) >= 0) return Rgb{255, 255, 230};
            return t < 0.5 ? mix(top, mid, t / 0.5) : mix(mid, low, (t - 0.5) / 0.5);
        }
        if (d < RIM) return rim;
        // The extrusion is the same shape moved 3 right and 4 down, and is tested only after the
        // letters and their rim, so it appears behind them.
        double e = sd(px - DROP_X, py - DROP_Y);
        if (e < 0) return mix(drop_top, drop_low, std::clamp((py - TOP) / (BOTTOM - TOP), 0.0, 1.0));
        if (e < RIM) return rim;
        return std::nullopt;
    };
    Swatch s;
    // The swatch lists the rim, the two four-step letter ramps, the highlight and the three-step
    // extrusion ramp.
    s.add(rim).ramp(top, mid, 4).ramp(mid, low, 4).add({255, 255, 230}).ramp(drop_top, drop_low, 3);
    return render(LOGO_W, LOGO_H, shader, s);
}

}  // namespace content::sprites
