// The six bonus fruits (graphs 48..53): cherries, strawberry, orange, grapes,
// watermelon slice and pineapple, each drawn from a few shaded parts with a
// dark rim; parts listed first lie in front.
#include <array>
#include <cmath>
#include <vector>

#include "render.h"
#include "sprites.h"

namespace content::sprites {

namespace {

constexpr double PI = 3.14159265358979323846;

// sd is a signed distance, negative inside the part; colour paints the inside and rim paints the
// band just outside it.
struct Part {
    std::function<double(double, double)> sd;
    std::function<Rgb(double, double)> colour;
    Rgb rim;
};

// The first part whose distance is below 1.05 decides the pixel, so earlier parts lie in front and
// their rims cover later parts; a point near no part gives nullopt.
Shader compose(std::vector<Part> parts) {
    return [parts = std::move(parts)](double x, double y) -> std::optional<Rgb> {
        for (const Part& p : parts) {
            double d = p.sd(x, y);
            if (d < 0) return p.colour(x, y);
            if (d < 1.05) return p.rim;
        }
        return std::nullopt;
    };
}

// Shading of a round part from dark to light with a small shine.
std::function<Rgb(double, double)> round_shade(double cx, double cy, double r, Rgb dark, Rgb base, Rgb light) {
    // Light above 0.93 is a shine mixed 60% toward white; below 0.5 it blends dark to base, and
    // above that base to light, so l = 0.75 lands halfway between base and light.
    return [=](double x, double y) {
        double l = sphere_light(x, y, cx, cy, r);
        if (l > 0.93) return mix(light, Rgb{255, 255, 255}, 0.6);
        return l < 0.5 ? mix(dark, base, l / 0.5) : mix(base, light, (l - 0.5) / 0.5);
    };
}

std::function<Rgb(double, double)> flat(Rgb c) {
    return [c](double, double) { return c; };
}

// Rotates the point by deg into the ellipse's own frame, then measures against an axis-aligned
// ellipse at the origin.
double rotated_ellipse(double x, double y, double cx, double cy, double rx, double ry, double deg) {
    double a = deg * PI / 180.0, dx = x - cx, dy = y - cy;
    double u = dx * std::cos(a) + dy * std::sin(a), v = -dx * std::sin(a) + dy * std::cos(a);
    return sd_ellipse(u, v, 0, 0, rx, ry);
}

constexpr Rgb LEAF{72, 186, 64}, LEAF_LIGHT{150, 230, 110}, LEAF_RIM{14, 50, 16};
constexpr Rgb STEM{120, 150, 40}, STEM_RIM{50, 50, 12};

Image cherries() {
    const Rgb dark{138, 10, 34}, base{226, 30, 52}, light{255, 132, 132}, rim{62, 0, 16};
    std::vector<Part> parts = {
        {[](double x, double y) { return sd_circle(x, y, 8.4, 16.8, 4.7); }, round_shade(8.4, 16.8, 4.7, dark, base, light), rim},
        {[](double x, double y) { return sd_circle(x, y, 15.9, 15.0, 4.7); }, round_shade(15.9, 15.0, 4.7, dark, base, light), rim},
        {[](double x, double y) { return rotated_ellipse(x, y, 18.4, 4.6, 3.7, 1.6, -24); },
         [](double, double y) { return y < 4.4 ? LEAF_LIGHT : LEAF; }, LEAF_RIM},
        {[](double x, double y) {
             // The two stems meet at (14.6, 3.6), just below the leaf.
             return std::min(sd_segment(x, y, 9.2, 12.4, 14.6, 3.6, 0.7), sd_segment(x, y, 15.6, 10.6, 14.6, 3.6, 0.7));
         },
         flat(STEM), STEM_RIM},
    };
    Swatch s;
    // The swatch lists the colours the shading produces: the rim, three steps from dark to base,
    // two from base to light, and the shine colour that round_shade returns.
    s.add(rim).ramp(dark, base, 3).ramp(base, light, 2).add(mix(light, Rgb{255, 255, 255}, 0.6));
    s.add(LEAF).add(LEAF_LIGHT).add(LEAF_RIM).add(STEM).add(STEM_RIM);
    return render(24, 24, compose(parts), s);
}

Image strawberry() {
    const Rgb dark{150, 14, 40}, base{232, 44, 64}, light{255, 140, 140}, rim{66, 0, 20}, seed{255, 232, 120};
    auto body = [](double x, double y) {
        // t runs from 0 at y = 10 to 1 at y = 22, so the half-width rx narrows from 8.9 down to
        // about 3.6 and the body tapers to a point.
        double t = std::clamp((y - 10.0) / 12.0, 0.0, 1.0);
        double rx = 8.6 * (1.0 - 0.62 * t * t) + 0.3;
        return std::hypot((x - 12.0) / rx, (y - 13.2) / 8.8) * 7.0 - 7.0;
    };
    auto body_colour = [=](double x, double y) {
        // seeds on a staggered grid
        int row = static_cast<int>(std::floor((y - 8.0) / 3.0));
        // Odd rows shift by 1.6, half the 3.2 spacing, which staggers the seeds.
        double sx = (row % 2 == 0) ? 0.0 : 1.6;
        // The added 64 and 30 keep the fmod arguments positive across the 24-pixel canvas, so gx
        // lies in [-1.6, 1.6) and gy in [-1.5, 1.5).
        double gx = std::fmod(x - 12.0 + sx + 64.0, 3.2) - 1.6, gy = std::fmod(y - 8.0 + 30.0, 3.0) - 1.5;
        // Seeds are ellipses with half-axes 0.55 by 0.8 and appear only below y = 9.
        if (y > 9.0 && std::hypot(gx / 0.55, gy / 0.8) < 1.0) return seed;
        double l = sphere_light(x, y, 12.0, 12.5, 9.5);
        return l < 0.5 ? mix(dark, base, l / 0.5) : mix(base, light, (l - 0.5) / 0.5);
    };
    std::vector<Part> parts = {
        {[](double x, double y) {
             double d = sd_segment(x, y, 12, 2.2, 12.4, 6.0, 0.75);
             // Six leaves fan out from (12, 6.4), reaching 5.2 pixels sideways and 3 pixels
             // vertically; 90 + 60 is simply 150.
             for (double a : {-150.0, -120.0, -60.0, -30.0, 90.0 + 60.0, 30.0}) {
                 double r = PI * a / 180.0;
                 d = std::min(d, sd_segment(x, y, 12, 6.4, 12 + 5.2 * std::cos(r), 6.4 + 3.0 * std::sin(r), 1.0));
             }
             return d;
         },
         [](double, double y) { return y < 5.5 ? LEAF_LIGHT : LEAF; }, LEAF_RIM},
        {body, body_colour, rim},
    };
    Swatch s;
    s.add(rim).ramp(dark, base, 3).ramp(base, light, 2).add(seed);
    s.add(LEAF).add(LEAF_LIGHT).add(LEAF_RIM);
    return render(24, 24, compose(parts), s);
}

Image orange() {
    const Rgb dark{196, 86, 6}, base{255, 150, 22}, light{255, 214, 120}, rim{82, 32, 0};
    auto shade = round_shade(12.0, 13.6, 8.8, dark, base, light);
    std::vector<Part> parts = {
        {[](double x, double y) { return rotated_ellipse(x, y, 16.2, 4.2, 3.8, 1.7, -18); },
         [](double, double y) { return y < 4.0 ? LEAF_LIGHT : LEAF; }, LEAF_RIM},
        {[](double x, double y) { return sd_segment(x, y, 12.0, 3.4, 12.3, 5.8, 0.7); }, flat(STEM), STEM_RIM},
        {[](double x, double y) { return sd_circle(x, y, 12.0, 13.6, 8.8); },
         [=](double x, double y) {
             // a peel with a faint dimpled texture
             Rgb c = shade(x, y);
             int ix = static_cast<int>(std::floor(x)), iy = static_cast<int>(std::floor(y));
             // Darkens the pixels where 7 ix + 5 iy is a multiple of 11, for example (1, 3), which
             // gives 22.
             if ((ix * 7 + iy * 5) % 11 == 0) c = mix(c, dark, 0.35);
             return c;
         },
         rim},
    };
    Swatch s;
    s.add(rim).ramp(dark, base, 3).ramp(base, light, 2).add(mix(light, Rgb{255, 255, 255}, 0.6));
    s.add(LEAF).add(LEAF_LIGHT).add(LEAF_RIM).add(STEM).add(STEM_RIM);
    return render(24, 24, compose(parts), s);
}

Image grapes() {
    const Rgb dark{70, 20, 120}, base{134, 56, 196}, light{206, 150, 255}, rim{34, 6, 60};
    std::vector<Part> parts;
    // front to back: bottom rows first
    const double rows[4] = {19.4, 15.2, 11.0, 6.8};
    // Rows are listed from the bottom up, so the lower grapes are in front, and the one grape at
    // the bottom covers the rows above it.
    const int counts[4] = {1, 2, 3, 4};
    for (int r = 0; r < 4; ++r)
        for (int k = 0; k < counts[r]; ++k) {
            // Centres each row: for three grapes, k = 0, 1, 2 gives offsets -5, 0 and 5, that is x
            // = 7, 12 and 17.
            double cx = 12.0 + (k - (counts[r] - 1) / 2.0) * 5.0, cy = rows[r] + 0.5;
            parts.push_back({[cx, cy](double x, double y) { return sd_circle(x, y, cx, cy, 2.75); },
                             round_shade(cx, cy, 2.75, dark, base, light), rim});
        }
    // Stem and leaf are appended last, so they lie behind every grape.
    parts.push_back({[](double x, double y) { return sd_segment(x, y, 12.0, 1.4, 12.6, 4.0, 0.75); }, flat(STEM), STEM_RIM});
    parts.push_back({[](double x, double y) { return rotated_ellipse(x, y, 16.4, 2.6, 3.0, 1.4, -12); }, flat(LEAF), LEAF_RIM});
    Swatch s;
    s.add(rim).ramp(dark, base, 3).ramp(base, light, 2).add(mix(light, Rgb{255, 255, 255}, 0.6));
    s.add(LEAF).add(LEAF_RIM).add(STEM).add(STEM_RIM);
    return render(24, 24, compose(parts), s);
}

Image watermelon() {
    const Rgb rind_dark{28, 112, 40}, rind{64, 168, 64}, pale{214, 244, 176};
    const Rgb flesh_dark{196, 24, 54}, flesh{244, 66, 88}, flesh_light{255, 150, 160}, seed{34, 20, 24}, rim{20, 50, 20};
    const double cx = 12.0, cy = 7.2, r = 10.6;
    std::vector<Part> parts = {
        {[=](double x, double y) { return std::max(sd_circle(x, y, cx, cy, r), cy - y); },
         [=](double x, double y) {
             double d = std::hypot(x - cx, y - cy);
             // Bands measured inward from the edge: 0.8 pixels of dark rind, 0.8 of rind, then 0.9
             // of pale, then flesh.
             if (d > r - 1.6) return d > r - 0.8 ? rind_dark : rind;
             if (d > r - 2.5) return pale;
             // seeds in a loose arc
             const double seeds[5][2] = {{7.0, 10.6}, {10.2, 13.2}, {13.8, 13.2}, {17.0, 10.6}, {12.0, 9.6}};
             for (auto& s : seeds)
                 if (std::hypot((x - s[0]) / 0.75, (y - s[1]) / 1.15) < 1.0) return seed;
             double t = std::clamp((y - cy) / (r - 2.5), 0.0, 1.0);
             // The top fifth of the flesh is light; below it flesh mixes toward flesh_dark by up
             // to 70%, so t = 0.6 gives a mix of 0.35.
             return t < 0.2 ? flesh_light : mix(flesh, flesh_dark, (t - 0.2) / 0.8 * 0.7);
         },
         rim},
    };
    Swatch s;
    s.add(rim).add(rind_dark).add(rind).add(pale).add(seed).add(flesh_light).ramp(flesh, flesh_dark, 3);
    return render(24, 24, compose(parts), s);
}

Image pineapple() {
    const Rgb dark{170, 100, 14}, base{238, 178, 40}, light{255, 232, 130}, line{130, 70, 10}, rim{74, 36, 0};
    auto shade = round_shade(12.0, 15.2, 7.5, dark, base, light);
    std::vector<Part> parts = {
        {[](double x, double y) { return sd_ellipse(x, y, 12.0, 15.4, 6.4, 7.6); },
         [=](double x, double y) {
             // Two diagonal line families with a period of 3.4; a pixel within 0.55 of either is a
             // line, and the added 40 keeps both fmod arguments positive.
             double u = std::fmod(x + y + 40.0, 3.4), v = std::fmod(x - y + 40.0, 3.4);
             if (u < 0.55 || v < 0.55) return line;
             return shade(x, y);
         },
         rim},
        {[](double x, double y) {
             double d = 1e9;
             // The crown spreads as five leaves from (12, 8.6); the body is listed first, so it
             // covers the crown's base.
             const double tips[5][2] = {{12.0, 0.8}, {8.4, 2.4}, {15.6, 2.4}, {6.0, 5.2}, {18.0, 5.2}};
             for (auto& t : tips) d = std::min(d, sd_segment(x, y, 12.0, 8.6, t[0], t[1], 1.15));
             return d;
         },
         [](double x, double) { return std::fabs(x - 12.0) < 1.2 ? LEAF_LIGHT : LEAF; }, LEAF_RIM},
    };
    Swatch s;
    s.add(rim).add(line).ramp(dark, base, 3).ramp(base, light, 2).add(mix(light, Rgb{255, 255, 255}, 0.6));
    s.add(LEAF).add(LEAF_LIGHT).add(LEAF_RIM);
    return render(24, 24, compose(parts), s);
}

}  // namespace

// Any value outside 0 to 4, negatives included, gives the pineapple.
Image fruit(int which) {
    switch (which) {
        case 0: return cherries();
        case 1: return strawberry();
        case 2: return orange();
        case 3: return grapes();
        case 4: return watermelon();
        default: return pineapple();
    }
}

const char* fruit_name(int which) {
    static const char* const names[6] = {"cerezas", "fresa", "naranja", "uvas", "sandia", "pina"};
    // Out-of-range values map to 5, matching fruit's default.
    return names[which < 0 || which > 5 ? 5 : which];
}

}  // namespace content::sprites
