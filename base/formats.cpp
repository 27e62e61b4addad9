// The content formats, read and written byte by byte (see base/formats.h).
#include "base/formats.h"

#include <sys/stat.h>

#include <algorithm>
#include <cstring>

namespace formats {

namespace {

// Appends only the low 8 bits of v; callers pass values already held to a byte.
void put8(Bytes& b, unsigned v) { b.push_back(static_cast<uint8_t>(v)); }
// Overwrites four bytes in place, least significant first, so b must already reach at + 4;
// fnt_bytes sizes the header before any entry is written.
void put32_at(Bytes& b, size_t at, uint32_t v) {
    for (int i = 0; i < 4; ++i) b[at + i] = static_cast<uint8_t>(v >> (8 * i));
}

// The signature (its NUL is the 7th byte) and the free 8th byte.
Bytes signature_block(const char (&signature)[7], uint8_t eighth) {
    // Seven signature bytes and the free byte make the 8-byte block that every format starts with.
    Bytes b(signature, signature + 7);
    b.push_back(eighth);
    return b;
}

// Rows laid one after another in a buffer of their own.
class PackedRows final : public PixelRows {
public:
    // Row y begins y * row_bytes into the buffer: a 16-bit graphic 10 pixels wide has 20-byte
    // rows, so row 3 starts at byte 60. No bounds are checked, so the buffer must hold every row
    // the reader asks for.
    PackedRows(void* base, size_t row_bytes) : base_(static_cast<uint8_t*>(base)), row_bytes_(row_bytes) {}
    void* row(int32_t y) override { return base_ + size_t(y) * row_bytes_; }

private:
    uint8_t* base_;
    size_t row_bytes_;
};

}  // namespace

// ---------------------------------------------------------------------------
// Source

Source::Source(std::FILE* file) : file_(file) {
    // A file source starts at the stream's current position and covers what lies past it, so
    // offsets and sizes are relative to that point; a null file, a failed ftell or fstat, or a
    // position past the end leave start and size as first set.
    struct stat st;
    long at = file ? std::ftell(file) : -1;
    if (at < 0 || fstat(fileno(file), &st) != 0 || st.st_size < at) return;
    start_ = uint64_t(at);
    size_ = uint64_t(st.st_size) - start_;
}

// All or nothing: asking for more than is left reads nothing and fails, and a short read also
// fails.
bool Source::read(void* out, uint64_t n) {
    if (n > left()) return false;
    return read_some(out, n) == n;
}

// Clamps the request to what is left, so a request past the end returns fewer bytes rather than
// failing; the offset advances only by what was actually got.
uint64_t Source::read_some(void* out, uint64_t n) {
    uint64_t k = std::min(n, left());
    if (k == 0) return 0;
    if (data_) {
        std::memcpy(out, data_ + offset_, size_t(k));
    } else {
        k = std::fread(out, 1, size_t(k), file_);
        // A short fread from a stream error marks the source failed, which lets readers tell
        // damage from a plain early end.
        if (std::ferror(file_)) failed_ = true;
    }
    offset_ += k;
    return k;
}

// The offset is relative to the source's start; the end itself (offset equal to size) is a valid
// place to be.
bool Source::seek(uint64_t offset) {
    if (offset > size_) return false;
    if (file_ && std::fseek(file_, long(start_ + offset), SEEK_SET) != 0) return false;
    offset_ = offset;
    return true;
}

// ---------------------------------------------------------------------------
// Graphics collections

bool fpg_depth_of(const uint8_t* head, size_t size, Depth& out) {
    // Only the first seven bytes are compared, so the free eighth byte never decides the depth.
    if (has_file_signature(head, size, FPG8_SIGNATURE)) out = Depth::bits8;
    else if (has_file_signature(head, size, FPG16_SIGNATURE)) out = Depth::bits16;
    else return false;
    return true;
}

bool FpgReader::start() {
    const bool strict = reading_ == Reading::strict;
    uint8_t head[FILE_SIGNATURE_SIZE];
    // Reads at most the 8-byte signature block, and less when the source is shorter, so a 7-byte
    // file still reaches the signature check.
    uint64_t n = std::min<uint64_t>(source_.left(), sizeof head);
    if (!source_.read(head, n)) return fail("cannot be read");
    if (!fpg_depth_of(head, size_t(n), depth_)) return fail("not a graphics collection (no fpg or c16 signature)");
    // Lenient: a signature without its free byte is an empty collection.
    if (n < sizeof head) {
        // With exactly 7 bytes the signature matches but the free byte is missing; in lenient mode
        // the signature byte is left unset and next finds nothing left and ends.
        if (strict) return fail("cut short inside its signature");
    } else {
        signature_byte_ = head[7];
    }
    if (depth_ != Depth::bits8) return true;
    // The 1344-byte block is the 768-byte palette followed by the bytes kept in palette_tail_, so
    // that writing reproduces them.
    uint8_t block[FPG_PALETTE_BLOCK];
    has_palette_ = source_.read(block, sizeof block);
    // Lenient reading accepts a missing palette, and next then reports END at once.
    if (!has_palette_) return !strict || fail("cut short inside its palette");
    std::memcpy(palette_.data(), block, PALETTE_BYTES);
    std::memcpy(palette_tail_.data(), block + PALETTE_BYTES, palette_tail_.size());
    if (strict && !is_six_bit(palette_)) return fail("palette value above 63");
    return true;
}

FpgReader::Step FpgReader::next(FpgRecord& record) {
    const bool strict = reading_ == Reading::strict;
    if (depth_ == Depth::bits8 && !has_palette_) return END;
    // The header's offset and the running index are taken before any check, so a fault names the
    // graphic it happened in.
    record_at_ = source_.offset();
    ++record_index_;
    if (source_.left() == 0) return END;
    uint8_t raw[FPG_RECORD_HEADER];
    // The 64-byte header holds the code at 0, 48 description bytes at 4, then width, height and
    // point count at 52, 56 and 60.
    if (!source_.read(raw, sizeof raw)) return strict ? refuse("header cut short by the end of the file") : END;
    record.code = read_le32_signed(raw);
    std::memcpy(record.description.data(), raw + FPG_DESCRIPTION_AT, FPG_DESCRIPTION);
    record.width = read_le32_signed(raw + FPG_WIDTH_AT);
    record.height = read_le32_signed(raw + FPG_HEIGHT_AT);
    record.point_count = read_le32_signed(raw + FPG_POINTS_AT);
    record_ = record;

    if (record.point_count < 0) return refuse("negative number of control points");
    // All sizes are computed in 64 bits from values at most 2^31, so no product or sum here can
    // overflow.
    const uint64_t point_bytes = uint64_t(record.point_count) * FPG_POINT_SIZE;
    const uint64_t bytes_per_pixel = depth_ == Depth::bits8 ? 1 : 2;
    if (strict) {
        if (record.width < 0 || record.height < 0) return refuse("impossible size");
        // Strict reading demands the whole graphic in what is left: an 8-bit 10 by 10 graphic with
        // 2 points needs 8 + 100 = 108 bytes after its header. Zero width or height passes here
        // and reads no pixels.
        uint64_t pixel_bytes = uint64_t(record.width) * uint64_t(record.height) * bytes_per_pixel;
        if (point_bytes + pixel_bytes > source_.left()) return refuse("points or pixels cut short by the end of the file");
        return GRAPHIC;
    }
    // A graphic cut short by the end of the file is still read, but no claim
    // may reach past the whole file's length: a few damaged bytes cannot ask
    // for gigabytes. Beyond that the collection ends.
    if (point_bytes > source_.size()) return END;
    // Lenient reading compares claims with the whole file's size, not with what is left, so a
    // graphic near the end is still read with its missing bytes zeroed.
    if (record.width <= 0 || record.height <= 0) return refuse("size not positive");
    if (uint64_t(record.width) * uint64_t(record.height) * bytes_per_pixel > source_.size()) return END;
    return GRAPHIC;
}

// xy must hold two values for each control point announced in the last header.
bool FpgReader::read_points(uint16_t* xy) {
    uint8_t chunk[256 * FPG_POINT_SIZE];
    uint64_t values = uint64_t(record_.point_count) * 2;
    for (uint64_t done = 0; done < values;) {
        // Works in chunks of up to 256 points: 300 points read 1024 bytes, then 176.
        uint64_t want = std::min<uint64_t>(sizeof chunk, (values - done) * 2);
        uint64_t got = source_.read_some(chunk, want);
        if (got < want) {
            if (source_.failed()) return false;
            // Bytes missing at the end of the file read as zero; only a stream error fails.
            std::memset(chunk + got, 0, size_t(want - got));
        }
        for (uint64_t i = 0; i < want / 2; ++i) xy[done + i] = read_le16(chunk + 2 * i);
        done += want / 2;
    }
    return true;
}

bool FpgReader::read_pixels(PixelRows& rows) {
    // A graphic without pixels (strictly read) reserves no row, however wide.
    if (record_.width <= 0 || record_.height <= 0) return true;
    // Every row is read whether or not the file has its bytes, so each call to rows.row must have
    // room for a full row.
    const size_t width = size_t(record_.width);
    if (depth_ == Depth::bits8) {
        for (int32_t y = 0; y < record_.height; ++y) {
            uint8_t* line = static_cast<uint8_t*>(rows.row(y));
            uint64_t got = source_.read_some(line, width);
            if (got < width) {
                if (source_.failed()) return false;
                std::memset(line + got, 0, size_t(width - got));
            }
        }
        return true;
    }
    // 16-bit pixels are read into a row buffer and decoded little-endian, so the row handed out
    // must hold width uint16_t values.
    std::vector<uint8_t> raw(2 * width);
    for (int32_t y = 0; y < record_.height; ++y) {
        uint64_t got = source_.read_some(raw.data(), raw.size());
        if (got < raw.size()) {
            if (source_.failed()) return false;
            std::memset(raw.data() + got, 0, size_t(raw.size() - got));
        }
        uint16_t* line = static_cast<uint16_t*>(rows.row(y));
        for (size_t x = 0; x < width; ++x) line[x] = read_le16(&raw[2 * x]);
    }
    return true;
}

Bytes fpg_head_bytes(const Fpg& fpg) {
    // The mirror of start: the signature block with its stored free byte, then for 8-bit
    // collections the palette and its tail; a 16-bit head is the 8 bytes alone.
    Bytes b = signature_block(fpg.depth == Depth::bits8 ? FPG8_SIGNATURE : FPG16_SIGNATURE, fpg.signature_byte);
    if (fpg.depth == Depth::bits8) {
        b.insert(b.end(), fpg.palette.begin(), fpg.palette.end());
        b.insert(b.end(), fpg.palette_tail.begin(), fpg.palette_tail.end());
    }
    return b;
}

void append_fpg_graphic(Bytes& b, Depth depth, const FpgGraphic& g) {
    append_le32(b, static_cast<uint32_t>(g.code));
    // Text without stored raw bytes is cut at 48 bytes and padded with zeros; a 48-character
    // description keeps no terminating NUL.
    std::array<uint8_t, FPG_DESCRIPTION> name{};
    if (g.has_description_bytes)
        name = g.description_bytes;
    else
        std::memcpy(name.data(), g.description.data(), std::min(g.description.size(), name.size()));
    b.insert(b.end(), name.begin(), name.end());
    append_le32(b, static_cast<uint32_t>(g.width));
    append_le32(b, static_cast<uint32_t>(g.height));
    // The point count is taken from the points themselves, so it cannot disagree with them.
    append_le32(b, static_cast<uint32_t>(g.points.size()));
    for (auto [x, y] : g.points) {
        append_le16(b, x);
        append_le16(b, y);
    }
    // An 8-bit collection keeps only each pixel's low byte.
    if (depth == Depth::bits8)
        for (uint16_t p : g.pixels) put8(b, p & 0xFF);
    else
        for (uint16_t p : g.pixels) append_le16(b, p);
}

Bytes fpg_bytes(const Fpg& fpg) {
    Bytes b = fpg_head_bytes(fpg);
    for (const FpgGraphic& g : fpg.graphics) append_fpg_graphic(b, fpg.depth, g);
    return b;
}

bool parse_fpg(const Bytes& data, Fpg& out, std::string& error) {
    out = Fpg{};
    Source source(data);
    // Strict reading checks that each graphic's points and pixels lie within the data before
    // GRAPHIC, which is why the results of read_points and read_pixels go unchecked below.
    FpgReader reader(source, Reading::strict);
    if (!reader.start()) {
        error = reader.fault();
        return false;
    }
    out.depth = reader.depth();
    out.signature_byte = reader.signature_byte();
    out.palette = reader.palette();
    out.palette_tail = reader.palette_tail();
    FpgRecord record;
    for (FpgReader::Step step; (step = reader.next(record)) != FpgReader::END;) {
        if (step == FpgReader::FAULT) {
            error = "graphic " + std::to_string(reader.fault_record()) + " (at byte " + std::to_string(reader.fault_at()) +
                    "): " + reader.fault();
            return false;
        }
        FpgGraphic& g = out.graphics.emplace_back();
        g.code = record.code;
        // The text runs to the first NUL within the 48 bytes, or is all 48 when none.
        const char* name = reinterpret_cast<const char*>(record.description.data());
        g.description.assign(name, strnlen(name, FPG_DESCRIPTION));
        g.description_bytes = record.description;
        // Any nonzero byte after the text's end keeps the raw bytes for writing, so a description
        // like "tree" followed by a NUL and leftover bytes comes back byte for byte.
        for (size_t i = g.description.size(); i < FPG_DESCRIPTION; ++i)
            if (g.description_bytes[i] != 0) g.has_description_bytes = true;
        g.width = record.width;
        g.height = record.height;
        std::vector<uint16_t> xy(2 * size_t(record.point_count));
        reader.read_points(xy.data());
        for (size_t i = 0; i < xy.size(); i += 2) g.points.emplace_back(xy[i], xy[i + 1]);
        // Whole, as the strict reader saw before it said GRAPHIC.
        size_t count = size_t(g.width) * size_t(g.height);
        // 8-bit indices are read into a byte buffer and widened, since pixels are stored as 16-bit
        // values for either depth.
        if (out.depth == Depth::bits8) {
            std::vector<uint8_t> indices(count);
            PackedRows rows(indices.data(), size_t(g.width));
            reader.read_pixels(rows);
            g.pixels.assign(indices.begin(), indices.end());
        } else {
            g.pixels.resize(count);
            PackedRows rows(g.pixels.data(), 2 * size_t(g.width));
            reader.read_pixels(rows);
        }
    }
    return true;
}

// ---------------------------------------------------------------------------
// Fonts

FntStart read_fnt_header(Source& source, FntHeader& out) {
    uint8_t head[FNT_HEADER];
    uint64_t n = std::min<uint64_t>(source.left(), sizeof head);
    // Fewer than seven bytes or a wrong signature means not a font; a right signature with a short
    // header is reported as cut short instead.
    if (!source.read(head, n) || !has_file_signature(head, size_t(n), FNT_SIGNATURE)) return FntStart::NOT_FONT;
    if (n < sizeof head) return FntStart::CUT_SHORT;
    out.version = head[7];
    std::memcpy(out.palette.data(), head + FNT_PALETTE_AT, PALETTE_BYTES);
    for (size_t c = 0; c < out.entries.size(); ++c) {
        const uint8_t* e = head + FNT_TABLE_AT + FNT_ENTRY_SIZE * c;
        out.entries[c] = FntEntry{read_le32(e), read_le32(e + 4), read_le32_signed(e + 8), read_le32(e + 12)};
    }
    return FntStart::OK;
}

bool fnt_glyph_held(const Source& source, const FntEntry& e) {
    // The offset counts from the source's start; even the largest fields keep the sum below 2^64.
    return uint64_t(e.offset) + uint64_t(e.width) * e.height <= source.size();
}

bool read_fnt_glyph(Source& source, const FntEntry& e, PixelRows& rows) {
    // Once the glyph is held its offset is within the source, so the seek can succeed; each of the
    // height rows receives exactly width bytes.
    if (!fnt_glyph_held(source, e) || !source.seek(e.offset)) return false;
    for (uint32_t y = 0; y < e.height; ++y)
        if (!source.read(rows.row(int32_t(y)), e.width)) return false;
    return true;
}

Bytes fnt_bytes(const Fnt& fnt) {
    Bytes b = signature_block(FNT_SIGNATURE, fnt.version);
    b.insert(b.end(), fnt.palette.begin(), fnt.palette.end());
    // Zero fills the space between the palette and the table, and the table itself, before the
    // entries are written into it.
    b.resize(FNT_HEADER, 0);
    for (size_t c = 0; c < fnt.chars.size(); ++c) {
        const FntChar& ch = fnt.chars[c];
        size_t entry = FNT_TABLE_AT + FNT_ENTRY_SIZE * c;
        put32_at(b, entry + 0, ch.width);
        put32_at(b, entry + 4, ch.height);
        put32_at(b, entry + 8, static_cast<uint32_t>(ch.y_offset));
        // A glyph's offset is the buffer's current end, so glyphs follow the header in character
        // order: the first at the header's size, a following 8 by 8 one 64 bytes later.
        put32_at(b, entry + 12, ch.has_glyph() ? static_cast<uint32_t>(b.size()) : 0);
        b.insert(b.end(), ch.pixels.begin(), ch.pixels.end());
    }
    return b;
}

bool parse_fnt(const Bytes& data, Fnt& out, std::string& error) {
    out = Fnt{};
    Source source(data);
    FntHeader header;
    // Each way a header read can end gives its own message or goes on.
    switch (read_fnt_header(source, header)) {
    case FntStart::NOT_FONT:
        error = "not a font (no fnt signature)";
        return false;
    case FntStart::CUT_SHORT:
        error = "cut short inside its " + std::to_string(FNT_HEADER) + "-byte header";
        return false;
    case FntStart::OK:
        break;
    }
    out.version = header.version;
    out.palette = header.palette;
    if (!is_six_bit(out.palette)) {
        error = "palette value above 63";
        return false;
    }
    for (size_t c = 0; c < out.chars.size(); ++c) {
        const FntEntry& e = header.entries[c];
        FntChar& ch = out.chars[c];
        ch.width = e.width;
        ch.height = e.height;
        ch.y_offset = e.y_offset;
        // The runtime skips characters with no data offset or no area.
        if (!e.has_pixels()) continue;
        // One glyph reaching past the end fails the whole font.
        if (!fnt_glyph_held(source, e)) {
            error = "the glyph of character " + std::to_string(c) + " runs past the end of the file";
            return false;
        }
        ch.pixels.resize(size_t(e.width) * e.height);
        PackedRows rows(ch.pixels.data(), e.width);
        read_fnt_glyph(source, e, rows);
    }
    return true;
}

// ---------------------------------------------------------------------------
// Palettes

PaletteHolder palette_holder(const uint8_t* head, size_t size) {
    if (has_file_signature(head, size, PAL_SIGNATURE)) return PaletteHolder::PAL;
    if (has_file_signature(head, size, FPG8_SIGNATURE)) return PaletteHolder::FPG8;
    if (has_file_signature(head, size, FPG16_SIGNATURE)) return PaletteHolder::FPG16;
    if (has_file_signature(head, size, FNT_SIGNATURE)) return PaletteHolder::FNT;
    if (has_file_signature(head, size, MAP_SIGNATURE)) return PaletteHolder::MAP;
    return PaletteHolder::NONE;
}

bool read_palette_block(Source& source, PaletteHolder holder, Palette& out) {
    // A 16-bit collection carries no palette, so it has none to read.
    if (holder == PaletteHolder::NONE || holder == PaletteHolder::FPG16) return false;
    // Collections and fonts keep it where palette files do, right after the signature.
    uint64_t at = holder == PaletteHolder::MAP ? MAP_PALETTE_AT : PAL_PALETTE_AT;
    static_assert(PAL_PALETTE_AT == FNT_PALETTE_AT && PAL_PALETTE_AT == FILE_SIGNATURE_SIZE);
    // The seek is from the start of the source, and exactly 768 bytes must follow.
    return source.seek(at) && source.read(out.data(), out.size());
}

bool is_six_bit(const Palette& palette) {
    // Each of the 768 bytes must fit in 6 bits, 0 to 63.
    return std::all_of(palette.begin(), palette.end(), [](uint8_t v) { return v <= 63; });
}

Bytes pal_bytes(const Palette& palette) {
    // The free byte is written as zero; the file is 8 + 768 + 576 = 1352 bytes.
    Bytes b = signature_block(PAL_SIGNATURE, 0);
    b.insert(b.end(), palette.begin(), palette.end());
    b.insert(b.end(), PAL_TAIL, 0);
    return b;
}

}  // namespace formats
