#include "writers.h"

#include <cstdio>
#include <cstring>
#include <filesystem>

namespace content {

namespace {

void put8(Bytes& b, unsigned v) { b.push_back(static_cast<uint8_t>(v)); }
void put16(Bytes& b, unsigned v) {
    put8(b, v & 0xFF);
    put8(b, (v >> 8) & 0xFF);
}
void put32(Bytes& b, uint32_t v) {
    put16(b, v & 0xFFFF);
    put16(b, v >> 16);
}
void put32_at(Bytes& b, size_t at, uint32_t v) {
    for (int i = 0; i < 4; ++i) b[at + i] = static_cast<uint8_t>(v >> (8 * i));
}
void put_be32(Bytes& b, uint32_t v) {
    for (int i = 3; i >= 0; --i) put8(b, (v >> (8 * i)) & 0xFF);
}
void put_text(Bytes& b, const char* s, size_t n) {
    for (size_t i = 0; i < n; ++i) b.push_back(static_cast<uint8_t>(s[i]));
}

}  // namespace

Bytes fpg_bytes(const std::array<uint8_t, 768>& palette, const std::vector<Graphic>& graphics) {
    Bytes b;
    put_text(b, "fpg\x1a\r\n", 7);  // the 7th byte is the NUL
    put8(b, 0);
    b.insert(b.end(), palette.begin(), palette.end());
    b.insert(b.end(), 576, 0);
    for (const Graphic& g : graphics) {
        put32(b, static_cast<uint32_t>(g.code));
        // 48 bytes the loader does not read: the graphic's name, NUL-padded.
        char name[48] = {};
        std::strncpy(name, g.name.c_str(), sizeof name - 1);
        put_text(b, name, sizeof name);
        put32(b, static_cast<uint32_t>(g.image.w));
        put32(b, static_cast<uint32_t>(g.image.h));
        put32(b, static_cast<uint32_t>(g.points.size()));
        for (auto [x, y] : g.points) {
            put16(b, x);
            put16(b, y);
        }
        b.insert(b.end(), g.image.px.begin(), g.image.px.end());
    }
    return b;
}

Bytes fnt_bytes(const std::array<uint8_t, 768>& palette, const std::array<Glyph, 256>& glyphs) {
    constexpr size_t HEADER = 5452, TABLE = 1356;
    Bytes b;
    put_text(b, "fnt\x1a\r\n", 7);
    put8(b, 0);  // version
    b.insert(b.end(), palette.begin(), palette.end());
    b.insert(b.end(), 576 + 4, 0);
    b.resize(HEADER, 0);
    for (int c = 0; c < 256; ++c) {
        const Glyph& g = glyphs[c];
        size_t entry = TABLE + 16 * static_cast<size_t>(c);
        bool has = g.image.w > 0 && g.image.h > 0;
        put32_at(b, entry + 0, static_cast<uint32_t>(has ? g.image.w : g.advance));
        put32_at(b, entry + 4, static_cast<uint32_t>(has ? g.image.h : 0));
        put32_at(b, entry + 8, static_cast<uint32_t>(g.y_offset));
        put32_at(b, entry + 12, has ? static_cast<uint32_t>(b.size()) : 0);
        if (has) b.insert(b.end(), g.image.px.begin(), g.image.px.end());
    }
    return b;
}

Bytes wav_bytes(const std::vector<int16_t>& samples, int rate) {
    Bytes b;
    uint32_t data = static_cast<uint32_t>(samples.size() * 2);
    put_text(b, "RIFF", 4);
    put32(b, 36 + data);
    put_text(b, "WAVE", 4);
    put_text(b, "fmt ", 4);
    put32(b, 16);
    put16(b, 1);  // PCM
    put16(b, 1);  // mono
    put32(b, static_cast<uint32_t>(rate));
    put32(b, static_cast<uint32_t>(rate * 2));
    put16(b, 2);   // block align
    put16(b, 16);  // bits per sample
    put_text(b, "data", 4);
    put32(b, data);
    for (int16_t s : samples) put16(b, static_cast<uint16_t>(s));
    return b;
}

namespace {

uint32_t crc32(const uint8_t* p, size_t n, uint32_t crc = 0) {
    static uint32_t table[256];
    static bool ready = false;
    if (!ready) {
        for (uint32_t i = 0; i < 256; ++i) {
            uint32_t c = i;
            for (int k = 0; k < 8; ++k) c = (c & 1) ? 0xEDB88320u ^ (c >> 1) : c >> 1;
            table[i] = c;
        }
        ready = true;
    }
    crc = ~crc;
    for (size_t i = 0; i < n; ++i) crc = table[(crc ^ p[i]) & 0xFF] ^ (crc >> 8);
    return ~crc;
}

void png_chunk(Bytes& out, const char* type, const Bytes& data) {
    put_be32(out, static_cast<uint32_t>(data.size()));
    size_t start = out.size();
    put_text(out, type, 4);
    out.insert(out.end(), data.begin(), data.end());
    put_be32(out, crc32(&out[start], out.size() - start));
}

}  // namespace

Bytes png_bytes(int width, int height, const std::vector<uint8_t>& rgb, int channels) {
    Bytes raw;
    raw.reserve(static_cast<size_t>(height) * (1 + channels * width));
    for (int y = 0; y < height; ++y) {
        raw.push_back(0);  // filter: none
        const uint8_t* row = &rgb[static_cast<size_t>(y) * width * channels];
        raw.insert(raw.end(), row, row + channels * width);
    }
    Bytes z = {0x78, 0x01};
    for (size_t pos = 0; pos < raw.size() || pos == 0;) {
        size_t n = std::min<size_t>(65535, raw.size() - pos);
        bool last = pos + n >= raw.size();
        put8(z, last ? 1 : 0);
        put16(z, static_cast<unsigned>(n));
        put16(z, static_cast<unsigned>(~n & 0xFFFF));
        z.insert(z.end(), raw.begin() + static_cast<long>(pos), raw.begin() + static_cast<long>(pos + n));
        pos += n;
        if (last) break;
    }
    uint32_t a = 1, b2 = 0;
    for (uint8_t v : raw) {
        a = (a + v) % 65521;
        b2 = (b2 + a) % 65521;
    }
    put_be32(z, (b2 << 16) | a);

    Bytes out = {0x89, 'P', 'N', 'G', '\r', '\n', 0x1A, '\n'};
    Bytes ihdr;
    put_be32(ihdr, static_cast<uint32_t>(width));
    put_be32(ihdr, static_cast<uint32_t>(height));
    // 8-bit RGB or RGBA, deflate, no filter, no interlace
    ihdr.insert(ihdr.end(), {8, uint8_t(channels == 4 ? 6 : 2), 0, 0, 0});
    png_chunk(out, "IHDR", ihdr);
    png_chunk(out, "IDAT", z);
    png_chunk(out, "IEND", {});
    return out;
}

bool write_file(const std::string& path, const Bytes& bytes) {
    std::error_code ec;
    std::filesystem::path p(path);
    if (p.has_parent_path()) std::filesystem::create_directories(p.parent_path(), ec);
    std::FILE* f = std::fopen(path.c_str(), "wb");
    if (!f) return false;
    bool ok = std::fwrite(bytes.data(), 1, bytes.size(), f) == bytes.size();
    ok = std::fclose(f) == 0 && ok;
    return ok;
}

}  // namespace content
