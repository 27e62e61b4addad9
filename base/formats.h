// Reading and writing the content formats byte by byte: graphics collections
// (8 and 16 bits), fonts and palette blocks. One reader serves the runtime's
// loaders, which bring what they read into bitmaps, and the content tools,
// which keep it whole and write it back. Part of the base layer: no library
// header, nothing thrown, nothing printed; a failed read says why in a short
// text.
//
// A collection is read leniently or strictly. Lenient is what the runtime
// loads: a file cut short keeps what comes before the cut (the graphic cut
// short with its missing points and pixels zero), a palette block cut short
// gives an empty collection, and no field may claim more than the whole file
// holds. Strict is what the tools accept: every byte accounted for, nothing
// cut short, no palette value above 63. Both walk the same records; they part
// only in the verdict on a header, so the tools refuse exactly the files the
// runtime would have to patch up.
#pragma once

#include <array>
#include <cstdint>
#include <cstdio>
#include <string>
#include <utility>
#include <vector>

#include "base/file_formats.h"

namespace formats {

using Bytes = std::vector<uint8_t>;
// 256 colours of red, green, blue, 6-bit values (0..63) as the files keep them.
using Palette = std::array<uint8_t, PALETTE_BYTES>;

// ---------------------------------------------------------------------------
// Where the bytes come from

// A whole file in memory, or an open file read as it goes. Its size is taken
// once, at the start, so no read, and no reservation made from a field, can
// reach past what it holds.
class Source {
public:
    Source(const uint8_t* data, size_t size) : data_(data), size_(size) {}
    explicit Source(const Bytes& bytes) : Source(bytes.data(), bytes.size()) {}
    // Read from its current offset; a file whose size cannot be taken holds
    // nothing.
    explicit Source(std::FILE* file);

    uint64_t size() const { return size_; }
    uint64_t offset() const { return offset_; }
    uint64_t left() const { return size_ - offset_; }
    // All n bytes, or none (false) when fewer are left or the file fails.
    bool read(void* out, uint64_t n);
    // What is left of n bytes; how many were read.
    uint64_t read_some(void* out, uint64_t n);
    // False past the end.
    bool seek(uint64_t offset);
    // Whether a read failed for another reason than the end.
    bool failed() const { return failed_; }

private:
    const uint8_t* data_ = nullptr;
    std::FILE* file_ = nullptr;
    uint64_t start_ = 0, size_ = 0, offset_ = 0;
    bool failed_ = false;
};

// Receives pixel rows as they are read: row y of the picture, width values of
// its depth (a byte for 8 bits, a 16-bit value in the machine's order).
class PixelRows {
public:
    virtual void* row(int32_t y) = 0;

protected:
    ~PixelRows() = default;
};

// ---------------------------------------------------------------------------
// Graphics collections

enum class Depth { bits8, bits16 };
enum class Reading { lenient, strict };

constexpr size_t FPG_DESCRIPTION = FPG_DESCRIPTION_SIZE;
using FpgPaletteTail = std::array<uint8_t, FPG_PALETTE_BLOCK - PALETTE_BYTES>;
// The 16-bit colour that is not drawn.
constexpr uint16_t MASK16 = 0xF81F;

struct FpgGraphic {
    int32_t code = 0;
    std::string description;  // up to 48 bytes, NUL-padded; what precedes the first NUL
    int width = 0, height = 0;
    std::vector<std::pair<uint16_t, uint16_t>> points;
    // width * height pixels, rows top to bottom: palette indices (8-bit) or
    // 5-6-5 colours (16-bit, MASK16 transparent).
    std::vector<uint16_t> pixels;
    // The field's bytes when they hold more than the padded description
    // (bytes after its closing zero), so a collection is written back as read.
    bool has_description_bytes = false;
    std::array<uint8_t, FPG_DESCRIPTION> description_bytes{};
};

struct Fpg {
    Depth depth = Depth::bits8;
    Palette palette{};  // 8-bit collections only
    std::vector<FpgGraphic> graphics;
    uint8_t signature_byte = 0;     // the free byte after the signature
    FpgPaletteTail palette_tail{};  // the palette block's bytes after the palette, which nothing reads
};

// The depth a file's first bytes name; false when they name no collection.
bool fpg_depth_of(const uint8_t* head, size_t size, Depth& out);

// A graphic's record header as the file has it.
struct FpgRecord {
    int32_t code = 0;
    std::array<uint8_t, FPG_DESCRIPTION> description{};
    int32_t width = 0, height = 0, point_count = 0;
};

// Walks a collection record by record; the caller reads each record's points
// and pixels where it wants them, so a loader holds one graphic at a time.
class FpgReader {
public:
    FpgReader(Source& source, Reading reading) : source_(source), reading_(reading) {}

