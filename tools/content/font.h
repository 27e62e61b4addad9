// The game's font (fnt/kelbix.fnt): an arcade face designed on a 5 x 7 grid
// with descenders, drawn at twice that size with a golden gradient and a dark
// rim, monospaced at 14 pixels. Covers printable ASCII, the Spanish letters of
// Latin-1 and the inverted marks; the space has no glyph, so its advance is
// half the widest glyph (7 pixels).
#pragma once

#include <array>
#include <string>

#include "image.h"
#include "writers.h"

namespace content::font {

std::array<Glyph, 256> glyphs();

// Measures and draws text the way the runtime does.
void measure(const std::array<Glyph, 256>& g, const std::string& text, int& w, int& h);
void draw(Image& target, const std::array<Glyph, 256>& g, int x, int y, const std::string& text);

}  // namespace content::font
