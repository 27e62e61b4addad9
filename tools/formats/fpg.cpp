/*
 * Converts graphics collections between their byte form and the Fpg structure. parse_fpg checks
 * the signature to pick 8-bit or 16-bit depth, reads the palette block for 8-bit files, then reads
 * graphic records until the data ends; fpg_bytes writes the same layout back. Each record is a
 * 32-bit code, a fixed description field, width, height, a control-point count, 16-bit point
 * pairs, then width times height pixels of one byte (8-bit) or two (16-bit). Bytes no picture can
 * hold, such as the palette tail and description bytes after the text, are carried along so a
 * parsed collection writes back the same.
 */
#include <algorithm>
#include <cstring>

#include "bytes.h"
#include "formats.h"

namespace formats {

using namespace detail;

namespace {
constexpr size_t PALETTE_BLOCK = FPG_PALETTE_BLOCK, RECORD_HEADER = FPG_RECORD_HEADER;
// The palette block is the palette followed by 576 more bytes; parse_fpg copies those into
// palette_tail and fpg_bytes writes them back after the palette.
static_assert(FPG_DESCRIPTION == FPG_DESCRIPTION_SIZE && PALETTE_BLOCK == PALETTE_BYTES + 576);
}

Bytes fpg_bytes(const Fpg& fpg) {
    Bytes b = signature_block(fpg.depth == Depth::bits8 ? FPG8_SIGNATURE : FPG16_SIGNATURE, fpg.signature_byte);
    if (fpg.depth == Depth::bits8) {
        b.insert(b.end(), fpg.palette.begin(), fpg.palette.end());
        b.insert(b.end(), fpg.palette_tail.begin(), fpg.palette_tail.end());
    }
    for (const FpgGraphic& g : fpg.graphics) {
        put32(b, static_cast<uint32_t>(g.code));
        // The field starts zero-filled, so a short description ends in NULs and a longer one is
        // cut to the field's size; the raw bytes replace it only when parsing found nonzero bytes
        // after the text's end.
        std::array<uint8_t, FPG_DESCRIPTION> name{};
        if (g.has_description_bytes)
            name = g.description_bytes;
        else
            std::memcpy(name.data(), g.description.data(), std::min(g.description.size(), name.size()));
        b.insert(b.end(), name.begin(), name.end());
        put32(b, static_cast<uint32_t>(g.width));
        put32(b, static_cast<uint32_t>(g.height));
        put32(b, static_cast<uint32_t>(g.points.size()));
        for (auto [x, y] : g.points) {
            put16(b, x);
            put16(b, y);
        }
        // An 8-bit collection keeps only the low byte of each pixel, so index values are expected
        // to be 0..255.
        if (fpg.depth == Depth::bits8)
            for (uint16_t p : g.pixels) put8(b, p & 0xFF);
        else
            for (uint16_t p : g.pixels) put16(b, p);
    }
    return b;
}

bool parse_fpg(const Bytes& data, Fpg& out, std::string& error) {
    out = Fpg{};
    if (has_signature(data, FPG8_SIGNATURE)) out.depth = Depth::bits8;
    else if (has_signature(data, FPG16_SIGNATURE)) out.depth = Depth::bits16;
    else {
        error = "not a graphics collection (no fpg or c16 signature)";
        return false;
    }
    size_t at = FILE_SIGNATURE_SIZE;
    if (data.size() < at) {
        error = "cut short inside its signature";
        return false;
    }
    out.signature_byte = data[7];
    if (out.depth == Depth::bits8) {
        if (data.size() < at + PALETTE_BLOCK) {
            error = "cut short inside its palette";
            return false;
        }
        std::memcpy(out.palette.data(), &data[at], PALETTE_BYTES);
        std::memcpy(out.palette_tail.data(), &data[at + PALETTE_BYTES], out.palette_tail.size());
        for (uint8_t v : out.palette)
            if (v > 63) {
                error = "palette value above 63";
                return false;
            }
        at += PALETTE_BLOCK;
    }
    const size_t bpp = out.depth == Depth::bits8 ? 1 : 2;
    while (at < data.size()) {
        // Graphics are numbered from 1 in messages; where reads at, which still holds the record's
        // start because at only moves once a record is complete.
        const size_t index = out.graphics.size() + 1;
        auto where = [&](const char* what) {
            error = "graphic " + std::to_string(index) + " (at byte " + std::to_string(at) + "): " + what;
            return false;
        };
        // Checking the fixed header first means the remaining-size subtraction below cannot wrap.
        if (data.size() - at < RECORD_HEADER) return where("header cut short by the end of the file");
        FpgGraphic g;
        g.code = static_cast<int32_t>(get32(data, at));
        const char* name = reinterpret_cast<const char*>(&data[at + FPG_DESCRIPTION_AT]);
        // strnlen stops at the field's end, so a description with no NUL takes the whole field.
        g.description.assign(name, strnlen(name, FPG_DESCRIPTION));
        std::memcpy(g.description_bytes.data(), name, FPG_DESCRIPTION);
        // Any nonzero byte after the first NUL marks the raw field as needed: for "abc", a NUL,
        // then "x", the description is "abc" and has_description_bytes is set.
        for (size_t i = g.description.size(); i < FPG_DESCRIPTION; ++i)
            if (g.description_bytes[i] != 0) g.has_description_bytes = true;
        uint32_t w = get32(data, at + FPG_WIDTH_AT), h = get32(data, at + FPG_HEIGHT_AT);
        int32_t n = static_cast<int32_t>(get32(data, at + FPG_POINTS_AT));
        if (n < 0) return where("negative number of control points");
        // Capping each side at 0x7FFFFFFF keeps the casts to int below non-negative and keeps the
        // size sum within 64 bits.
        if (w > 0x7FFFFFFF || h > 0x7FFFFFFF) return where("impossible size");
        // Bytes still needed after the header: 4 per point plus w*h*bpp, so an 8-bit 10x4 record
        // with 2 points needs 8 + 40 = 48.
        uint64_t need = 4ull * static_cast<uint64_t>(n) + uint64_t(w) * h * bpp;
        if (need > data.size() - at - RECORD_HEADER) return where("points or pixels cut short by the end of the file");
        size_t p = at + RECORD_HEADER;
        for (int32_t i = 0; i < n; ++i, p += 4) g.points.emplace_back(get16(data, p), get16(data, p + 2));
        g.width = static_cast<int>(w);
        g.height = static_cast<int>(h);
        size_t count = size_t(w) * h;
        g.pixels.resize(count);
        if (bpp == 1)
            for (size_t i = 0; i < count; ++i) g.pixels[i] = data[p + i];
        else
            for (size_t i = 0; i < count; ++i) g.pixels[i] = get16(data, p + 2 * i);
        at = p + count * bpp;
        out.graphics.push_back(std::move(g));
    }
    return true;
}

}  // namespace formats
