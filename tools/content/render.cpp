/*
 * Turns shaders into palette-indexed images: render() takes 4 x 4 samples per pixel, averages
 * those the shader colours and maps the average to the nearest entry of a Swatch, whose add() and
 * ramp() collect palette indices without duplicates. sd_arc and sphere_light are helpers for
 * shaders: a signed distance to a thick arc and a diffuse light level on a sphere.
 */
#include "render.h"

#include <algorithm>

namespace content {

namespace {
constexpr double PI_VALUE = 3.14159265358979323846;
}  // namespace

Swatch& Swatch::add(Rgb c) {
    int i = palette().index(c);
    if (std::find(entries_.begin(), entries_.end(), i) == entries_.end()) entries_.push_back(i);
    return *this;
}

Swatch& Swatch::ramp(Rgb a, Rgb b, int steps) {
    for (int i = 0; i <= steps; ++i) add(mix(a, b, static_cast<double>(i) / steps));
    return *this;
}

Image render(int w, int h, const Shader& shader, const Swatch& swatch) {
    constexpr int S = 4;
    Image img(w, h, 0);
    for (int y = 0; y < h; ++y)
        for (int x = 0; x < w; ++x) {
            int n = 0, r = 0, g = 0, b = 0;
            for (int j = 0; j < S; ++j)
                for (int i = 0; i < S; ++i) {
                    auto c = shader(x + (i + 0.5) / S, y + (j + 0.5) / S);
                    if (!c) continue;
                    ++n;
                    r += c->r, g += c->g, b += c->b;
                }
            // More than half the 16 samples must be covered: with exactly 8 the pixel stays at
            // index 0.
            if (n * 2 <= S * S) continue;
            Rgb avg{static_cast<uint8_t>((r + n / 2) / n), static_cast<uint8_t>((g + n / 2) / n),
                    static_cast<uint8_t>((b + n / 2) / n)};
            const auto& e = swatch.entries();
            img.set(x, y, static_cast<uint8_t>(palette().nearest(avg, e.begin(), e.end())));
        }
    return img;
}

double sd_arc(double x, double y, double cx, double cy, double r, double a0, double a1, double half_width) {
    double a = std::atan2(y - cy, x - cx);
    // inside the angular range: distance to the circle; else to the nearer end
    auto within = [&](double t) {
        // The loops below move t into a0..a0 + 2π before comparing with a1, so a range such as 3
        // to 4 holds atan2's -3, which becomes 3.28.
        double lo = a0, hi = a1;
        while (t < lo) t += 2 * PI_VALUE;
        while (t > lo + 2 * PI_VALUE) t -= 2 * PI_VALUE;
        return t <= hi;
    };
    if (within(a)) return std::fabs(std::hypot(x - cx, y - cy) - r) - half_width;
    double e0 = std::hypot(x - (cx + r * std::cos(a0)), y - (cy + r * std::sin(a0)));
    double e1 = std::hypot(x - (cx + r * std::cos(a1)), y - (cy + r * std::sin(a1)));
    return std::min(e0, e1) - half_width;
}

double sphere_light(double x, double y, double cx, double cy, double r) {
    double nx = (x - cx) / r, ny = (y - cy) / r;
    double q = 1.0 - nx * nx - ny * ny;
    double nz = q > 0 ? std::sqrt(q) : 0.0;
    const double lx = -0.45, ly = -0.6, lz = 0.66;
    double l = nx * lx + ny * ly + nz * lz;
    // Ambient 0.15 plus diffuse: at the centre nz is 1 and l is 0.66, giving about 0.71.
    return std::clamp(0.15 + 0.85 * l, 0.0, 1.0);
}

}  // namespace content
