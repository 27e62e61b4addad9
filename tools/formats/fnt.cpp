#include <algorithm>
#include <cstring>

#include "bytes.h"
#include "formats.h"

namespace formats {

using namespace detail;

namespace {
constexpr size_t TABLE = FNT_TABLE_AT;
static_assert(FNT_HEADER == FNT_HEADER_SIZE);
}

Bytes fnt_bytes(const Fnt& fnt) {
    Bytes b = signature_block(FNT_SIGNATURE, fnt.version);
    b.insert(b.end(), fnt.palette.begin(), fnt.palette.end());
    b.resize(FNT_HEADER, 0);
    for (int c = 0; c < 256; ++c) {
        const FntChar& ch = fnt.chars[c];
        size_t entry = TABLE + FNT_ENTRY_SIZE * static_cast<size_t>(c);
        put32_at(b, entry + 0, ch.width);
        put32_at(b, entry + 4, ch.height);
        put32_at(b, entry + 8, static_cast<uint32_t>(ch.y_offset));
        put32_at(b, entry + 12, ch.has_glyph() ? static_cast<uint32_t>(b.size()) : 0);
        b.insert(b.end(), ch.pixels.begin(), ch.pixels.end());
    }
    return b;
}

bool parse_fnt(const Bytes& data, Fnt& out, std::string& error) {
    out = Fnt{};
    if (!has_signature(data, FNT_SIGNATURE)) {
        error = "not a font (no fnt signature)";
        return false;
    }
    if (data.size() < FNT_HEADER) {
        error = "cut short inside its " + std::to_string(FNT_HEADER) + "-byte header";
        return false;
    }
    out.version = data[7];
    std::memcpy(out.palette.data(), &data[FNT_PALETTE_AT], PALETTE_BYTES);
    if (std::any_of(out.palette.begin(), out.palette.end(), [](uint8_t v) { return v > 63; })) {
        error = "palette value above 63";
        return false;
    }
    for (int c = 0; c < 256; ++c) {
        size_t entry = TABLE + FNT_ENTRY_SIZE * static_cast<size_t>(c);
        FntChar& ch = out.chars[c];
        ch.width = get32(data, entry);
        ch.height = get32(data, entry + 4);
        ch.y_offset = static_cast<int32_t>(get32(data, entry + 8));
        uint32_t offset = get32(data, entry + 12);
        // The runtime skips characters with no data offset or no area.
        if (offset == 0 || ch.width == 0 || ch.height == 0) continue;
        uint64_t size = uint64_t(ch.width) * ch.height;
        if (offset > data.size() || size > data.size() - offset) {
            error = "the glyph of character " + std::to_string(c) + " runs past the end of the file";
            return false;
        }
        ch.pixels.assign(data.begin() + offset, data.begin() + static_cast<long>(offset + size));
    }
    return true;
}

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
        if (c == ' ') w += static_cast<int>(widest >> 1);
    }
}

}  // namespace formats
