/*
 * Computes the size of a text line with the runtime's rule, without drawing it.
 */
#include <algorithm>

#include "formats.h"

namespace formats {

void fnt_measure(const Fnt& fnt, const std::string& latin1, int& w, int& h) {
    w = h = 0;
    uint32_t widest = 0;
    for (const FntChar& ch : fnt.chars) widest = std::max(widest, ch.width);
    for (unsigned char c : latin1) {
        const FntChar& ch = fnt.chars[c];
        if (ch.has_glyph()) {
            w += static_cast<int>(ch.width);
            h = std::max(h, ch.y_offset + static_cast<int>(ch.height));
        }
        // Each space adds half the widest of all 256 entries, so a widest entry of 13 adds 6, on
        // top of the space's own glyph if it has one.
        if (c == ' ') w += static_cast<int>(widest >> 1);
    }
}

}  // namespace formats
