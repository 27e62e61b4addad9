#include <cstring>

#include "bytes.h"
#include "formats.h"

namespace formats {

using namespace detail;

namespace {
constexpr size_t PALETTE_BLOCK = 1344, RECORD_HEADER = 64;
}

Bytes fpg_bytes(const Fpg& fpg) {
    Bytes b = signature_block(fpg.depth == Depth::bits8 ? FPG8_SIGNATURE : FPG16_SIGNATURE, 0);
    if (fpg.depth == Depth::bits8) {
        b.insert(b.end(), fpg.palette.begin(), fpg.palette.end());
        b.insert(b.end(), PALETTE_BLOCK - 768, 0);
    }
    for (const FpgGraphic& g : fpg.graphics) {
        put32(b, static_cast<uint32_t>(g.code));
        char name[FPG_DESCRIPTION] = {};
        std::strncpy(name, g.description.c_str(), sizeof name - 1);
        b.insert(b.end(), name, name + sizeof name);
        put32(b, static_cast<uint32_t>(g.width));
        put32(b, static_cast<uint32_t>(g.height));
        put32(b, static_cast<uint32_t>(g.points.size()));
        for (auto [x, y] : g.points) {
            put16(b, x);
            put16(b, y);
        }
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
    size_t at = 8;
    if (data.size() < at) {
        error = "cut short inside its signature";
        return false;
    }
    if (out.depth == Depth::bits8) {
        if (data.size() < at + PALETTE_BLOCK) {
            error = "cut short inside its palette";
            return false;
        }
        std::memcpy(out.palette.data(), &data[at], 768);
        for (uint8_t v : out.palette)
            if (v > 63) {
                error = "palette value above 63";
                return false;
            }
        at += PALETTE_BLOCK;
    }
    const size_t bpp = out.depth == Depth::bits8 ? 1 : 2;
    while (at < data.size()) {
        const size_t index = out.graphics.size() + 1;
        auto where = [&](const char* what) {
            error = "graphic " + std::to_string(index) + " (at byte " + std::to_string(at) + "): " + what;
            return false;
        };
        if (data.size() - at < RECORD_HEADER) return where("header cut short by the end of the file");
        FpgGraphic g;
        g.code = static_cast<int32_t>(get32(data, at));
        const char* name = reinterpret_cast<const char*>(&data[at + 4]);
        g.description.assign(name, strnlen(name, FPG_DESCRIPTION));
        uint32_t w = get32(data, at + 52), h = get32(data, at + 56);
        int32_t n = static_cast<int32_t>(get32(data, at + 60));
        if (n < 0) return where("negative number of control points");
        if (w > 0x7FFFFFFF || h > 0x7FFFFFFF) return where("impossible size");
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
