// vexo-fpg: graphics collections to PNG pictures and a JSON manifest, and back.

#include <algorithm>
#include <cstdio>
#include <cstring>
#include <filesystem>
#include <map>
#include <nlohmann/json.hpp>
#include <set>
#include <string>
#include <vector>

#include "formats/canvas.h"
#include "formats/cli.h"
#include "formats/formats.h"
#include "runtime/vexo.h"

namespace fs = std::filesystem;
using formats::Bytes;
using formats::Depth;
using formats::Fpg;
using formats::FpgGraphic;
using formats::Palette;
using formats::Picture;
using json = nlohmann::ordered_json;

namespace {

const char USAGE[] =
    "usage: vexo-fpg list FILE\n"
    "       vexo-fpg extract FILE DIR\n"
    "       vexo-fpg pack DIR/collection.json OUT [--strict]\n"
    "       vexo-fpg preview FILE OUT.png\n";

[[noreturn]] void usage() {
    std::fputs(USAGE, stderr);
    std::exit(cli::EXIT_USAGE);
}

Fpg load(const std::string& path) {
    Bytes data;
    std::string error;
    Fpg fpg;
    if (!formats::read_file(path, data, error) || !formats::parse_fpg(data, fpg, error)) cli::fail(path, error);
    return fpg;
}

std::string hex(int r, int g, int b) {
    char s[8];
    std::snprintf(s, sizeof s, "#%02X%02X%02X", r & 0xFF, g & 0xFF, b & 0xFF);
    return s;
}

std::string palette_hex(const Palette& pal, int i) {
    return hex(formats::expand6(pal[3 * i]), formats::expand6(pal[3 * i + 1]), formats::expand6(pal[3 * i + 2]));
}

const char* kind_name(Depth d) { return d == Depth::bits8 ? "8-bit" : "16-bit"; }

// ---------------------------------------------------------------------------
// list

int list(const std::string& path) {
    Fpg fpg = load(path);
    std::printf("%s: %s collection, %zu graphics\n", path.c_str(), kind_name(fpg.depth), fpg.graphics.size());
    if (fpg.depth == Depth::bits8) {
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
        std::printf("palette: none (5-6-5 colours, %s transparent)\n", hex(0xFF, 0, 0xFF).c_str());
    }
    std::printf("%6s  %-9s  %-24s  %s\n", "code", "size", "control points", "description");
    for (const FpgGraphic& g : fpg.graphics) {
        std::string size = std::to_string(g.width) + "x" + std::to_string(g.height);
        std::string points;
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

int extract(const std::string& path, const std::string& dir) {
    Fpg fpg = load(path);
    json manifest;
    manifest["kind"] = kind_name(fpg.depth);
    if (fpg.depth == Depth::bits8) {
        cli::write((fs::path(dir) / "palette.pal").string(), formats::pal_bytes(fpg.palette));
        manifest["palette"] = "palette.pal";
    }
    json graphics = json::array();
    std::set<std::string> names;
    for (const FpgGraphic& g : fpg.graphics) {
        if (g.width <= 0 || g.height <= 0)
            cli::fail(path, "graphic " + std::to_string(g.code) + " has no pixels, which a PNG picture cannot hold");
        char base[32];
        std::snprintf(base, sizeof base, "%03d", g.code);
        std::string name = std::string(base) + ".png";
        for (int n = 2; names.count(name); ++n) name = std::string(base) + "-" + std::to_string(n) + ".png";
        names.insert(name);

        Picture pic;
        if (fpg.depth == Depth::bits8) {
            pic = formats::indexed_picture(g.width, g.height, std::vector<uint8_t>(g.pixels.begin(), g.pixels.end()),
                                           fpg.palette);
        } else {
            pic.width = g.width;
            pic.height = g.height;
            pic.pixels.reserve(g.pixels.size() * 4);
            for (uint16_t c : g.pixels) {
                int r = (c >> 11) & 31, gr = (c >> 5) & 63, b = c & 31;
                pic.pixels.push_back(static_cast<uint8_t>((r << 3) | (r >> 2)));
                pic.pixels.push_back(static_cast<uint8_t>((gr << 2) | (gr >> 4)));
                pic.pixels.push_back(static_cast<uint8_t>((b << 3) | (b >> 2)));
                pic.pixels.push_back(c == formats::MASK16 ? 0 : 255);
            }
        }
        cli::write_png((fs::path(dir) / name).string(), pic);

        json points = json::array();
        for (auto [x, y] : g.points) points.push_back({x, y});
        graphics.push_back({{"code", g.code},
                            {"description", formats::latin1_to_utf8(g.description)},
                            {"file", name},
                            {"points", points}});
    }
    manifest["graphics"] = graphics;
    std::string text = manifest.dump(2) + "\n";
    cli::write((fs::path(dir) / "collection.json").string(), Bytes(text.begin(), text.end()));
    std::printf("%s: %zu graphics written to %s\n", path.c_str(), fpg.graphics.size(), dir.c_str());
    return 0;
}

// ---------------------------------------------------------------------------
// pack

struct Manifest {
    Depth depth = Depth::bits8;
    std::string palette;  // resolved path, 8-bit only
    struct Entry {
        int32_t code;
        std::string description;  // Latin-1
        std::string file;         // resolved path
        std::vector<std::pair<uint16_t, uint16_t>> points;
    };
    std::vector<Entry> entries;
};

Manifest read_manifest(const std::string& path) {
    Bytes data;
    std::string error;
    if (!formats::read_file(path, data, error)) cli::fail(path, error);
    json doc;
    try {
        doc = json::parse(data.begin(), data.end());
    } catch (const json::parse_error& e) {
        size_t line = 1, column = 1;
        for (size_t i = 0; i + 1 < e.byte && i < data.size(); ++i) {
            if (data[i] == '\n') ++line, column = 1;
            else ++column;
        }
        cli::fail(path, "not valid JSON (line " + std::to_string(line) + ", column " + std::to_string(column) + ")");
    }
    if (!doc.is_object()) cli::fail(path, "not a collection manifest (expected a JSON object)");
    Manifest m;
    fs::path base = fs::path(path).parent_path();
    auto resolve = [&](const std::string& f) { return (base / f).string(); };

    if (!doc.contains("kind") || !doc["kind"].is_string()) cli::fail(path, "\"kind\" must be \"8-bit\" or \"16-bit\"");
    std::string kind = doc["kind"].get<std::string>();
    if (kind == "8-bit") m.depth = Depth::bits8;
    else if (kind == "16-bit") m.depth = Depth::bits16;
    else cli::fail(path, "\"kind\" must be \"8-bit\" or \"16-bit\", not \"" + kind + "\"");

    if (m.depth == Depth::bits8) {
        if (!doc.contains("palette") || !doc["palette"].is_string() || doc["palette"].get<std::string>().empty())
            cli::fail(path, "an 8-bit collection needs \"palette\": a PAL, FPG or PNG file");
        m.palette = resolve(doc["palette"].get<std::string>());
    }
    if (!doc.contains("graphics") || !doc["graphics"].is_array()) cli::fail(path, "\"graphics\" must be a list");
    int n = 0;
    for (const json& g : doc["graphics"]) {
        std::string at = "graphic " + std::to_string(++n) + ": ";
        if (!g.is_object()) cli::fail(path, at + "must be an object");
        if (!g.contains("code") || !g["code"].is_number_integer())
            cli::fail(path, at + "\"code\" must be a whole number");
        int64_t code = g["code"].get<int64_t>();
        if (code < INT32_MIN || code > INT32_MAX) cli::fail(path, at + "\"code\" is out of range");
        Manifest::Entry e;
        e.code = static_cast<int32_t>(code);
        if (g.contains("description")) {
            if (!g["description"].is_string()) cli::fail(path, at + "\"description\" must be text");
            if (!formats::utf8_to_latin1(g["description"].get<std::string>(), e.description))
                cli::fail(path, at + "\"description\" has a character outside Latin-1");
            if (e.description.size() >= formats::FPG_DESCRIPTION)
                cli::fail(path, at + "\"description\" is longer than 47 bytes");
        }
        if (!g.contains("file") || !g["file"].is_string() || g["file"].get<std::string>().empty())
            cli::fail(path, at + "\"file\" must name a PNG picture");
        e.file = resolve(g["file"].get<std::string>());
        if (g.contains("points")) {
            if (!g["points"].is_array()) cli::fail(path, at + "\"points\" must be a list of [x, y] pairs");
            for (const json& p : g["points"]) {
                if (!p.is_array() || p.size() != 2 || !p[0].is_number_integer() || !p[1].is_number_integer())
                    cli::fail(path, at + "each control point must be [x, y] with whole numbers");
                int64_t x = p[0].get<int64_t>(), y = p[1].get<int64_t>();
                if (x < 0 || x > 65535 || y < 0 || y > 65535)
                    cli::fail(path, at + "control point outside 0..65535");
                e.points.emplace_back(static_cast<uint16_t>(x), static_cast<uint16_t>(y));
            }
        }
        m.entries.push_back(std::move(e));
    }
    return m;
}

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
    for (int i = 255; i >= 1; --i) known[(pal[3 * i] << 12) | (pal[3 * i + 1] << 6) | pal[3 * i + 2]] = i;
    std::map<uint32_t, ColourUse> off;  // 8-bit colour -> use
    std::vector<uint16_t> out(size_t(pic.width) * pic.height);
    for (size_t p = 0; p < out.size(); ++p) {
        const uint8_t* c = &rgba[4 * p];
        if (c[3] < 128) continue;  // transparent: index 0
        uint32_t key6 = ((c[0] >> 2) << 12) | ((c[1] >> 2) << 6) | (c[2] >> 2);
        auto k = known.find(key6);
        if (k != known.end()) {
            out[p] = static_cast<uint16_t>(k->second);
            continue;
        }
        uint32_t key8 = (c[0] << 16) | (c[1] << 8) | c[2];
        ColourUse& use = off[key8];
        if (use.pixels++ == 0) {
            long best = -1;
            for (int i = 1; i < 256; ++i) {
                long dr = (c[0] >> 2) - pal[3 * i], dg = (c[1] >> 2) - pal[3 * i + 1], db = (c[2] >> 2) - pal[3 * i + 2];
                long d = dr * dr + dg * dg + db * db;
                if (best < 0 || d < best) best = d, use.nearest = i;
            }
        }
        out[p] = static_cast<uint16_t>(use.nearest);
    }
    std::vector<std::pair<uint32_t, ColourUse>> sorted(off.begin(), off.end());
    std::stable_sort(sorted.begin(), sorted.end(),
                     [](const auto& a, const auto& b) { return a.second.pixels > b.second.pixels; });
    for (const auto& [colour, use] : sorted) {
        cli::note(file, "colour " + hex(colour >> 16, colour >> 8, colour) + " (" + std::to_string(use.pixels) +
                            (use.pixels == 1 ? " pixel" : " pixels") + ") is not in the palette; nearest is index " +
                            std::to_string(use.nearest) + " " + palette_hex(pal, use.nearest));
    }
    inexact = inexact || !off.empty();
    return out;
}

int pack(const std::string& manifest_path, const std::string& out_path, bool strict) {
    Manifest m = read_manifest(manifest_path);
    Fpg fpg;
    fpg.depth = m.depth;
    std::string error;
    if (m.depth == Depth::bits8 && !formats::read_palette(m.palette, fpg.palette, error)) cli::fail(m.palette, error);
    bool inexact = false;
    for (const Manifest::Entry& e : m.entries) {
        Picture pic;
        if (!formats::read_png(e.file, pic, error)) cli::fail(e.file, error);
        FpgGraphic g;
        g.code = e.code;
        g.description = e.description;
        g.width = pic.width;
        g.height = pic.height;
        g.points = e.points;
        if (m.depth == Depth::bits8 && pic.indexed) {
            g.pixels.assign(pic.pixels.begin(), pic.pixels.end());
            int differ = 0;
            std::vector<bool> used(256);
            for (uint8_t i : pic.pixels) used[i] = true;
            for (size_t i = 1; i < 256; ++i) {
                if (!used[i]) continue;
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
            std::vector<uint8_t> rgba = formats::rgba_of(pic);
            g.pixels.resize(size_t(pic.width) * pic.height);
            for (size_t p = 0; p < g.pixels.size(); ++p) {
                const uint8_t* c = &rgba[4 * p];
                g.pixels[p] = c[3] < 128 ? formats::MASK16
                                         : static_cast<uint16_t>(((c[0] >> 3) << 11) | ((c[1] >> 2) << 5) | (c[2] >> 3));
            }
        }
        fpg.graphics.push_back(std::move(g));
    }
    if (strict && inexact) cli::fail(manifest_path, "colours outside the palette (--strict); nothing written");
    cli::write(out_path, formats::fpg_bytes(fpg));
    std::printf("%s: %s collection of %zu graphics\n", out_path.c_str(), kind_name(fpg.depth), fpg.graphics.size());
    return 0;
}

// ---------------------------------------------------------------------------
// preview

int preview(const std::string& path, const std::string& out_path) {
    Fpg fpg = load(path);
    if (!canvas::start(fpg.depth == Depth::bits8 ? 8 : 16)) cli::fail(path, "the runtime could not start");
    int id = load_fpg(path.c_str());
    if (id == 0) cli::fail(path, "the runtime refused to load it");
    // A sheet of every graphic the runtime keeps, in file order, rows of at most 640 pixels.
    constexpr int GAP = 4, ROW = 640;
    std::vector<std::pair<int, BITMAP*>> shown;
    std::set<int> seen;
    for (const FpgGraphic& g : fpg.graphics) {
        if (!seen.insert(g.code).second) continue;
        BITMAP* b = g.code >= 1 && g.code <= 999 ? graphic_bitmap(id, g.code) : nullptr;
        if (b) shown.emplace_back(g.code, b);
        else cli::note(path, "graphic " + std::to_string(g.code) + " is not shown: the runtime does not keep its code");
    }
    std::vector<std::array<int, 2>> at;
    int x = GAP, y = GAP, row_h = 0, width = 1, height = 1;
    for (auto [code, b] : shown) {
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
    canvas::free_sheet(sheet);
    canvas::stop();
    cli::write_png(out_path, pic);
    std::printf("%s: %zu graphics drawn\n", out_path.c_str(), shown.size());
    return 0;
}

}  // namespace

int main(int argc, char** argv) {
    cli::program = "vexo-fpg";
    std::vector<std::string> args(argv + 1, argv + argc);
    if (args.empty()) usage();
    if (args[0] == "--help" || args[0] == "-h") {
        std::fputs(USAGE, stdout);
        return 0;
    }
    const std::string& cmd = args[0];
    if (cmd == "list" && args.size() == 2) return list(args[1]);
    if (cmd == "extract" && args.size() == 3) return extract(args[1], args[2]);
    if (cmd == "pack" && (args.size() == 3 || (args.size() == 4 && args[3] == "--strict")))
        return pack(args[1], args[2], args.size() == 4);
    if (cmd == "preview" && args.size() == 3) return preview(args[1], args[2]);
    usage();
}