    // The signature and, in an 8-bit file, the palette block. False with
    // fault() when the file is no collection, or (strictly) is cut short in
    // either or holds a palette value above 63.
    bool start();
    Depth depth() const { return depth_; }
    uint8_t signature_byte() const { return signature_byte_; }
    // Whether an 8-bit file holds its whole palette block (lenient: without
    // it the collection is empty).
    bool has_palette() const { return has_palette_; }
    const Palette& palette() const { return palette_; }
    const FpgPaletteTail& palette_tail() const { return palette_tail_; }

    enum Step { GRAPHIC, END, FAULT };
    // The next record's header. GRAPHIC: read its points, then its pixels,
    // before the next call. END: the collection ends (lenient: also at a
    // header cut short, or one whose points or pixels claim more than the
    // whole file). FAULT: the file is refused (a negative point count; a size
    // that is not positive, or strictly one that is negative; strictly, a
    // record cut short).
    Step next(FpgRecord& record);
    // The record's control points as 2 * point_count values, x then y;
    // points the file does not hold are zero. False on a read error.
    bool read_points(uint16_t* xy);
    // The record's rows; pixels the file does not hold are zero. False on a
    // read error.
    bool read_pixels(PixelRows& rows);

    // What is wrong, and for a record, which one (counted from 1) and the
    // byte its header starts at.
    const char* fault() const { return fault_; }
    size_t fault_record() const { return record_index_; }
    uint64_t fault_at() const { return record_at_; }

private:
    bool fail(const char* why) {
        fault_ = why;
        return false;
    }
    Step refuse(const char* why) {
        fault_ = why;
        return FAULT;
    }

    Source& source_;
    Reading reading_;
    Depth depth_ = Depth::bits8;
    uint8_t signature_byte_ = 0;
    bool has_palette_ = false;
    Palette palette_{};
    FpgPaletteTail palette_tail_{};
    FpgRecord record_;
    size_t record_index_ = 0;
    uint64_t record_at_ = 0;
    const char* fault_ = "";
};

Bytes fpg_bytes(const Fpg& fpg);
// The same a graphic at a time, so a writer need not hold them all: the
// signature and palette block (`graphics` unused), then each record.
Bytes fpg_head_bytes(const Fpg& fpg);
void append_fpg_graphic(Bytes& out, Depth depth, const FpgGraphic& g);
// Strict: a record cut short, a negative point count or trailing bytes are errors.
bool parse_fpg(const Bytes& data, Fpg& out, std::string& error);

// ---------------------------------------------------------------------------
// Fonts

constexpr size_t FNT_HEADER = FNT_HEADER_SIZE;

// A character's entry as the file has it.
struct FntEntry {
    uint32_t width = 0, height = 0;
    int32_t y_offset = 0;
    uint32_t offset = 0;  // of its pixels; 0: none
    // Whether it names pixels at all.
    bool has_pixels() const { return offset != 0 && width != 0 && height != 0; }
};

struct FntHeader {
    uint8_t version = 0;
    Palette palette{};
    std::array<FntEntry, 256> entries;
};

enum class FntStart { OK, NOT_FONT, CUT_SHORT };
// The header, read from the source's start.
FntStart read_fnt_header(Source& source, FntHeader& out);
// Whether the source holds every pixel the entry names.
bool fnt_glyph_held(const Source& source, const FntEntry& entry);
// The entry's pixels, width bytes per row from the top; false when the source
// does not hold them all.
bool read_fnt_glyph(Source& source, const FntEntry& entry, PixelRows& rows);

struct FntChar {
    uint32_t width = 0, height = 0;  // the entry's fields, also when there is no glyph
    int32_t y_offset = 0;
    std::vector<uint8_t> pixels;  // width * height palette indices; empty: no glyph
    bool has_glyph() const { return !pixels.empty(); }
};

struct Fnt {
    uint8_t version = 0;
    Palette palette{};
    std::array<FntChar, 256> chars;
};

Bytes fnt_bytes(const Fnt& fnt);
// Strict: a glyph past the end of the file or a palette value above 63 is an error.
bool parse_fnt(const Bytes& data, Fnt& out, std::string& error);

// ---------------------------------------------------------------------------
// Palettes

// The files that keep a palette block, by their signature.
enum class PaletteHolder { NONE, PAL, FPG8, FPG16, FNT, MAP };
PaletteHolder palette_holder(const uint8_t* head, size_t size);
// The palette block of a file that holds one (not FPG16 or NONE); false when
// the file is cut short inside it.
bool read_palette_block(Source& source, PaletteHolder holder, Palette& out);
bool is_six_bit(const Palette& palette);

// A palette file: signature, one byte, the palette, unused bytes.
Bytes pal_bytes(const Palette& palette);

}  // namespace formats
