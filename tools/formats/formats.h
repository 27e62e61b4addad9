// What the content generator and the content tools share beyond the
// runtime's own format code (base/formats.h, brought in here): whole files
// read and written atomically, PNG pictures, palettes from any file that
// holds one, and text between Latin-1 and UTF-8. Nothing here throws or
// prints: readers return false with a short description of what is wrong in
// `error`.
#pragma once

#include <array>
#include <cstdint>
#include <string>
#include <vector>

#include "base/file_write.h"
#include "base/formats.h"

namespace formats {

// ---------------------------------------------------------------------------
// Files

// Reads a whole regular file of at most `limit` bytes; anything else (a
// folder, device or pipe) is refused before it is opened for reading, and a
// larger file before anything is reserved. False with the reason.
constexpr uint64_t READ_LIMIT = uint64_t(1) << 30;
bool read_file(const std::string& path, Bytes& out, std::string& error, uint64_t limit = READ_LIMIT);

// Whether two paths name one existing file.
bool same_file(const std::string& a, const std::string& b);

struct OutputFile {
    std::string path;
    Bytes bytes;
};

// A command's outputs, each written as it is made to a new file beside its
// target (no name while it is written) and flushed; only once all are ready
// does each take its target's place, so a failure or a kill changes nothing
// and leaves nothing behind, folders included (they are made at the end). A
// symbolic link is written through to its target. Refused: an existing
// output that is not a regular file, an output that is one of `inputs`, an
// output named twice. An existing output keeps its mode, and its owner where
// the system allows. Dropped unless committed.
class Outputs {
public:
    explicit Outputs(std::vector<std::string> inputs);
    // Starts the next file; false with the reason.
    bool start(const std::string& path, std::string& error);
    // Adds bytes to the file last started.
    bool write(const uint8_t* data, size_t size, std::string& error);
    bool write(const Bytes& bytes, std::string& error) { return write(bytes.data(), bytes.size(), error); }
    bool add(const std::string& path, const Bytes& bytes, std::string& error) {
        return start(path, error) && write(bytes, error);
    }
    // Every file into its place; on failure `failed` names the one at fault.
    bool commit(std::string& failed, std::string& error);
    // The path last started, for a message.
    const std::string& current() const { return current_; }

private:
    std::vector<std::string> inputs_;
    std::vector<files::Replacement> files_;
    std::string current_;
};

// All the files through one Outputs.
bool write_files_atomic(const std::vector<OutputFile>& files, const std::vector<std::string>& inputs,
                        std::string& failed, std::string& error);
bool write_file_atomic(const std::string& path, const Bytes& bytes, std::string& error,
                       const std::vector<std::string>& inputs = {});

// ---------------------------------------------------------------------------
// Graphics collections, fonts and palette blocks: base/formats.h, the
// runtime's own reader and writer.

// The runtime's measuring rule: glyph widths plus, for each space, half the
// widest entry; the height reaches the lowest glyph row.
void fnt_measure(const Fnt& fnt, const std::string& latin1, int& w, int& h);

// The palette of a PAL, FPG (8-bit), FNT or MAP file, or of an indexed PNG.
bool read_palette(const std::string& path, Palette& out, std::string& error);

inline uint8_t expand6(uint8_t v) { return static_cast<uint8_t>((v << 2) | (v >> 4)); }

// ---------------------------------------------------------------------------
// PNG pictures

struct Picture {
    int width = 0, height = 0;
    bool indexed = false;
    // Indexed: one palette index per pixel. Otherwise: red, green, blue, alpha.
    std::vector<uint8_t> pixels;
    // Indexed pictures only: the PNG palette (8-bit red, green, blue) and the
    // alpha of each entry (255 where the file gives none).
    std::vector<std::array<uint8_t, 3>> palette;
    std::vector<uint8_t> alpha;
};

// Pictures larger than any graphic the runtime could hold are refused
// before their rows are reserved.
bool read_png(const std::string& path, Picture& out, std::string& error);
bool read_png_bytes(const Bytes& data, Picture& out, std::string& error);
// Indexed pictures are written with their palette and alphas; others as RGBA.
bool png_bytes(const Picture& picture, Bytes& out, std::string& error);
// An indexed picture of the palette with index 0 fully transparent.
Picture indexed_picture(int width, int height, std::vector<uint8_t> indices, const Palette& palette);
// Red, green, blue, alpha of every pixel of any picture.
std::vector<uint8_t> rgba_of(const Picture& picture);

}  // namespace formats

namespace formats {

// ---------------------------------------------------------------------------
// Text: file and font texts are 8-bit Latin-1, manifests and command lines UTF-8.

std::string latin1_to_utf8(const std::string& latin1);
// False when the text is not UTF-8 or holds a character beyond U+00FF.
bool utf8_to_latin1(const std::string& utf8, std::string& latin1);

}  // namespace formats
