// The one 256-colour palette shared by the graphics collection and the font.
//
// Index 0 is the transparent colour of every graphic; index 16 is the
// "erased" colour of the maze, which is also the corridor floor.
// Every other entry is handed out on request, in request order, so the same
// source always gives the same palette.
#pragma once

#include <array>
#include <cstdint>

#include "game/content.h"

namespace content {

// A colour with 8-bit components, as designed.
struct Rgb {
    uint8_t r = 0, g = 0, b = 0;
};

constexpr int TRANSPARENT = 0;
constexpr int ERASED = ERASED_INDEX;

// The corridor floor colour (index 16).
constexpr Rgb FLOOR_COLOUR{8, 8, 30};

class Palette {
public:
    Palette();

    // The index of a colour (compared at 6-bit precision), allocated on first
    // use. Never returns 0: opaque black gets an index of its own. Aborts the
    // generator when all 256 entries are taken.
    int index(Rgb c);

    // The 6-bit components of entry i.
    std::array<uint8_t, 3> rgb6(int i) const { return entries_[i]; }
    // The 8-bit colour entry i shows (6-bit value scaled to 0..255).
    Rgb rgb8(int i) const;
    int used() const { return used_; }

    // The 768-byte block of the file formats: 256 x (red, green, blue), 0..63.
    std::array<uint8_t, 768> block() const;

    // The entry among `candidates` nearest to an 8-bit colour.
    template <typename It>
    int nearest(Rgb c, It first, It last) const {
        int best = *first;
        long best_d = -1;
        for (It it = first; it != last; ++it) {
            Rgb e = rgb8(*it);
            long dr = e.r - c.r, dg = e.g - c.g, db = e.b - c.b;
            long d = 3 * dr * dr + 4 * dg * dg + 2 * db * db;
            if (best_d < 0 || d < best_d) best_d = d, best = *it;
        }
        return best;
    }

private:
    std::array<std::array<uint8_t, 3>, 256> entries_{};
    std::array<bool, 256> taken_{};
    int used_ = 0;
};

// The palette of this run of the generator.
Palette& palette();

// Short-hand for palette().index(...).
inline uint8_t pal(uint8_t r, uint8_t g, uint8_t b) { return static_cast<uint8_t>(palette().index({r, g, b})); }
inline uint8_t pal(Rgb c) { return static_cast<uint8_t>(palette().index(c)); }

// Linear mix of two colours, t in 0..1.
Rgb mix(Rgb a, Rgb b, double t);

}  // namespace content
