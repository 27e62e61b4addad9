/*
 * Turns the generated content into file bytes. FPG and FNT go through formats' encoders after the
 * graphics and glyphs are copied into its structures. WAV and PNG are assembled by hand from
 * big-endian helpers defined here and the little-endian append functions. PNG data is wrapped in
 * zlib stored blocks, followed by an Adler-32 checksum, and each chunk carries a CRC-32.
 * write_file hands the bytes to an atomic writer.
 */
#include "writers.h"

#include <algorithm>

#include "base/file_formats.h"
#include "formats/formats.h"

namespace content {

namespace {

void put8(Bytes& b, unsigned v) { b.push_back(static_cast<uint8_t>(v)); }
void put_be32(Bytes& b, uint32_t v) {
    // Most significant byte first, as PNG lengths and CRCs need.
    for (int i = 3; i >= 0; --i) put8(b, (v >> (8 * i)) & 0xFF);
}
// Copies exactly n characters; no terminator is written.
void put_text(Bytes& b, const char* s, size_t n) {
    for (size_t i = 0; i < n; ++i) b.push_back(static_cast<uint8_t>(s[i]));
}

}  // namespace

Bytes fpg_bytes(const std::array<uint8_t, 768>& palette, const std::vector<Graphic>& graphics) {
    formats::Fpg fpg;
    fpg.palette = palette;
    for (const Graphic& g : graphics) {
        formats::FpgGraphic& out = fpg.graphics.emplace_back();
        out.code = g.code;
        out.description = g.name;
        out.width = g.image.w;
        out.height = g.image.h;
        out.points = g.points;
        out.pixels.assign(g.image.px.begin(), g.image.px.end());
    }
    return formats::fpg_bytes(fpg);
}

// A glyph with an empty image, such as a space, stores its advance as its width, with height 0 and
// no pixels.
Bytes fnt_bytes(const std::array<uint8_t, 768>& palette, const std::array<Glyph, 256>& glyphs) {
    formats::Fnt fnt;
    fnt.palette = palette;
    for (int c = 0; c < 256; ++c) {
        const Glyph& g = glyphs[c];
        formats::FntChar& ch = fnt.chars[c];
        bool has = g.image.w > 0 && g.image.h > 0;
        ch.width = static_cast<uint32_t>(has ? g.image.w : g.advance);
        ch.height = static_cast<uint32_t>(has ? g.image.h : 0);
        ch.y_offset = g.y_offset;
        if (has) ch.pixels = g.image.px;
    }
    return formats::fnt_bytes(fnt);
}

// This is the 44-byte canonical header for mono 16-bit PCM. The RIFF size counts the 36 header
// bytes after it plus the data. The byte rate for 11025 is 22050.
Bytes wav_bytes(const std::vector<int16_t>& samples, int rate) {
    Bytes b;
    uint32_t data = static_cast<uint32_t>(samples.size() * 2);
    put_text(b, "RIFF", 4);
    append_le32(b, 36 + data);
    put_text(b, "WAVE", 4);
    put_text(b, "fmt ", 4);
    append_le32(b, 16);
    append_le16(b, 1);  // PCM
    append_le16(b, 1);  // mono
    append_le32(b, static_cast<uint32_t>(rate));
    append_le32(b, static_cast<uint32_t>(rate * 2));
    append_le16(b, 2);   // block align
    append_le16(b, 16);  // bits per sample
    put_text(b, "data", 4);
    append_le32(b, data);
    for (int16_t s : samples) append_le16(b, static_cast<uint16_t>(s));
    return b;
}

namespace {

// The table is built on the first call from the reflected polynomial used by PNG. Passing an
// earlier result as crc continues a running checksum, because of the inversions at entry and exit.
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
    // The CRC covers the type and data but not the length, so it starts after the length.
    size_t start = out.size();
    put_text(out, type, 4);
    out.insert(out.end(), data.begin(), data.end());
    put_be32(out, crc32(&out[start], out.size() - start));
}

}  // namespace

// `rgb` must hold height * width * channels bytes, row by row. A channels value of 4 writes RGBA;
// any other value writes RGB.
Bytes png_bytes(int width, int height, const std::vector<uint8_t>& rgb, int channels) {
    Bytes raw;
    raw.reserve(static_cast<size_t>(height) * (1 + channels * width));
    for (int y = 0; y < height; ++y) {
        raw.push_back(0);  // filter: none
        const uint8_t* row = &rgb[static_cast<size_t>(y) * width * channels];
        raw.insert(raw.end(), row, row + channels * width);
    }
    Bytes z = {0x78, 0x01};
    // Data goes into stored deflate blocks of at most 65535 bytes. The pos == 0 test makes empty
    // data still emit one final empty block. For 70000 bytes the blocks are 65535 and 4465, with
    // the second marked last.
    for (size_t pos = 0; pos < raw.size() || pos == 0;) {
        size_t n = std::min<size_t>(65535, raw.size() - pos);
        bool last = pos + n >= raw.size();
        put8(z, last ? 1 : 0);
        append_le16(z, static_cast<unsigned>(n));
        append_le16(z, static_cast<unsigned>(~n & 0xFFFF));
        z.insert(z.end(), raw.begin() + static_cast<long>(pos), raw.begin() + static_cast<long>(pos + n));
        pos += n;
        if (last) break;
    }
    // Adler-32 of the uncompressed rows, appended big-endian as zlib requires.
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
    // The error text is dropped; callers only see success or failure.
    std::string error;
    return formats::write_file_atomic(path, bytes, error);
}

}  // namespace content
