// 8-bit palette-indexed images and the few drawing helpers the content needs.
#pragma once

#include <cstdint>
#include <functional>
#include <string>
#include <vector>

namespace content {

struct Image {
    int w = 0, h = 0;
    std::vector<uint8_t> px;

    Image() = default;
    Image(int width, int height, uint8_t fill = 0) : w(width), h(height), px(static_cast<size_t>(width) * height, fill) {}

    bool inside(int x, int y) const { return x >= 0 && y >= 0 && x < w && y < h; }
    uint8_t get(int x, int y) const { return inside(x, y) ? px[static_cast<size_t>(y) * w + x] : 0; }
    void set(int x, int y, uint8_t c) {
        if (inside(x, y)) px[static_cast<size_t>(y) * w + x] = c;
    }
    void fill_rect(int x, int y, int width, int height, uint8_t c);
    // Copies src with its top-left corner at (x, y); index 0 is skipped when masked.
    void blit(const Image& src, int x, int y, bool masked = true);
    // Sets every pixel whose centre (x + 0.5, y + 0.5) satisfies the test.
    void fill_where(const std::function<bool(double, double)>& inside_shape, uint8_t c);
    // Sets every pixel whose centre satisfies the test to the colour the
    // function gives (0 leaves the pixel as it is).
    void paint(const std::function<int(double, double)>& colour_at);
};

Image mirror_horizontal(const Image& src);
Image mirror_vertical(const Image& src);
// Turned a quarter clockwise (right-facing art becomes down-facing).
Image rotate_clockwise(const Image& src);
// Turned a quarter counter-clockwise.
Image rotate_counter_clockwise(const Image& src);
// Draws a one-pixel outline of colour c around every opaque pixel, into the
// transparent pixels next to it (4-neighbourhood, or 8 with diagonals).
void outline(Image& img, uint8_t c, bool diagonals);
// Grows the canvas by `border` pixels on every side.
Image pad(const Image& src, int border);

// A graphic of the collection: code, name (kept in the record's free bytes),
// pixels and control points.
struct Graphic {
    int code = 0;
    std::string name;
    Image image;
    std::vector<std::pair<uint16_t, uint16_t>> points;
};

}  // namespace content
