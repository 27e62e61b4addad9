// Byte-exact writers of the file formats the game reads (the graphics
// collection and the font through the shared format code; WAV for the
// library's load_sample) and of PNG preview images.
#pragma once

#include <array>
#include <cstdint>
#include <string>
#include <vector>

#include "image.h"

namespace content {

using Bytes = std::vector<uint8_t>;

// An 8-bit collection: signature, one byte, 1344-byte palette block, records.
Bytes fpg_bytes(const std::array<uint8_t, 768>& palette, const std::vector<Graphic>& graphics);

struct Glyph {
    Image image;     // empty (0 x 0) when the character has no glyph
    int y_offset = 0;  // from the top of the text line to the glyph's top row
    int advance = 0;   // the entry's width field when there is no glyph
};
// A font: 5452-byte header (signature, version, palette, unused bytes, 256
// character entries), glyph pixels after it.
Bytes fnt_bytes(const std::array<uint8_t, 768>& palette, const std::array<Glyph, 256>& glyphs);

// Mono 16-bit PCM.
Bytes wav_bytes(const std::vector<int16_t>& samples, int rate);

// 8-bit RGB PNG with stored (uncompressed) deflate blocks.
Bytes png_bytes(int width, int height, const std::vector<uint8_t>& rgb, int channels = 3);

// Writes the bytes to the path whole or not at all, creating missing folders;
// false on failure.
bool write_file(const std::string& path, const Bytes& bytes);

}  // namespace content
