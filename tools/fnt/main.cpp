// vexo-fnt: bitmap fonts from TrueType fonts, to PNG pictures, and previews
// drawn by the runtime's own text drawing.

#include <ft2build.h>
#include FT_FREETYPE_H

#include <algorithm>
#include <cstdio>
#include <filesystem>
#include <nlohmann/json.hpp>
#include <sstream>
#include <string>
#include <vector>

#include "formats/canvas.h"
#include "formats/cli.h"
#include "formats/formats.h"
#include "runtime/vexo.h"

namespace fs = std::filesystem;
using formats::Bytes;
using formats::Fnt;
using formats::FntChar;
using formats::Palette;
using json = nlohmann::ordered_json;

namespace {

const char USAGE[] =
    "usage: vexo-fnt make FONT.ttf SIZE OUT.fnt [--palette FILE] [--colours I[,I...]] [--outline I]\n"
    "       vexo-fnt extract FILE DIR\n"
    "       vexo-fnt preview FILE TEXT OUT.png\n";

// Prints the reason, when one is given, and then the usage text to standard error, and exits with
// the usage code; it never returns, so callers use it as a failure branch.
[[noreturn]] void usage(const std::string& why = "") {
    if (!why.empty()) std::fprintf(stderr, "vexo-fnt: %s\n", why.c_str());
    std::fputs(USAGE, stderr);
    std::exit(cli::EXIT_USAGE);
}

// Goes through cli::read, so the file is recorded as an input that no output may replace; a parse
// failure ends the program with a message naming the file.
Fnt load(const std::string& path) {
    Bytes data = cli::read(path);
    std::string error;
    Fnt fnt;
    if (!formats::parse_fnt(data, fnt, error)) cli::fail(path, error);
    return fnt;
}

// The characters a font gets, in the runtime's 8-bit set (Latin-1, as the
// game's own texts and font): printable ASCII and the Spanish letters and signs.
std::vector<int> character_set() {
    // Holds 95 printable ASCII codes followed by 16 Latin-1 codes, 111 in all; make renders and
    // counts the glyphs in this order.
    std::vector<int> set;
    for (int c = 32; c <= 126; ++c) set.push_back(c);
    for (int c : {0xE1, 0xE9, 0xED, 0xF3, 0xFA, 0xFC, 0xF1, 0xC1, 0xC9, 0xCD, 0xD3, 0xDA, 0xDC, 0xD1, 0xA1, 0xBF})
        set.push_back(c);
    return set;
}

// ---------------------------------------------------------------------------
// make

struct MakeOptions {
    std::string palette_file;
    std::vector<int> colours;  // ramp from faintest to full; one colour: hard-edged
    int outline = 0;           // 0: none
};

struct Rendered {
    int left = 0, top = 0, advance = 0, w = 0, h = 0;
    std::vector<uint8_t> coverage;  // 0..255 per pixel
};

// Splits the list at commas and checks each item against 1..255, so "3,x" or "0" ends the program
// through usage; an empty list yields no items and is refused the same way.
std::vector<int> parse_indices(const std::string& list, const char* option) {
    std::vector<int> out;
    std::stringstream ss(list);
    std::string item;
    while (std::getline(ss, item, ',')) {
        long v;
        if (!cli::parse_int(item, 1, 255, v))
            usage(std::string(option) + " takes palette indices 1..255 (0 is transparent), not \"" + item + "\"");
        out.push_back(static_cast<int>(v));
    }
    if (out.empty()) usage(std::string(option) + " needs at least one palette index");
    return out;
}

// Finds the smallest squared distance of the 6-bit components from (63,63,63) and skips index 0,
// the transparent one; the strict < keeps the lowest index on a tie, so in the default grey ramp
// 252, not 253..255, wins with distance 0.
int nearest_to_white(const Palette& pal) {
    int best = 1, best_d = 1 << 30;
    for (int i = 1; i < 256; ++i) {
        int d = 0;
        for (int k = 0; k < 3; ++k) d += (63 - pal[3 * i + k]) * (63 - pal[3 * i + k]);
        if (d < best_d) best = i, best_d = d;
    }
    return best;
}

// The largest fonts with every script in them are a few tens of megabytes.
constexpr uint64_t FONT_LIMIT = 256u << 20;

int make(const std::string& ttf, long size, const std::string& out_path, MakeOptions opt) {
    Fnt fnt;
    if (!opt.palette_file.empty()) {
        std::string error;
        // read_palette does not go through cli::read, so the file is recorded by hand; otherwise
        // the output could replace the palette file it came from.
        cli::inputs.push_back(opt.palette_file);
        if (!formats::read_palette(opt.palette_file, fnt.palette, error)) cli::fail(opt.palette_file, error);
    } else {
        // The default palette is a grey ramp in 6-bit components: index i gets i>>2 on each
        // channel, so 128 gives 32 and 255 gives 63.
        for (int i = 0; i < 256; ++i) fnt.palette[3 * i] = fnt.palette[3 * i + 1] = fnt.palette[3 * i + 2] = i >> 2;
    }
    // With no --colours there is one ink colour, so the font comes out hard-edged.
    if (opt.colours.empty()) opt.colours.push_back(nearest_to_white(fnt.palette));
    const bool hard = opt.colours.size() == 1;

    // Read here, so FreeType never opens a pipe or a device itself.
    Bytes data = cli::read(ttf, FONT_LIMIT);
    FT_Library lib;
    if (FT_Init_FreeType(&lib)) cli::fail(ttf, "FreeType could not start");
    FT_Face face;
    // FreeType reads the font straight from `data` without copying it, so `data` has to outlive
    // the face, which is released before this function returns.
    if (FT_New_Memory_Face(lib, data.data(), static_cast<FT_Long>(data.size()), 0, &face))
        cli::fail(ttf, "not a font FreeType can read");
    if (FT_Select_Charmap(face, FT_ENCODING_UNICODE)) cli::fail(ttf, "the font has no Unicode character map");
    // A width of 0 makes FreeType use the height for the width too, so SIZE is the nominal pixel
    // size.
    if (FT_Set_Pixel_Sizes(face, 0, static_cast<FT_UInt>(size)))
        cli::fail(ttf, "the font cannot be drawn at " + std::to_string(size) + " pixels");

    std::vector<std::pair<int, Rendered>> glyphs;
    std::string missing;
    // Holds the greatest distance above the baseline reached by any inked glyph; it later becomes
    // the common line top from which each y_offset is measured.
    int line_top = 0;
    for (int code : character_set()) {
        FT_UInt index = FT_Get_Char_Index(face, static_cast<FT_ULong>(code));
        // FreeType returns index 0 for a character the font lacks; it is collected for a single
        // note, not treated as an error.
        if (index == 0) {
            missing += formats::latin1_to_utf8(std::string(1, static_cast<char>(code)));
            continue;
        }
        // One colour asks for a 1-bit rendering, so edges are never anti-aliased; a ramp asks for
        // 8-bit grey coverage.
        FT_Int32 flags = FT_LOAD_RENDER | (hard ? FT_LOAD_TARGET_MONO : FT_LOAD_TARGET_NORMAL);
        if (FT_Load_Glyph(face, index, flags)) {
            missing += formats::latin1_to_utf8(std::string(1, static_cast<char>(code)));
            continue;
        }
        FT_GlyphSlot slot = face->glyph;
        const FT_Bitmap& bm = slot->bitmap;
        Rendered r;
        r.left = slot->bitmap_left;
        r.top = slot->bitmap_top;
        // The advance is in 26.6 fixed point, and adding 32 before the shift rounds to the nearest
        // pixel: 600 gives 632>>6 = 9 (9.375 rounded down).
        r.advance = static_cast<int>((slot->advance.x + 32) >> 6);
        r.w = static_cast<int>(bm.width);
        r.h = static_cast<int>(bm.rows);
        r.coverage.resize(size_t(r.w) * r.h);
        for (int y = 0; y < r.h; ++y)
            for (int x = 0; x < r.w; ++x) {
                const unsigned char* row = bm.buffer + y * bm.pitch;
                // A mono bitmap packs 8 pixels per byte, most significant bit first; for x = 10
                // that is bit 5 of byte 1. Each bit becomes 0 or 255, so both modes share the
                // 0..255 coverage scale.
                uint8_t v = bm.pixel_mode == FT_PIXEL_MODE_MONO ? ((row[x >> 3] >> (7 - (x & 7))) & 1) * 255 : row[x];
                r.coverage[size_t(y) * r.w + x] = v;
            }
        // Glyphs without ink, such as the space, are left out, so their bearing cannot raise the
        // line top.
        if (r.w > 0 && r.h > 0) line_top = std::max(line_top, r.top);
        glyphs.emplace_back(code, std::move(r));
    }
    FT_Done_Face(face);
    FT_Done_FreeType(lib);
    if (glyphs.empty()) cli::fail(ttf, "the font has none of the characters asked for");
    if (!missing.empty()) cli::note(ttf, "the font has no glyph for: " + missing);

    const int n = static_cast<int>(opt.colours.size());
    const int border = opt.outline ? 1 : 0;
    for (auto& [code, r] : glyphs) {
        FntChar& ch = fnt.chars[code];
        // An entry without ink keeps only its rounded advance in `width` and gets no height or
        // pixels; a negative advance is clamped to 0.
        if (r.w == 0 || r.h == 0 || code == ' ') {
            // No ink: the entry keeps the advance (the runtime sizes the space itself).
            ch.width = static_cast<uint32_t>(std::max(0, r.advance));
            continue;
        }
        // The format has no bearings: a glyph is as wide as its advance, wider
        // where ink overhangs it.
        int lo = std::min(0, r.left), hi = std::max(r.advance, r.left + r.w);
        // The one-pixel border on every side leaves room for the outline ring around ink that
        // touches the bitmap edge.
        int W = hi - lo + 2 * border, H = r.h + 2 * border;
        std::vector<uint8_t> px(size_t(W) * H, 0);
        for (int y = 0; y < r.h; ++y)
            for (int x = 0; x < r.w; ++x) {
                // Maps coverage to a level from 0 to n, rounded; with n = 3, coverage 128 gives
                // 511/255 = 2, which is colours[1], and 42 gives 0, which stays transparent. With
                // n = 1 any coverage from 128 up is ink.
                int level = (r.coverage[size_t(y) * r.w + x] * n + 127) / 255;
                // Shifting by left - lo puts the pen origin at column border - lo, so ink that
                // overhangs to the left still falls inside the row.
                if (level > 0) px[size_t(y + border) * W + (x + r.left - lo + border)] = static_cast<uint8_t>(opt.colours[level - 1]);
            }
        if (opt.outline) {
            // Neighbours are tested in this copy, which holds the ink only; testing px itself
            // would let freshly drawn outline pixels spread the outline over the whole box.
            std::vector<uint8_t> ink = px;
            for (int y = 0; y < H; ++y)
                for (int x = 0; x < W; ++x) {
                    if (ink[size_t(y) * W + x]) continue;
                    bool near = false;
                    for (int dy = -1; dy <= 1 && !near; ++dy)
                        for (int dx = -1; dx <= 1 && !near; ++dx) {
                            int xx = x + dx, yy = y + dy;
                            // A pixel with no ink becomes outline when any of its 8 neighbours
                            // inside the box is ink.
                            near = xx >= 0 && yy >= 0 && xx < W && yy < H && ink[size_t(yy) * W + xx];
                        }
                    if (near) px[size_t(y) * W + x] = static_cast<uint8_t>(opt.outline);
                }
        }
        ch.width = static_cast<uint32_t>(W);
        ch.height = static_cast<uint32_t>(H);
        // The row count from the common line top to this glyph's top row; with a line top of 12
        // and a glyph top of 7, that is 5.
        ch.y_offset = line_top - r.top;
        ch.pixels = std::move(px);
    }
    cli::write(out_path, formats::fnt_bytes(fnt));
    int w, h;
    // "Hg" spans from the cap height down to the descender, so h reports how far the lowest row
    // lies below the line top.
    formats::fnt_measure(fnt, "Hg", w, h);
    std::printf("%s: %zu characters at %ld pixels, %d pixels from the line top to the lowest row\n", out_path.c_str(),
                glyphs.size(), size, h);
    return 0;
}

// ---------------------------------------------------------------------------
// extract

// Each file is written as it is made; the folder gets them all at once.
int extract(const std::string& path, const std::string& dir) {
    Fnt fnt = load(path);
    // Collects every file of the extraction; none of them takes its place until commit.
    cli::Outputs out;
    out.add((fs::path(dir) / "palette.pal").string(), formats::pal_bytes(fnt.palette));
    json chars = json::array();
    int files = 0;
    for (int c = 0; c < 256; ++c) {
        const FntChar& ch = fnt.chars[c];
        // Skips codes that have neither pixels nor a width, so unused entries get no JSON record.
        if (!ch.has_glyph() && ch.width == 0) continue;
        json entry = {{"code", c},
                      {"character", formats::latin1_to_utf8(std::string(1, static_cast<char>(c)))},
                      {"width", ch.width},
                      {"height", ch.height},
                      {"y_offset", ch.y_offset}};
        if (ch.has_glyph()) {
            char name[16];
            // The file is named after the three-digit code, so 65 gives "065.png".
            std::snprintf(name, sizeof name, "%03d.png", c);
            std::string at = (fs::path(dir) / name).string();
            // indexed_picture makes index 0 fully transparent, so the PNG shows the glyph over
            // whatever lies behind it.
            out.add(at, cli::png(at, formats::indexed_picture(static_cast<int>(ch.width), static_cast<int>(ch.height),
                                                              ch.pixels, fnt.palette)));
            entry["file"] = name;
            ++files;
        }
        chars.push_back(entry);
    }
    json doc = {{"version", fnt.version}, {"palette", "palette.pal"}, {"characters", chars}};
    std::string text = doc.dump(2) + "\n";
    out.add((fs::path(dir) / "font.json").string(), Bytes(text.begin(), text.end()));
    // Puts all the files in place together; if any one fails, none of the old files is replaced.
    out.commit();
    std::printf("%s: %d glyphs written to %s\n", path.c_str(), files, dir.c_str());
    return 0;
}

// ---------------------------------------------------------------------------
// preview

int preview(const std::string& path, const std::string& utf8, const std::string& out_path) {
    std::string text;
    // The text is converted before any file is opened, so text beyond Latin-1 is a usage error and
    // not a font error.
    if (!formats::utf8_to_latin1(utf8, text))
        usage("the text must be UTF-8 within Latin-1 (the runtime's 8-bit character set)");
    // Parsed with the shared format code only for its palette; the runtime then loads the same
    // file itself.
    Fnt fnt = load(path);
    if (!canvas::start(8)) cli::fail(path, "the runtime could not start");
    // The runtime's own loader is used, so the preview shows what the game would accept and draw;
    // id 0 means it refused the file.
    int id = load_fnt(path.c_str());
    if (id == 0) cli::fail(path, "the runtime refused to load it");
    int w = 0, h = 0;
    measure_text(id, text.c_str(), w, h);
    if (w <= 0 || h <= 0) cli::fail(path, "the text draws nothing in this font");
    constexpr int MARGIN = 4;
    // A MARGIN-pixel border on each side, so text measured at 40 x 12 gives a 48 x 20 sheet.
    BITMAP* sheet = canvas::new_sheet(8, w + 2 * MARGIN, h + 2 * MARGIN);
    if (!sheet) cli::fail(out_path, "too large to draw");
    // Region -1: clipped to the picture only. The background is palette index 0,
    // as on a cleared screen.
    draw_text(sheet, id, MARGIN, MARGIN, 0, 0, -1, text.c_str(), TEXT_STRING);
    // The sheet is 8-bit, so every pixel goes through the font's palette; index 0, the background,
    // comes out as that palette entry.
    formats::Picture pic = canvas::picture_of(sheet, fnt.palette);
    canvas::free_sheet(sheet);
    // The sheet is freed before the runtime stops, since it was made while the runtime was
    // running.
    canvas::stop();
    cli::write_png(out_path, pic);
    std::printf("%s: the text measures %d x %d pixels\n", out_path.c_str(), w, h);
    return 0;
}

}  // namespace

