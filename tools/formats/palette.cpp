/*
 * Loads a 6-bit palette from any file that carries one: palette_holder picks the format, an
 * indexed PNG supplies its colours directly, and the other holders are read as a palette block and
 * checked to be six-bit.
 */
#include <cstring>

#include "formats.h"

namespace formats {

bool read_palette(const std::string& path, Palette& out, std::string& error) {
    Bytes data;
    if (!read_file(path, data, error)) return false;
    PaletteHolder holder = palette_holder(data.data(), data.size());
    if (holder == PaletteHolder::FPG16) {
        error = "a 16-bit collection has no palette";
        return false;
    }
    if (holder == PaletteHolder::NONE) {
        if (data.size() < 8 || std::memcmp(data.data(), "\x89PNG\r\n\x1a\n", 8) != 0) {
            error = "has no palette (not a PAL, FPG, FNT, MAP or indexed PNG file)";
            return false;
        }
        Picture pic;
        if (!read_png_bytes(data, pic, error)) return false;
        if (!pic.indexed) {
            error = "a true-colour PNG has no palette (save it with indexed colours)";
            return false;
        }
        out.fill(0);
        // PNG colours are 8-bit, so each is shifted down to 6 bits (255 becomes 63); entries past
        // the PNG's palette stay black.
        for (size_t i = 0; i < pic.palette.size() && i < 256; ++i)
            for (int k = 0; k < 3; ++k) out[3 * i + k] = pic.palette[i][k] >> 2;
        return true;
    }
    Source source(data);
    if (!read_palette_block(source, holder, out)) {
        error = "cut short inside its palette";
        return false;
    }
    if (!is_six_bit(out)) {
        error = "palette value above 63";
        return false;
    }
    return true;
}

}  // namespace formats
