#include <cstring>

#include "bytes.h"
#include "formats.h"

namespace formats {

using namespace detail;

Bytes pal_bytes(const Palette& palette) {
    Bytes b = signature_block(PAL_SIGNATURE, 0);
    b.insert(b.end(), palette.begin(), palette.end());
    b.insert(b.end(), PAL_TAIL, 0);
    return b;
}

bool read_palette(const std::string& path, Palette& out, std::string& error) {
    Bytes data;
    if (!read_file(path, data, error)) return false;
    size_t at = 0;
    if (has_signature(data, PAL_SIGNATURE) || has_signature(data, FPG8_SIGNATURE) || has_signature(data, FNT_SIGNATURE))
        at = PAL_PALETTE_AT;
    else if (has_signature(data, MAP_SIGNATURE))
        at = MAP_PALETTE_AT;
    else if (has_signature(data, FPG16_SIGNATURE)) {
        error = "a 16-bit collection has no palette";
        return false;
    } else if (data.size() >= 8 && std::memcmp(data.data(), "\x89PNG\r\n\x1a\n", 8) == 0) {
        Picture pic;
        if (!read_png_bytes(data, pic, error)) return false;
        if (!pic.indexed) {
            error = "a true-colour PNG has no palette (save it with indexed colours)";
            return false;
        }
        out.fill(0);
        for (size_t i = 0; i < pic.palette.size() && i < 256; ++i)
            for (int k = 0; k < 3; ++k) out[3 * i + k] = pic.palette[i][k] >> 2;
        return true;
    } else {
        error = "has no palette (not a PAL, FPG, FNT, MAP or indexed PNG file)";
        return false;
    }
    if (data.size() < at + PALETTE_BYTES) {
        error = "cut short inside its palette";
        return false;
    }
    std::memcpy(out.data(), &data[at], PALETTE_BYTES);
    for (uint8_t v : out)
        if (v > 63) {
            error = "palette value above 63";
            return false;
        }
    return true;
}

}  // namespace formats
