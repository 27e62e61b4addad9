// Shape rendering for the sprites: a shader gives the colour (or nothing, for
// transparent) at any point; the image is sampled 4 x 4 per pixel, a pixel is
// opaque when most of its samples are, and its colour is the average of its
// opaque samples matched to a short list of palette entries.
#pragma once

#include <cmath>
#include <functional>
#include <optional>
#include <vector>

#include "image.h"
#include "palette.h"

namespace content {

using Shader = std::function<std::optional<Rgb>(double x, double y)>;

// The palette entries a sprite may use: key colours and ramps between them.
class Swatch {
public:
    Swatch& add(Rgb c);
    // a, b and `steps` - 1 colours between them
    Swatch& ramp(Rgb a, Rgb b, int steps);
    const std::vector<int>& entries() const { return entries_; }

private:
    std::vector<int> entries_;
};

Image render(int w, int h, const Shader& shader, const Swatch& swatch);

// Signed distances (negative inside).
inline double sd_circle(double x, double y, double cx, double cy, double r) { return std::hypot(x - cx, y - cy) - r; }
inline double sd_ellipse(double x, double y, double cx, double cy, double rx, double ry) {
    double k = std::hypot((x - cx) / rx, (y - cy) / ry);
    return (k - 1.0) * std::min(rx, ry);
}
inline double sd_box(double x, double y, double x0, double y0, double x1, double y1) {
    double dx = std::max(x0 - x, x - x1), dy = std::max(y0 - y, y - y1);
    double ox = std::max(dx, 0.0), oy = std::max(dy, 0.0);
    return std::hypot(ox, oy) + std::min(std::max(dx, dy), 0.0);
}
// Distance to the segment (ax, ay)-(bx, by) minus half the stroke width.
inline double sd_segment(double x, double y, double ax, double ay, double bx, double by, double half_width) {
    double vx = bx - ax, vy = by - ay, wx = x - ax, wy = y - ay;
    double len2 = vx * vx + vy * vy;
    double t = len2 > 0 ? std::clamp((wx * vx + wy * vy) / len2, 0.0, 1.0) : 0.0;
    return std::hypot(wx - t * vx, wy - t * vy) - half_width;
}
// A circular arc around (cx, cy) of radius r, from angle a0 to a1 (radians,
// screen orientation: y down), drawn with a stroke.
double sd_arc(double x, double y, double cx, double cy, double r, double a0, double a1, double half_width);

// Light from the upper left on a sphere of radius r around (cx, cy): 0 dark .. 1 bright.
double sphere_light(double x, double y, double cx, double cy, double r);

}  // namespace content