static int run(int argc, char** argv) {
    cli::start("vexo-fnt");
    std::vector<std::string> args(argv + 1, argv + argc);
    if (args.empty()) usage();
    const std::string& cmd = args[0];
    if (cmd == "--help" || cmd == "-h") {
        std::fputs(USAGE, stdout);
        return 0;
    }
    // make needs FONT, SIZE and OUT after the command; any options start at index 4.
    if (cmd == "make" && args.size() >= 4) {
        long size;
        if (!cli::parse_int(args[2], 4, 256, size)) usage("SIZE must be a whole number of pixels, 4..256");
        MakeOptions opt;
        for (size_t i = 4; i < args.size(); ++i) {
            const std::string& o = args[i];
            if (o != "--palette" && o != "--colours" && o != "--colors" && o != "--outline")
                usage("unknown option " + o);
            if (i + 1 >= args.size()) usage(o + " needs a value");
            // Takes the next argument as the value and moves past it, so options and values must
            // alternate.
            const std::string& v = args[++i];
            if (o == "--palette") opt.palette_file = v;
            else if (o == "--colours" || o == "--colors") opt.colours = parse_indices(v, "--colours");
            else opt.outline = parse_indices(v, "--outline").front();
        }
        return make(args[1], size, args[3], opt);
    }
    // extract and preview take exact argument counts; any other shape falls through to usage.
    if (cmd == "extract" && args.size() == 3) return extract(args[1], args[2]);
    if (cmd == "preview" && args.size() == 4) return preview(args[1], args[2], args[3]);
    usage();
}

// cli::main turns running out of memory into a one-line failure with the bad-input exit code.
int main(int argc, char** argv) { return cli::main(run, argc, argv); }
