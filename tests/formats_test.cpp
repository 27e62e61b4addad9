// The format library on its own: where the lenient reading (the runtime's)
// and the strict one (the tools') part on damaged collections, reading a file
// as it goes giving what reading it whole gives, and the edges of fonts and
// palette blocks.
#include <gtest/gtest.h>

#include <cstdio>
#include <cstring>
#include <memory>

#include "base/formats.h"

namespace {

using formats::Bytes;
using formats::FpgReader;

// The handle's deleter closes the file, and a file from tmpfile is removed when it is closed.
struct FILE_CLOSER {
    void operator()(std::FILE* f) const { std::fclose(f); }
};
using FILE_HANDLE = std::unique_ptr<std::FILE, FILE_CLOSER>;

// Rewinds after writing, so a Source built on the file starts reading at byte 0.
FILE_HANDLE file_of(const Bytes& bytes) {
    FILE_HANDLE f(std::tmpfile());
    std::fwrite(bytes.data(), 1, bytes.size(), f.get());
    std::rewind(f.get());
    return f;
}

// Little-endian: 0x04CE stored at b[at] gives 0xCE, then 0x04, 0, 0.
void put32(Bytes& b, size_t at, uint32_t v) {
    for (int i = 0; i < 4; ++i) b[at + i] = uint8_t(v >> (8 * i));
}

// Gives the reader row y as &out_[y * width_], so the rows land packed in one vector. out_ is a
// reference, so the vector must outlive this object.
class PackedRows final : public formats::PixelRows {
public:
    explicit PackedRows(std::vector<uint16_t>& out, int32_t width) : out_(out), width_(width) {}
    void* row(int32_t y) override { return &out_[size_t(y) * size_t(width_)]; }

private:
    std::vector<uint16_t>& out_;
    int32_t width_;
};

// Two 8-bit graphics of 2 x 2 with one point each: the first record starts at
// 1352, the second at 1352 + 64 + 4 + 4 = 1424, and the file ends at 1496.
Bytes two_graphics() {
    formats::Fpg c;
    c.graphics.push_back({1, "uno", 2, 2, {{1, 1}}, {1, 2, 3, 4}});
    c.graphics.push_back({2, "dos", 2, 2, {{0, 1}}, {5, 6, 7, 8}});
    return formats::fpg_bytes(c);
}

// What a lenient reading yields: the codes read, then "end" or the fault.
std::string lenient_walk(const Bytes& bytes) {
    // Each graphic's points and pixels are read before the next step, the way the runtime reads
    // them. A start failure returns only its fault text.
    formats::Source source(bytes);
    FpgReader r(source, formats::Reading::lenient);
    if (!r.start()) return r.fault();
    std::string walk;
    formats::FpgRecord h;
    for (FpgReader::Step step; (step = r.next(h)) != FpgReader::END;) {
        if (step == FpgReader::FAULT) return walk + r.fault();
        std::vector<uint16_t> xy(2 * size_t(h.point_count)), pixels(size_t(h.width) * size_t(h.height));
        PackedRows rows(pixels, h.width);
        EXPECT_TRUE(r.read_points(xy.data()) && r.read_pixels(rows));
        walk += std::to_string(h.code) + " ";
    }
    return walk + "end";
}

TEST(Formats, LenientAndStrictReadingsPartOnlyWhereTheFileIsDamaged) {
    const Bytes whole = two_graphics();
    ASSERT_EQ(whole.size(), 1496u);
    // cut(n) keeps the first n bytes of the whole file.
    auto cut = [&](size_t n) { return Bytes(whole.begin(), whole.begin() + long(n)); };
    auto patched = [&](size_t at, uint32_t v) {
        Bytes b = whole;
        put32(b, at, v);
        return b;
    };
    const size_t second = 1424;
    Bytes high_palette = whole;
    // Byte 13 is the sixth palette byte after the 8-byte signature; 64 is one above the 63 limit.
    // The lenient reading ignores it and the strict one rejects it.
    high_palette[8 + 5] = 64;
    Bytes trailing = whole;
    // Ten zero bytes after the end. The strict reading takes them as a third header at 1496 and
    // finds it too short; the lenient reading ends.
    trailing.resize(whole.size() + 10);

    // Offsets from a record's start, as the cases use them: +52 width, +56 height, +60 point
    // count.
    struct CASE {
        const char* what;
        Bytes bytes;
        std::string lenient;  // codes read, then "end" or the fault
        std::string strict;   // "" when accepted
    } cases[] = {
        {"whole", whole, "1 2 end", ""},
        {"a signature without its free byte", cut(7), "end", "cut short inside its signature"},
        {"no collection", Bytes(whole.begin() + 1, whole.end()), "not a graphics collection (no fpg or c16 signature)",
         "not a graphics collection (no fpg or c16 signature)"},
        {"palette block cut short", cut(1351), "end", "cut short inside its palette"},
        {"palette value above 63", high_palette, "1 2 end", "palette value above 63"},
        {"bytes after the last graphic", trailing, "1 2 end",
         "graphic 3 (at byte 1496): header cut short by the end of the file"},
        {"second header cut short", cut(second + 63), "1 end",
         "graphic 2 (at byte 1424): header cut short by the end of the file"},
        {"second graphic's pixels cut short", cut(whole.size() - 1), "1 2 end",
         "graphic 2 (at byte 1424): points or pixels cut short by the end of the file"},
        {"negative point count", patched(second + 60, 0xFFFFFFFF), "1 negative number of control points",
         "graphic 2 (at byte 1424): negative number of control points"},
        {"points claiming more than the file", patched(second + 60, 1000), "1 end",
         "graphic 2 (at byte 1424): points or pixels cut short by the end of the file"},
        {"pixels claiming more than the file", patched(second + 52, 1000), "1 end",
         "graphic 2 (at byte 1424): points or pixels cut short by the end of the file"},
        // The tools keep a graphic without pixels; the runtime cannot show it.
        {"zero height", patched(second + 56, 0), "1 size not positive",
         "graphic 3 (at byte 1492): header cut short by the end of the file"},
        {"negative width", patched(second + 52, 0xFFFFFFFE), "1 size not positive",
         "graphic 2 (at byte 1424): impossible size"},
    };
    for (const CASE& c : cases) {
        SCOPED_TRACE(c.what);
        EXPECT_EQ(lenient_walk(c.bytes), c.lenient);
        formats::Fpg parsed;
        std::string error;
        EXPECT_EQ(formats::parse_fpg(c.bytes, parsed, error), c.strict.empty());
        EXPECT_EQ(error, c.strict);
    }

    // No pixels, however wide: strict takes it whole without reserving a
    // row, the runtime refuses the collection.
    formats::Fpg flat;
    flat.depth = formats::Depth::bits16;
    flat.graphics.push_back({1, "", 0x7FFFFFFF, 0, {}, {}});
    Bytes bytes = formats::fpg_bytes(flat);
    formats::Fpg parsed;
    std::string error;
    ASSERT_TRUE(formats::parse_fpg(bytes, parsed, error)) << error;
    EXPECT_EQ(parsed.graphics.at(0).width, 0x7FFFFFFF);
    EXPECT_EQ(lenient_walk(bytes), "size not positive");
}

TEST(Formats, AFileReadAsItGoesGivesWhatMemoryGivesWithTheCutShortPartZero) {
    formats::Fpg c;
    c.depth = formats::Depth::bits16;
    // A 3 x 2 16-bit graphic with two points, one of them using the full 0xFFFF.
    c.graphics.push_back({7, "", 3, 2, {{1, 2}, {0xFFFF, 9}}, {0xF800, 0x07E0, 0x001F, 0xF81F, 0x1234, 0xABCD}});
    Bytes whole = formats::fpg_bytes(c);
    // Cut inside the second row's second pixel: one byte of it is kept.
    Bytes cut(whole.begin(), whole.end() - 3);

    for (const Bytes* bytes : {&whole, &cut}) {
        SCOPED_TRACE(bytes == &whole ? "whole" : "cut");
        FILE_HANDLE f = file_of(*bytes);
        formats::Source in_memory(*bytes), in_file(f.get());
        // A file Source takes its size at the start, and it matches the byte count.
        EXPECT_EQ(in_file.size(), bytes->size());
        std::vector<uint16_t> got[2];
        formats::Source* sources[] = {&in_memory, &in_file};
        for (int i = 0; i < 2; ++i) {
            FpgReader r(*sources[i], formats::Reading::lenient);
            ASSERT_TRUE(r.start());
            formats::FpgRecord h;
            ASSERT_EQ(r.next(h), FpgReader::GRAPHIC);
            EXPECT_EQ(h.code, 7);
            std::vector<uint16_t> xy(4), pixels(6);
            PackedRows rows(pixels, 3);
            ASSERT_TRUE(r.read_points(xy.data()) && r.read_pixels(rows));
            EXPECT_EQ(xy, (std::vector<uint16_t>{1, 2, 0xFFFF, 9}));
            got[i] = pixels;
            EXPECT_EQ(r.next(h), FpgReader::END);
        }
        // The file and in-memory readings must match, cut short or not.
        EXPECT_EQ(got[0], got[1]);
        const std::vector<uint16_t> cut_pixels{0xF800, 0x07E0, 0x001F, 0xF81F, 0x0034, 0};
        EXPECT_EQ(got[0], bytes == &cut ? cut_pixels : c.graphics[0].pixels);
    }

    // Reads never pass the size taken at the start, whatever is asked.
    FILE_HANDLE f = file_of(Bytes{1, 2, 3});
    formats::Source s(f.get());
    uint8_t out[8] = {};
    EXPECT_FALSE(s.read(out, 4));
    // Asked for 2^40 bytes, read_some returns the 3 there are. The failed read and seek around it
    // leave failed() false.
    EXPECT_EQ(s.read_some(out, uint64_t(1) << 40), 3u);
    EXPECT_EQ(out[2], 3);
    EXPECT_FALSE(s.seek(4));
    EXPECT_TRUE(s.seek(3));
    EXPECT_FALSE(s.failed());
}

TEST(Formats, GlyphsReachingTheLastByteAreHeldOnePastIsNot) {
    formats::Fnt font;
    // 'A' is 2 x 3 with 6 pixel bytes and y offset -1. ' ' is 4 wide with no pixels, so only 'A'
    // adds bytes after the header.
    font.chars['A'] = {2, 3, -1, {1, 2, 3, 4, 5, 6}};
    font.chars[' '] = {4, 0, 0, {}};
    Bytes bytes = formats::fnt_bytes(font);
    ASSERT_EQ(bytes.size(), formats::FNT_HEADER + 6);

    formats::Source source(bytes);
    formats::FntHeader header;
    ASSERT_EQ(formats::read_fnt_header(source, header), formats::FntStart::OK);
    const formats::FntEntry& a = header.entries['A'];
    // The glyph's pixels start right after the header.
    EXPECT_EQ(a.offset, formats::FNT_HEADER);
    EXPECT_EQ(a.y_offset, -1);
    EXPECT_TRUE(a.has_pixels());
    EXPECT_FALSE(header.entries[' '].has_pixels());
    EXPECT_EQ(header.entries[' '].width, 4u);
    EXPECT_TRUE(formats::fnt_glyph_held(source, a));

    // One byte short, the header still reads, but 'A' (character 65) no longer fits in the file.
    Bytes short_by_one(bytes.begin(), bytes.end() - 1);
    formats::Source cut(short_by_one);
    ASSERT_EQ(formats::read_fnt_header(cut, header), formats::FntStart::OK);
    EXPECT_FALSE(formats::fnt_glyph_held(cut, header.entries['A']));
    formats::Fnt parsed;
    std::string error;
    EXPECT_FALSE(formats::parse_fnt(short_by_one, parsed, error));
    EXPECT_EQ(error, "the glyph of character 65 runs past the end of the file");

    // An entry whose offset and area wrap 32 bits is not held.
    formats::FntEntry wrapping{0x10000, 0x10000, 0, 0xFFFFFFFF};
    EXPECT_FALSE(formats::fnt_glyph_held(source, wrapping));

    // Signatures are 7 bytes, as with_signature copies them. Exactly 7 bytes is a font cut short,
    // while 6 is not a font at all.
    struct { const char* what; size_t size; formats::FntStart start; } heads[] = {
        {"signature only", 7, formats::FntStart::CUT_SHORT},
        {"one byte short of the header", formats::FNT_HEADER - 1, formats::FntStart::CUT_SHORT},
        {"less than a signature", 6, formats::FntStart::NOT_FONT},
    };
    for (const auto& h : heads) {
        SCOPED_TRACE(h.what);
        Bytes b(bytes.begin(), bytes.begin() + long(h.size));
        formats::Source s(b);
        EXPECT_EQ(formats::read_fnt_header(s, header), h.start);
    }
}

TEST(Formats, PaletteBlocksByTheFilesSignature) {
    formats::Palette palette;
    for (size_t i = 0; i < palette.size(); ++i) palette[i] = uint8_t(i % 64);
    // Builds at + 768 zero bytes with the 7-byte signature at the start and the palette at offset
    // at.
    auto with_signature = [&](const char* signature, size_t at) {
        Bytes b(at + palette.size(), 0);
        std::memcpy(b.data(), signature, 7);
        std::memcpy(b.data() + at, palette.data(), palette.size());
        return b;
    };
    Bytes map_cut = with_signature(MAP_SIGNATURE, 48);
    map_cut.pop_back();
    using formats::PaletteHolder;
    struct CASE {
        const char* what;
        Bytes bytes;
        PaletteHolder holder;
        bool read;
    } cases[] = {
        {"palette file", formats::pal_bytes(palette), PaletteHolder::PAL, true},
        {"8-bit collection", with_signature(FPG8_SIGNATURE, 8), PaletteHolder::FPG8, true},
        {"font", with_signature(FNT_SIGNATURE, 8), PaletteHolder::FNT, true},
        {"map, after its 48-byte header", with_signature(MAP_SIGNATURE, 48), PaletteHolder::MAP, true},
        {"16-bit collection", with_signature(FPG16_SIGNATURE, 8), PaletteHolder::FPG16, false},
        {"map cut short in its palette", map_cut, PaletteHolder::MAP, false},
        {"text", Bytes{'t', 'e', 'x', 't', 0, 0, 0, 0}, PaletteHolder::NONE, false},
    };
    for (const CASE& c : cases) {
        SCOPED_TRACE(c.what);
        // The holder comes from the signature alone, so the map cut short still reports MAP.
        // Reading fails only for the 16-bit collection, which has no palette, and for the short
        // map.
        EXPECT_EQ(formats::palette_holder(c.bytes.data(), c.bytes.size()), c.holder);
        formats::Source source(c.bytes);
        formats::Palette out{};
        EXPECT_EQ(formats::read_palette_block(source, c.holder, out), c.read);
        if (c.read) {
            EXPECT_TRUE(out == palette);
        }
    }
    // 8 + 768 + 576 = 1352, the same offset at which the first graphic of an 8-bit collection
    // starts.
    EXPECT_EQ(formats::pal_bytes(palette).size(), 8 + 768 + 576u);
}

}  // namespace
