/*
 * Draws through the runtime without a display: start brings up the runtime at a colour depth,
 * new_sheet and draw fill memory bitmaps, and picture_of turns one into RGBA pixels. Calls must
 * come between start and stop, and each sheet has to be freed before stop.
 */
#include "canvas.h"

#include <allegro.h>

#include "runtime/vexo.h"

namespace canvas {

bool start(int depth) {
    if (!start_runtime_headless()) return false;
    set_colour_depth(depth);
    set_mode(8);
    // True only when the requested depth actually took effect.
    return get_colour_depth() == depth;
}

formats::Picture picture_of(BITMAP* bitmap, const formats::Palette& palette) {
    formats::Picture p;
    p.width = bitmap->w;
    p.height = bitmap->h;
    p.pixels.reserve(size_t(p.width) * p.height * 4);
    const int depth = bitmap_color_depth(bitmap);
    for (int y = 0; y < p.height; ++y)
        for (int x = 0; x < p.width; ++x) {
            int c = getpixel(bitmap, x, y);
            if (depth == 8) {
                // In 8-bit the low byte indexes the 6-bit palette, and expand6 widens it, so 63
                // becomes 255; every pixel gets alpha 255.
                for (int k = 0; k < 3; ++k) p.pixels.push_back(formats::expand6(palette[3 * (c & 0xFF) + k]));
            } else {
                p.pixels.push_back(static_cast<uint8_t>(getr_depth(depth, c)));
                p.pixels.push_back(static_cast<uint8_t>(getg_depth(depth, c)));
                p.pixels.push_back(static_cast<uint8_t>(getb_depth(depth, c)));
            }
            p.pixels.push_back(255);
        }
    return p;
}

BITMAP* new_sheet(int depth, int width, int height) {
    // Refuses empty sizes and anything above 2^26 pixels before allocating anything.
    if (width <= 0 || height <= 0 || int64_t(width) * height > (int64_t(1) << 26)) return nullptr;
    BITMAP* b = create_bitmap_ex(depth, width, height);
    // Index 0 everywhere, the transparent value.
    if (b) clear_to_color(b, 0);
    return b;
}

void free_sheet(BITMAP* bitmap) {
    if (bitmap) destroy_bitmap(bitmap);
}

int width_of(const BITMAP* bitmap) { return bitmap->w; }
int height_of(const BITMAP* bitmap) { return bitmap->h; }

void draw(BITMAP* sheet, BITMAP* graphic, int x, int y) { draw_sprite(sheet, graphic, x, y); }

void stop() {
    stop_runtime_headless();
}

}  // namespace canvas
