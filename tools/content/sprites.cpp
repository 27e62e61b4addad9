/*
 * Draws the player, ghost, eye and points sprites. Each sprite except the points is a Shader
 * lambda built from signed distances: it returns nothing well outside the shape, an outline colour
 * in a thin band just outside the edge, and a shaded colour inside. render samples that shader
 * over a SIZE x SIZE frame centred on (12, 12) and matches colours to the Swatch built next to it,
 * so each swatch lists the colours its shader can produce. The points sprite is instead painted
 * pixel by pixel from the DIGITS bitmaps and then outlined.
 */
#include "sprites.h"

#include <algorithm>
#include <array>
#include <cmath>

#include "game/content.h"
#include "render.h"

namespace content::sprites {

namespace {

constexpr double PI = 3.14159265358979323846;
// Width and height of every shaded sprite; shader coordinates run over 0..24, so 12 is the centre
// used throughout.
constexpr int SIZE = 24;

// Signed distance to a wedge with its apex at the origin, opening along +x
// with the given half-angle (radians); negative inside.
double sd_wedge(double qx, double qy, double half_angle) {
    // atan2 gives -pi..pi with 0 along +x, so the wedge is the set where |ang| is under the
    // half-angle.
    double ang = std::atan2(qy, qx);
    bool inside = std::fabs(ang) < half_angle;
    // Distance to one bounding ray; t is clamped at 0 so points behind the apex measure to the
    // apex. For half_angle 30 degrees and point (1, 0): t = 0.866, residual (0.25, -0.433),
    // distance 0.5, so sd_wedge returns -0.5.
    auto ray = [&](double theta) {
        double dx = std::cos(theta), dy = std::sin(theta);
        double t = std::max(0.0, qx * dx + qy * dy);
        return std::hypot(qx - t * dx, qy - t * dy);
    };
    double d = std::min(ray(half_angle), ray(-half_angle));
    return inside ? -d : d;
}

// --- the player, "zumi": a round golden fellow with one eye -------------------

constexpr Rgb ZUMI_OUTLINE{112, 52, 0};
constexpr Rgb ZUMI_DARK{226, 128, 12};
constexpr Rgb ZUMI_MID{255, 198, 34};
constexpr Rgb ZUMI_LIGHT{255, 236, 112};
constexpr Rgb ZUMI_SHINE{255, 252, 214};
constexpr Rgb EYE_DARK{44, 22, 44};
constexpr Rgb WHITE{255, 255, 255};

// Outline, the shading ramps that zumi_shade mixes along, and the eye colours, so that every
// colour the shader returns has entries near it.
Swatch zumi_swatch() {
    Swatch s;
    s.add(ZUMI_OUTLINE).ramp(ZUMI_DARK, ZUMI_MID, 3).ramp(ZUMI_MID, ZUMI_LIGHT, 2).add(ZUMI_SHINE);
    s.add(EYE_DARK).add(WHITE);
    return s;
}

// Maps light 0..1 onto three bands. For example, l = 0.65 gives (0.65 - 0.45) / 0.4 = 0.5, halfway
// from MID to LIGHT; l of 0.97 or more gives SHINE.
Rgb zumi_shade(double l) {
    if (l < 0.45) return mix(ZUMI_DARK, ZUMI_MID, l / 0.45);
    if (l < 0.85) return mix(ZUMI_MID, ZUMI_LIGHT, (l - 0.45) / 0.4);
    return mix(ZUMI_LIGHT, ZUMI_SHINE, std::min(1.0, (l - 0.85) / 0.12));
}

// A pose of zumi: an elliptic body (radii rx, ry) standing on y = 12 + 10.4,
// a mouth of the given half-angle (degrees) opening toward `facing` (0 right,
// 90 down), and an eye above the mouth: 0 none, 1 open, 2 a cross.
struct Pose {
    // With the defaults the body is a circle of radius 10.4 centred on (12, 12); the death frames
    // change rx and ry.
    double rx = 10.4, ry = 10.4;
    double mouth = 30.0, facing = 0.0;
    int eye = 1;
};

// The Pose is captured by value, so the shader does not depend on the caller's Pose.
Shader zumi_shader(Pose p) {
    return [=](double x, double y) -> std::optional<Rgb> {
        // cy = 22.4 - ry keeps the bottom of the body on one line, so a smaller ry sinks the
        // centre rather than lifting the feet.
        const double cx = 12.0, cy = 12.0 + 10.4 - p.ry;
        double qx = x - cx, qy = y - cy;
        // local frame: the mouth opens along +u
        double f = p.facing * PI / 180.0;
        // Rotates by -facing, so u points along the mouth and v across it.
        double u = qx * std::cos(f) + qy * std::sin(f), v = -qx * std::sin(f) + qy * std::cos(f);
        double body = sd_ellipse(x, y, cx, cy, p.rx, p.ry);
        // Subtracting the wedge carves the mouth. Its apex sits 1.6 behind the centre, so the
        // mouth cuts past the middle. A mouth of 0 skips the wedge.
        double sd = p.mouth > 0 ? std::max(body, -sd_wedge(u + 1.6, v, p.mouth * PI / 180.0)) : body;
        // The band 0..1.15 outside the edge is the outline. This test comes before the eye, so the
        // eye is only drawn inside the body.
        if (sd >= 1.15) return std::nullopt;
        if (sd >= 0) return ZUMI_OUTLINE;
        if (p.eye) {
            // The eye offset is in the mouth frame and rotated back. With facing 0 the eye is at
            // (cx + 0.9, cy - 5.6); with facing 90 it is at (cx + 5.6, cy + 0.9).
            double eu = 0.9, ev = -5.6 * p.ry / 10.4;
            double ex = cx + eu * std::cos(f) - ev * std::sin(f), ey = cy + eu * std::sin(f) + ev * std::cos(f);
            if (p.eye == 1) {
                if (sd_ellipse(x, y, ex, ey, 1.55, 2.05) < 0) {
                    if (std::hypot(x - (ex - 0.45), y - (ey - 0.8)) < 0.65) return WHITE;
                    return EYE_DARK;
                }
            } else if (std::min(sd_segment(x, y, ex - 1.5, ey - 1.5, ex + 1.5, ey + 1.5, 0.55),
                                sd_segment(x, y, ex - 1.5, ey + 1.5, ex + 1.5, ey - 1.5, 0.55)) < 0) {
                return EYE_DARK;
            }
        }
        // Rescales the point onto a circle of radius 10.4, so a squashed body is lit like the
        // round one. With ry = 2.9, a point 2.9 below the centre is lit as if it were 10.4 below.
        double l = sphere_light(cx + (x - cx) * 10.4 / p.rx, cy + (y - cy) * 10.4 / p.ry, cx, cy, 10.4);
        return zumi_shade(l);
    };
}

// --- ghosts ------------------------------------------------------------------

struct GhostColours {
    Rgb outline, dark, base, light;
};

// Indexed by the `which` of ghost(), 0..3.
constexpr std::array<GhostColours, 4> GHOSTS = {{
    {{78, 8, 26}, {160, 22, 44}, {234, 50, 62}, {255, 136, 136}},     // Rojo
    {{44, 10, 86}, {104, 44, 188}, {170, 96, 255}, {218, 176, 255}},  // Violeta
    {{12, 62, 20}, {38, 144, 44}, {98, 222, 82}, {186, 255, 156}},    // Lima
    {{86, 38, 0}, {192, 92, 10}, {255, 152, 40}, {255, 214, 128}},    // Naranja
}};
constexpr GhostColours FRIGHT{{12, 12, 74}, {32, 38, 156}, {58, 76, 232}, {128, 146, 255}};
constexpr GhostColours FRIGHT_LATE{{92, 92, 124}, {178, 178, 212}, {236, 236, 250}, {255, 255, 255}};
constexpr Rgb FRIGHT_FACE{255, 198, 160};
constexpr Rgb FRIGHT_LATE_FACE{232, 40, 60};
constexpr Rgb EYE_WHITE{250, 250, 255};
constexpr Rgb EYE_RIM{24, 24, 70};
constexpr Rgb PUPIL{30, 42, 156};

// The ghost's outline as a signed distance: a dome over straight sides and a
// skirt with four points.
double ghost_body(double x, double y) {
    // Above y = 11 the body is a circle of radius 9.6 around (12, 11). Below that it has straight
    // sides at x = 2.4 and 21.6 and a cosine hem.
    if (y <= 11.0) return std::hypot(x - 12.0, y - 11.0) - 9.6;
    // The period is 6.4, giving three periods over the width of 19.2. The hem reaches down to y =
    // 22 at x = 2.4, 8.8, 15.2 and 21.6, which are the four points, and rises to 18.8 between
    // them.
    double bottom = 20.4 + 1.6 * std::cos(2 * PI * (x - 2.4) / (19.2 / 3.0));
    double side = std::fabs(x - 12.0) - 9.6;
    return std::max(side, y - bottom);
}

std::optional<Rgb> ghost_eyes(double x, double y, int dir, bool rim) {
    // the eyes look the way of one step in the direction code
    double dx = DIR_STEP_X[dir] / 2, dy = DIR_STEP_Y[dir] / 2;
    // The two eyes sit at x 8.2 and 15.8. The whites shift 1.3 times the half step, and the pupils
    // shift a further 1.45 / 1.75, so the pupils move more than the whites.
    for (double ex0 : {8.2, 15.8}) {
        double ex = ex0 + 1.3 * dx, ey = 10.2 + 1.3 * dy;
        double d = sd_ellipse(x, y, ex, ey, 2.75, 3.35);
        // The rim is only requested by eyes(), where no body outline surrounds the eyes. It is
        // tested before the same eye's interior.
        if (rim && d >= 0 && d < 0.9) return EYE_RIM;
        if (d < 0) {
            if (std::hypot(x - (ex + 1.45 * dx), y - (ey + 1.75 * dy)) < 1.6) return PUPIL;
            return EYE_WHITE;
        }
    }
    return std::nullopt;
}

Rgb ghost_shade(const GhostColours& c, double x, double y) {
    // Lighting is evaluated with y capped at 12, so below that row the shading stops changing with
    // height.
    double l = sphere_light(x, std::min(y, 12.0), 12.0, 11.0, 10.5);
    Rgb top = l < 0.5 ? mix(c.dark, c.base, l / 0.5) : mix(c.base, c.light, (l - 0.5) / 0.5 * 0.8);
    // From y = 13 down to 22 the colour is mixed toward dark, up to 55%. For example, y = 17.5
    // gives low = 0.5 and mixes in 27.5% dark.
    double low = std::clamp((y - 13.0) / 9.0, 0.0, 1.0);
    return mix(top, c.dark, low * 0.55);
}

// Outline and body ramps only; callers add their eye or face colours.
Swatch ghost_swatch(const GhostColours& c) {
    Swatch s;
    s.add(c.outline).ramp(c.dark, c.base, 3).ramp(c.base, c.light, 2);
    return s;
}

// --- the small digits of the points -----------------------------------------

const char* const DIGITS[10][7] = {
    {".XX.", "X..X", "X..X", "X..X", "X..X", "X..X", ".XX."},  // 0
    {".X..", "XX..", ".X..", ".X..", ".X..", ".X..", "XXX."},  // 1
    {".XX.", "X..X", "...X", "..X.", ".X..", "X...", "XXXX"},  // 2
    {"XXX.", "...X", "...X", ".XX.", "...X", "...X", "XXX."},  // 3
    {"..X.", ".XX.", "X.X.", "X.X.", "XXXX", "..X.", "..X."},  // 4
    {"XXXX", "X...", "XXX.", "...X", "...X", "X..X", ".XX."},  // 5
    {".XX.", "X...", "X...", "XXX.", "X..X", "X..X", ".XX."},  // 6
    {"XXXX", "...X", "..X.", "..X.", ".X..", ".X..", ".X.."},  // 7
    {".XX.", "X..X", "X..X", ".XX.", "X..X", "X..X", ".XX."},  // 8
    {".XX.", "X..X", "X..X", ".XXX", "...X", "...X", ".XX."},  // 9
};

}  // namespace

// Half-angles in degrees for mouth indices 0..2. Even the closed frame keeps a 4-degree slit.
const double MOUTH_ANGLES[3] = {4.0, 30.0, 52.0};

Image player_side(int mouth) {
    Pose p;
    // `mouth` indexes the array unchecked, so it must be 0..2.
    p.mouth = MOUTH_ANGLES[mouth];
    return render(SIZE, SIZE, zumi_shader(p), zumi_swatch());
}

// Drawn rather than turned, so the light still comes from the upper left.
Image player_vertical(int mouth) {
    Pose p;
    p.mouth = MOUTH_ANGLES[mouth];
    // Only the shape turns; sphere_light still works in screen coordinates.
    p.facing = 90.0;
    return render(SIZE, SIZE, zumi_shader(p), zumi_swatch());
}

// Frames 0..5 flatten the body while widening it. Frame 0 gasps with an open eye, 1..3 have a
// cross eye, and 4..5 have no eye. Any frame from 6 on draws the burst.
Image player_death(int frame) {
    Swatch s = zumi_swatch();
    if (frame < 6) {
        // caught: a gasp, then zumi melts into a puddle
        static const double rx[6] = {10.4, 10.8, 11.2, 11.5, 11.7, 11.6};
        static const double ry[6] = {10.4, 9.0, 7.6, 6.0, 4.4, 2.9};
        Pose p;
        p.rx = rx[frame];
        p.ry = ry[frame];
        p.mouth = frame == 0 ? 22.0 : 0.0;
        p.eye = frame == 0 ? 1 : frame < 4 ? 2 : 0;
        return render(SIZE, SIZE, zumi_shader(p), s);
    }
    // then it goes up in a little burst of light
    double r0 = frame == 6 ? 3.5 : 6.5, r1 = frame == 6 ? 9.0 : 11.0, w = frame == 6 ? 1.1 : 0.8;
    Shader burst = [=](double x, double y) -> std::optional<Rgb> {
        double best = 1e9;
        for (int k = 0; k < 8; ++k) {
            // Eight rays 45 degrees apart, offset 22.5 degrees from the axes.
            double a = k * PI / 4.0 + PI / 8.0;
            double ax = 12 + r0 * std::cos(a), ay = 12 + r0 * std::sin(a);
            double bx = 12 + r1 * std::cos(a), by = 12 + r1 * std::sin(a);
            best = std::min(best, sd_segment(x, y, ax, ay, bx, by, w));
        }
        if (best < 0) return frame == 6 ? ZUMI_LIGHT : ZUMI_MID;
        if (best < 1.0) return ZUMI_OUTLINE;
        return std::nullopt;
    };
    return render(SIZE, SIZE, burst, s);
}

Image ghost(int which, int direction) {
    const GhostColours& c = GHOSTS[which];
    Swatch s = ghost_swatch(c);
    s.add(EYE_WHITE).add(PUPIL);
    // `c` refers to an entry of the namespace-scope GHOSTS, which lives for the whole program, so
    // the returned shader can hold it by reference.
    Shader sh = [&c, direction](double x, double y) -> std::optional<Rgb> {
        double d = ghost_body(x, y);
        if (d >= 1.15) return std::nullopt;
        if (d >= 0) return c.outline;
        if (auto e = ghost_eyes(x, y, direction, false)) return e;
        return ghost_shade(c, x, y);
    };
    return render(SIZE, SIZE, sh, s);
}

Image frightened_ghost(bool late) {
    const GhostColours& c = late ? FRIGHT_LATE : FRIGHT;
    Rgb face = late ? FRIGHT_LATE_FACE : FRIGHT_FACE;
    Swatch s = ghost_swatch(c);
    s.add(face);
    Shader sh = [&c, face](double x, double y) -> std::optional<Rgb> {
        double d = ghost_body(x, y);
        if (d >= 1.15) return std::nullopt;
        if (d >= 0) return c.outline;
        // two round eyes and a wobbly mouth
        if (std::hypot(x - 8.8, y - 9.8) < 1.5 || std::hypot(x - 15.2, y - 9.8) < 1.5) return face;
        double m = 1e9;
        // Six segments 2.2 wide running from x = 5.5 to 18.7, alternating between y = 16.6 and
        // 14.6, form a zigzag.
        for (int k = 0; k < 6; ++k) {
            double ax = 5.5 + 2.2 * k, bx = ax + 2.2;
            double ay = (k % 2) ? 14.6 : 16.6, by = (k % 2) ? 16.6 : 14.6;
            m = std::min(m, sd_segment(x, y, ax, ay, bx, by, 0.62));
        }
        if (m < 0) return face;
        return ghost_shade(c, x, y);
    };
    return render(SIZE, SIZE, sh, s);
}

Image eyes(int direction) {
    Swatch s;
    s.add(EYE_WHITE).add(PUPIL).add(EYE_RIM);
    // With the rim on, the floating eyes get an outline of their own.
    Shader sh = [direction](double x, double y) { return ghost_eyes(x, y, direction, true); };
    return render(SIZE, SIZE, sh, s);
}

Image points(const std::string& digits, bool fruit) {
    const Rgb top = fruit ? Rgb{255, 214, 240} : Rgb{210, 250, 255};
    const Rgb bottom = fruit ? Rgb{255, 110, 190} : Rgb{70, 200, 255};
    const Rgb rim = fruit ? Rgb{80, 10, 50} : Rgb{8, 30, 80};
    int n = static_cast<int>(digits.size());
    // Each digit is 4 columns plus a 1-column gap, with a 1-pixel border on every side. For "200":
    // 3 * 5 - 1 + 2 = 16 wide, 9 high.
    Image img(n * 5 - 1 + 2, 7 + 2, 0);
    for (int k = 0; k < n; ++k) {
        // Each character must be '0'..'9'; anything else indexes outside DIGITS.
        int d = digits[k] - '0';
        for (int j = 0; j < 7; ++j)
            for (int i = 0; i < 4; ++i)
                if (DIGITS[d][j][i] == 'X') img.set(1 + 5 * k + i, 1 + j, pal(mix(top, bottom, j / 6.0)));
    }
    outline(img, pal(rim), true);
    return img;
}

}  // namespace content::sprites
