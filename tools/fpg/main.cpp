// vexo-fpg: graphics collections to PNG pictures and a JSON manifest, and back.

#include <algorithm>
#include <cstdio>
#include <cstring>
#include <filesystem>
#include <map>
#include <set>
#include <string>
#include <vector>

#include "formats/canvas.h"
#include "formats/cli.h"
#include "formats/formats.h"
#include "formats/manifest.h"
#include "runtime/vexo.h"

namespace fs = std::filesystem;
using formats::Bytes;
using formats::Depth;
using formats::Fpg;
using formats::FpgGraphic;
using formats::Palette;
using formats::Picture;

namespace {

// Also printed for --help on stdout; usage() sends it to stderr.
const char USAGE[] =
    "usage: vexo-fpg list FILE\n"
    "       vexo-fpg extract FILE DIR\n"
    "       vexo-fpg pack DIR/collection.json OUT [--strict]\n"
    "       vexo-fpg preview FILE OUT.png\n";

// Exits with cli::EXIT_USAGE, so callers never continue after it.
[[noreturn]] void usage() {
    std::fputs(USAGE, stderr);
    std::exit(cli::EXIT_USAGE);
}

// Parse errors go to cli::fail with the file's path.
Fpg load(const std::string& path) {
    Bytes data = cli::read(path);
    std::string error;
    Fpg fpg;
    if (!formats::parse_fpg(data, fpg, error)) cli::fail(path, error);
    return fpg;
}

// Each channel is masked to one byte, so hex(colour >> 16, colour >> 8, colour) for 0x12AB34 gives
// "#12AB34"; seven characters and a NUL fit s.
std::string hex(int r, int g, int b) {
    char s[8];
    std::snprintf(s, sizeof s, "#%02X%02X%02X", r & 0xFF, g & 0xFF, b & 0xFF);
    return s;
}

// Palette entry i widened from 6 bits with expand6 and shown as #RRGGBB.
std::string palette_hex(const Palette& pal, int i) {
    return hex(formats::expand6(pal[3 * i]), formats::expand6(pal[3 * i + 1]), formats::expand6(pal[3 * i + 2]));
}

const char* kind_name(Depth d) { return d == Depth::bits8 ? "8-bit" : "16-bit"; }

// ---------------------------------------------------------------------------
// list

int list(const std::string& path) {
    // Prints a summary line, palette facts for 8-bit collections, then one row per graphic in file
    // order.
    Fpg fpg = load(path);
    std::printf("%s: %s collection, %zu graphics\n", path.c_str(), kind_name(fpg.depth), fpg.graphics.size());
    if (fpg.depth == Depth::bits8) {
        // distinct counts unique colours over all 256 entries; last is the highest non-black
        // index, or 0 when every entry is black.
        std::set<std::array<uint8_t, 3>> distinct;
        int last = 0;
        for (int i = 0; i < 256; ++i) {
            std::array<uint8_t, 3> c{fpg.palette[3 * i], fpg.palette[3 * i + 1], fpg.palette[3 * i + 2]};
            distinct.insert(c);
            if (c != std::array<uint8_t, 3>{0, 0, 0}) last = i;
        }
        std::printf("palette: %zu distinct colours, last non-black index %d, index 0 (transparent) %s\n",
                    distinct.size(), last, palette_hex(fpg.palette, 0).c_str());
    } else {
        // 16-bit collections have no palette; the transparent colour is shown as #FF00FF.
        std::printf("palette: none (5-6-5 colours, %s transparent)\n", hex(0xFF, 0, 0xFF).c_str());
    }
    std::printf("%6s  %-9s  %-24s  %s\n", "code", "size", "control points", "description");
    for (const FpgGraphic& g : fpg.graphics) {
        std::string size = std::to_string(g.width) + "x" + std::to_string(g.height);
        std::string points;
        // Points print as (x,y) separated by spaces, or - when there are none.
        for (auto [x, y] : g.points)
            points += (points.empty() ? "" : " ") + std::string("(") + std::to_string(x) + "," + std::to_string(y) + ")";
        if (points.empty()) points = "-";
        std::printf("%6d  %-9s  %-24s  %s\n", g.code, size.c_str(), points.c_str(),
                    formats::latin1_to_utf8(g.description).c_str());
    }
    return 0;
}

// ---------------------------------------------------------------------------
// extract

// The whole collection is checked first; each file is written as it is made,
// and the folder gets them all at once at the end, or none when one cannot
// be written.
int extract(const std::string& path, const std::string& dir) {
    // Every graphic is checked for a positive size before any output is added.
    Fpg fpg = load(path);
    for (const FpgGraphic& g : fpg.graphics)
        if (g.width <= 0 || g.height <= 0)
            cli::fail(path, "graphic " + std::to_string(g.code) +
                                " has no pixels, which a PNG picture cannot hold; nothing written");
    cli::Outputs out;
    if (fpg.depth == Depth::bits8) out.add((fs::path(dir) / "palette.pal").string(), formats::pal_bytes(fpg.palette));
    std::vector<std::string> files;
    std::set<std::string> names;
    for (FpgGraphic& g : fpg.graphics) {
        char base[32];
        // Pictures are named by code padded to three digits: code 7 is 007.png, a second 7 becomes
        // 007-2.png, a third 007-3.png, and -5 gives -05.png.
        std::snprintf(base, sizeof base, "%03d", g.code);
        std::string name = std::string(base) + ".png";
        for (int n = 2; names.count(name); ++n) name = std::string(base) + "-" + std::to_string(n) + ".png";
        names.insert(name);
        // files stays parallel to fpg.graphics for manifest_text.
        files.push_back(name);

        Picture pic;
        if (fpg.depth == Depth::bits8) {
            pic = formats::indexed_picture(g.width, g.height, std::vector<uint8_t>(g.pixels.begin(), g.pixels.end()),
                                           fpg.palette);
        } else {
            pic.width = g.width;
            pic.height = g.height;
            pic.pixels.reserve(g.pixels.size() * 4);
            for (uint16_t c : g.pixels) {
                // 5-6-5 colour: each field's top bits are repeated into its low bits, so red 31
                // becomes 255 and red 16 becomes 132.
                int r = (c >> 11) & 31, gr = (c >> 5) & 63, b = c & 31;
                pic.pixels.push_back(static_cast<uint8_t>((r << 3) | (r >> 2)));
                pic.pixels.push_back(static_cast<uint8_t>((gr << 2) | (gr >> 4)));
                pic.pixels.push_back(static_cast<uint8_t>((b << 3) | (b >> 2)));
                // Only MASK16 is transparent; every other colour is opaque.
                pic.pixels.push_back(c == formats::MASK16 ? 0 : 255);
            }
        }
        std::vector<uint16_t>().swap(g.pixels);  // done with: memory holds one picture's copies
        std::string at = (fs::path(dir) / name).string();
        // cli::png makes the PNG bytes, reporting failures against the picture's path.
        out.add(at, cli::png(at, pic));
    }
    std::string text = formats::manifest_text(fpg, files);
    out.add((fs::path(dir) / "collection.json").string(), Bytes(text.begin(), text.end()));
    out.commit();
    std::printf("%s: %zu graphics written to %s\n", path.c_str(), fpg.graphics.size(), dir.c_str());
    return 0;
}

// ---------------------------------------------------------------------------
// pack

// Manifests are small: a larger file is not one.
constexpr uint64_t MANIFEST_LIMIT = 64u << 20;

formats::Manifest read_manifest(const std::string& path) {
    // The manifest's own folder is the base for the file names it lists; notes are reported but do
    // not stop packing.
    Bytes data = cli::read(path, MANIFEST_LIMIT);
    formats::Manifest m;
    std::string error;
    if (!formats::parse_manifest(data, fs::path(path).parent_path().string(), m, error)) cli::fail(path, error);
    for (const std::string& note : m.notes) cli::note(path, note);
    return m;
}

// pixels counts how many pixels had this colour; nearest is the index chosen for it.
struct ColourUse {
    long pixels = 0;
    int nearest = 0;
};

// Maps a true-colour picture to the palette: transparent pixels to index 0,
// every other colour to the index of the same 6-bit colour, or to the nearest
// one (reported). Index 0 is never used for an opaque pixel.
std::vector<uint16_t> map_to_palette(const Picture& pic, const Palette& pal, const std::string& file, bool& inexact) {
    std::vector<uint8_t> rgba = formats::rgba_of(pic);
    std::map<uint32_t, int> known;  // 6-bit colour -> index
    // Filled from 255 down to 1, so when a 6-bit colour appears at several indices the lowest
    // wins; index 0 is left out so it stays for transparency.
    for (int i = 255; i >= 1; --i) known[(pal[3 * i] << 12) | (pal[3 * i + 1] << 6) | pal[3 * i + 2]] = i;
    std::map<uint32_t, ColourUse> off;  // 8-bit colour -> use
    std::vector<uint16_t> out(size_t(pic.width) * pic.height);
    for (size_t p = 0; p < out.size(); ++p) {
        const uint8_t* c = &rgba[4 * p];
        // out starts all zero, so skipping leaves index 0.
        if (c[3] < 128) continue;  // transparent: index 0
        // The pixel's 6-bit colour packed into 18 bits: (200, 100, 50) becomes 50, 25, 12.
        uint32_t key6 = ((c[0] >> 2) << 12) | ((c[1] >> 2) << 6) | (c[2] >> 2);
        auto k = known.find(key6);
        if (k != known.end()) {
            out[p] = static_cast<uint16_t>(k->second);
            continue;
        }
        uint32_t key8 = (c[0] << 16) | (c[1] << 8) | c[2];
        ColourUse& use = off[key8];
        // The nearest index is searched once per distinct 8-bit colour, on its first pixel.
        if (use.pixels++ == 0) {
            long best = -1;
            // Squared distance in 6-bit space over indices 1..255; the strict comparison keeps the
            // lowest index on ties.
            for (int i = 1; i < 256; ++i) {
                long dr = (c[0] >> 2) - pal[3 * i], dg = (c[1] >> 2) - pal[3 * i + 1], db = (c[2] >> 2) - pal[3 * i + 2];
                long d = dr * dr + dg * dg + db * db;
                if (best < 0 || d < best) best = d, use.nearest = i;
            }
        }
        out[p] = static_cast<uint16_t>(use.nearest);
    }
    // Reported most-used first; the stable sort keeps ties in ascending colour order from the map.
    std::vector<std::pair<uint32_t, ColourUse>> sorted(off.begin(), off.end());
    std::stable_sort(sorted.begin(), sorted.end(),
                     [](const auto& a, const auto& b) { return a.second.pixels > b.second.pixels; });
    for (const auto& [colour, use] : sorted) {
        cli::note(file, "colour " + hex(colour >> 16, colour >> 8, colour) + " (" + std::to_string(use.pixels) +
                            (use.pixels == 1 ? " pixel" : " pixels") + ") is not in the palette; nearest is index " +
                            std::to_string(use.nearest) + " " + palette_hex(pal, use.nearest));
    }
    // inexact is only ever set, so once any colour was approximated it stays true across pictures.
    inexact = inexact || !off.empty();
    return out;
}

// Builds the collection from the manifest, writing each record as soon as its picture is
// converted.
int pack(const std::string& manifest_path, const std::string& out_path, bool strict) {
    formats::Manifest m = read_manifest(manifest_path);
    Fpg fpg;
    fpg.depth = m.depth;
    fpg.signature_byte = m.signature_byte;
    fpg.palette_tail = m.palette_tail;
    std::string error;
    if (m.depth == Depth::bits8) {
        // cli::inputs gets every input path, palette and pictures.
        cli::inputs.push_back(m.palette);
        if (!formats::read_palette(m.palette, fpg.palette, error)) cli::fail(m.palette, error);
    }
    for (const formats::ManifestEntry& e : m.entries) cli::inputs.push_back(e.file);
    // Each graphic goes out as it is made: memory holds one picture at a
    // time, however many the manifest names.
    cli::Outputs out;
    out.start(out_path);
    // fpg_head_bytes receives fpg before any graphic is added, with depth, signature byte, tail
    // and, for 8-bit, palette already set.
    out.write(formats::fpg_head_bytes(fpg));
    bool inexact = false;
    size_t count = 0;
    for (const formats::ManifestEntry& e : m.entries) {
        Picture pic;
        if (!formats::read_png(e.file, pic, error)) cli::fail(e.file, error);
        FpgGraphic g;
        g.code = e.code;
        g.description = e.description;
        g.has_description_bytes = e.has_description_bytes;
        g.description_bytes = e.description_bytes;
        g.width = pic.width;
        g.height = pic.height;
        g.points = e.points;
        // An indexed picture packed into an 8-bit collection keeps its indices; its colours are
        // only compared with the collection palette.
        if (m.depth == Depth::bits8 && pic.indexed) {
            g.pixels.assign(pic.pixels.begin(), pic.pixels.end());
            int differ = 0;
            std::vector<bool> used(256);
            // Index 0 is skipped below: it means transparent whatever colour the picture gives it.
            for (uint8_t i : pic.pixels) used[i] = true;
            for (size_t i = 1; i < 256; ++i) {
                if (!used[i]) continue;
                // A used index past the picture's own palette counts as differing.
                if (i >= pic.palette.size()) ++differ;
                else
                    for (int k = 0; k < 3; ++k)
                        if ((pic.palette[i][k] >> 2) != fpg.palette[3 * i + k]) {
                            ++differ;
                            break;
                        }
            }
            if (differ)
                cli::note(e.file, "indexed picture drawn with another palette (" + std::to_string(differ) +
                                      " of its colours differ); its indices are kept, save it in true colour to have its colours matched");
        } else if (m.depth == Depth::bits8) {
            g.pixels = map_to_palette(pic, fpg.palette, e.file, inexact);
        } else {
            // 16-bit: alpha under 128 becomes MASK16, other colours pack 5-6-5, (255, 128, 0)
            // becoming 0xFC00.
            std::vector<uint8_t> rgba = formats::rgba_of(pic);
            g.pixels.resize(size_t(pic.width) * pic.height);
            for (size_t p = 0; p < g.pixels.size(); ++p) {
                const uint8_t* c = &rgba[4 * p];
                g.pixels[p] = c[3] < 128 ? formats::MASK16
                                         : static_cast<uint16_t>(((c[0] >> 3) << 11) | ((c[1] >> 2) << 5) | (c[2] >> 3));
            }
        }
        // Picture and graphic are cleared before the next one so only one is held at a time.
        pic = Picture{};
        Bytes record;
        append_fpg_graphic(record, fpg.depth, g);
        g = FpgGraphic{};
        out.write(record);
        ++count;
    }
    // Checked after every graphic so all colour notes are printed first; failing here comes before
    // commit.
    if (strict && inexact) cli::fail(manifest_path, "colours outside the palette (--strict); nothing written");
    out.commit();
    std::printf("%s: %s collection of %zu graphics\n", out_path.c_str(), kind_name(fpg.depth), count);
    return 0;
}

// ---------------------------------------------------------------------------
// preview

int preview(const std::string& path, const std::string& out_path) {
    Fpg fpg = load(path);
    // The runtime is started at the collection's depth and loads the same file; id 0 means it
    // refused.
    if (!canvas::start(fpg.depth == Depth::bits8 ? 8 : 16)) cli::fail(path, "the runtime could not start");
    int id = load_fpg(path.c_str());
    if (id == 0) cli::fail(path, "the runtime refused to load it");
    // A sheet of every graphic the runtime keeps, in file order, rows of at most 640 pixels.
    constexpr int GAP = 4, ROW = 640;
    std::vector<std::pair<int, BITMAP*>> shown;
    std::set<int> seen;
    for (const FpgGraphic& g : fpg.graphics) {
        // Only the first graphic with each code is drawn, and codes outside 1..999 are not asked
        // for.
        if (!seen.insert(g.code).second) continue;
        BITMAP* b = g.code >= 1 && g.code <= 999 ? graphic_bitmap(id, g.code) : nullptr;
        if (b) shown.emplace_back(g.code, b);
        else cli::note(path, "graphic " + std::to_string(g.code) + " is not shown: the runtime does not keep its code");
    }
    std::vector<std::array<int, 2>> at;
    // width and height start at 1 so a collection with nothing shown still gets a 1x1 sheet.
    int x = GAP, y = GAP, row_h = 0, width = 1, height = 1;
    for (auto [code, b] : shown) {
        // A graphic starts a new row when it would pass 640 pixels, unless it is first in its row:
        // widths 300, 300, 100 put two on the first row (x 4 and 308) and wrap the third, as 612 +
        // 100 + 4 > 640.
        if (x > GAP && x + canvas::width_of(b) + GAP > ROW) x = GAP, y += row_h + GAP, row_h = 0;
        at.push_back({x, y});
        width = std::max(width, x + canvas::width_of(b) + GAP);
        height = std::max(height, y + canvas::height_of(b) + GAP);
        x += canvas::width_of(b) + GAP;
        row_h = std::max(row_h, canvas::height_of(b));
    }
    // The background is palette index 0, or black.
    BITMAP* sheet = canvas::new_sheet(fpg.depth == Depth::bits8 ? 8 : 16, width, height);
    if (!sheet) cli::fail(out_path, "too large to draw");
    for (size_t i = 0; i < shown.size(); ++i) canvas::draw(sheet, shown[i].second, at[i][0], at[i][1]);
    Picture pic = canvas::picture_of(sheet, fpg.palette);
    // The sheet is freed and the runtime stopped before the PNG is written.
    canvas::free_sheet(sheet);
    canvas::stop();
    cli::write_png(out_path, pic);
    std::printf("%s: %zu graphics drawn\n", out_path.c_str(), shown.size());
    return 0;
}

}  // namespace

static int run(int argc, char** argv) {
    cli::start("vexo-fpg");
    std::vector<std::string> args(argv + 1, argv + argc);
    if (args.empty()) usage();
    // --help prints usage to stdout and succeeds; anything else unrecognised goes to usage().
    if (args[0] == "--help" || args[0] == "-h") {
        std::fputs(USAGE, stdout);
        return 0;
    }
    const std::string& cmd = args[0];
    if (cmd == "list" && args.size() == 2) return list(args[1]);
    if (cmd == "extract" && args.size() == 3) return extract(args[1], args[2]);
    // --strict is accepted only as the fourth argument.
    if (cmd == "pack" && (args.size() == 3 || (args.size() == 4 && args[3] == "--strict")))
        return pack(args[1], args[2], args.size() == 4);
    if (cmd == "preview" && args.size() == 3) return preview(args[1], args[2]);
    // usage() does not return, so run needs no final return.
    usage();
}

int main(int argc, char** argv) { return cli::main(run, argc, argv); }
