// Desktop icons drawn from the player's own sprite, so the menu shows what the
// game shows.
#include <algorithm>
#include <string>
#include <vector>

#include "content.h"
#include "game/content.h"
#include "palette.h"

namespace content {

namespace {

// The sprite enlarged by a whole factor (crisp pixels) and centred on a
// transparent square of `size` pixels.
Bytes icon_png(const Image& sprite, int size) {
    int factor = std::max(1, (size * 7 / 8) / std::max(sprite.w, sprite.h));
    int ox = (size - sprite.w * factor) / 2, oy = (size - sprite.h * factor) / 2;
    std::vector<uint8_t> rgba(static_cast<size_t>(size) * size * 4, 0);
    for (int y = 0; y < size; ++y)
        for (int x = 0; x < size; ++x) {
            int sx = (x - ox) / factor, sy = (y - oy) / factor;
            if (x < ox || y < oy || !sprite.inside(sx, sy)) continue;
            uint8_t index = sprite.get(sx, sy);
            if (index == TRANSPARENT) continue;
            Rgb c = palette().rgb8(index);
            uint8_t* px = &rgba[(static_cast<size_t>(y) * size + x) * 4];
            px[0] = c.r, px[1] = c.g, px[2] = c.b, px[3] = 255;
        }
    return png_bytes(size, size, rgba, 4);
}

}  // namespace

bool write_icons(const Content& c, const std::string& dir) {
    const Image& sprite = c.graph(GRAPH_LIFE_ICON).image;  // the player, mouth half open
    for (int size : ICON_SIZES)
        if (!write_file(dir + "/" + std::to_string(size) + "/org.kelbix.Kelbix.png", icon_png(sprite, size)))
            return false;
    return true;
}

}  // namespace content
