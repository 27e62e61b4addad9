/*
 * Hands out palette indices for colours on request and keeps each entry as 6-bit components.
 * index() first reuses any taken entry with the same 6-bit value, and otherwise claims the lowest
 * free slot, so the order of requests fixes the palette. One static Palette from palette() serves
 * the whole run.
 */
#include "palette.h"

#include <cmath>
#include <cstdio>
#include <cstdlib>

namespace content {

namespace {
// Scales 0..255 to 0..63 with rounding: 128 gives (8064 + 127) / 255 = 32, and rgb8 turns 32 back
// into (8160 + 31) / 63 = 130.
uint8_t to6(uint8_t v) { return static_cast<uint8_t>((v * 63 + 127) / 255); }
}  // namespace

Palette::Palette() {
    taken_[TRANSPARENT] = true;  // (0, 0, 0), never handed out by index()
    entries_[ERASED] = {to6(FLOOR_COLOUR.r), to6(FLOOR_COLOUR.g), to6(FLOOR_COLOUR.b)};
    taken_[ERASED] = true;
    used_ = 2;
}

int Palette::index(Rgb c) {
    std::array<uint8_t, 3> v{to6(c.r), to6(c.g), to6(c.b)};
    for (int i = 1; i < 256; ++i)
        if (taken_[i] && entries_[i] == v) return i;
    for (int i = 1; i < 256; ++i) {
        if (taken_[i]) continue;
        taken_[i] = true;
        entries_[i] = v;
        ++used_;
        return i;
    }
    std::fputs("kelbix_content: the palette is full\n", stderr);
    std::exit(2);
}

Rgb Palette::rgb8(int i) const {
    auto e = entries_[i & 255];
    auto up = [](uint8_t v) { return static_cast<uint8_t>((v * 255 + 31) / 63); };
    return {up(e[0]), up(e[1]), up(e[2])};
}

std::array<uint8_t, 768> Palette::block() const {
    std::array<uint8_t, 768> out{};
    for (int i = 0; i < 256; ++i)
        for (int k = 0; k < 3; ++k) out[i * 3 + k] = entries_[i][k];
    return out;
}

Palette& palette() {
    static Palette p;
    return p;
}

Rgb mix(Rgb a, Rgb b, double t) {
    auto m = [t](uint8_t x, uint8_t y) {
        double v = x + (y - x) * t;
        return static_cast<uint8_t>(std::lround(v < 0 ? 0 : v > 255 ? 255 : v));
    };
    return {m(a.r, b.r), m(a.g, b.g), m(a.b, b.b)};
}

}  // namespace content
