/*
 * Palette-indexed drawing in which every write goes through set, which drops coordinates off the
 * canvas, and every read through get, which gives 0 there. Index 0 acts as the empty pixel: masked
 * blits skip it, and outline draws only into it. The transforms build new images and leave their
 * source unchanged.
 */
#include "image.h"

namespace content {

// Clipping comes from set, so a partly or wholly off-canvas rectangle is allowed; a width or
// height of zero or less draws nothing.
void Image::fill_rect(int x, int y, int width, int height, uint8_t c) {
    for (int j = y; j < y + height; ++j)
        for (int i = x; i < x + width; ++i) set(i, j, c);
}

void Image::blit(const Image& src, int x, int y, bool masked) {
    for (int j = 0; j < src.h; ++j)
        for (int i = 0; i < src.w; ++i) {
            uint8_t c = src.get(i, j);
            if (masked && c == 0) continue;
            set(x + i, y + j, c);
        }
}

void Image::fill_where(const std::function<bool(double, double)>& inside_shape, uint8_t c) {
    for (int j = 0; j < h; ++j)
        for (int i = 0; i < w; ++i)
            if (inside_shape(i + 0.5, j + 0.5)) set(i, j, c);
}

void Image::paint(const std::function<int(double, double)>& colour_at) {
    for (int j = 0; j < h; ++j)
        for (int i = 0; i < w; ++i) {
            int c = colour_at(i + 0.5, j + 0.5);
            // Values of zero or less leave the pixel unchanged.
            if (c > 0) set(i, j, static_cast<uint8_t>(c));
        }
}

Image mirror_horizontal(const Image& src) {
    Image out(src.w, src.h);
    for (int j = 0; j < src.h; ++j)
        for (int i = 0; i < src.w; ++i) out.set(src.w - 1 - i, j, src.get(i, j));
    return out;
}

Image mirror_vertical(const Image& src) {
    Image out(src.w, src.h);
    for (int j = 0; j < src.h; ++j)
        for (int i = 0; i < src.w; ++i) out.set(i, src.h - 1 - j, src.get(i, j));
    return out;
}

Image rotate_clockwise(const Image& src) {
    // Width and height swap; pixel (i, j) goes to (h - 1 - j, i), so in a 3 x 2 source the
    // top-left corner ends at the top-right of the 2 x 3 result.
    Image out(src.h, src.w);
    for (int j = 0; j < src.h; ++j)
        for (int i = 0; i < src.w; ++i) out.set(src.h - 1 - j, i, src.get(i, j));
    return out;
}

Image rotate_counter_clockwise(const Image& src) {
    Image out(src.h, src.w);
    for (int j = 0; j < src.h; ++j)
        for (int i = 0; i < src.w; ++i) out.set(j, src.w - 1 - i, src.get(i, j));
    return out;
}

void outline(Image& img, uint8_t c, bool diagonals) {
    // Neighbours are read from this copy, so outline pixels set in this pass never spread further.
    Image src = img;
    for (int j = 0; j < img.h; ++j)
        for (int i = 0; i < img.w; ++i) {
            if (src.get(i, j) != 0) continue;
            bool near = false;
            for (int dj = -1; dj <= 1 && !near; ++dj)
                for (int di = -1; di <= 1 && !near; ++di) {
                    if (di == 0 && dj == 0) continue;
                    if (!diagonals && di != 0 && dj != 0) continue;
                    // Pixels already of colour c do not count, so a second call with the same
                    // colour does not thicken the outline; get's 0 off the canvas treats the
                    // border as empty.
                    if (src.get(i + di, j + dj) != 0 && src.get(i + di, j + dj) != c) near = true;
                }
            if (near) img.set(i, j, c);
        }
}

Image pad(const Image& src, int border) {
    Image out(src.w + 2 * border, src.h + 2 * border);
    // Unmasked, so index 0 pixels are copied too; the new border stays 0.
    out.blit(src, border, border, false);
    return out;
}

}  // namespace content
