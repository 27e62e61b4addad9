// The content tools for game makers, driven as programs: round trips over the
// game's own collection and font, the errors for malformed inputs, the report
// of colours missing from a palette, and fonts made from a TrueType font as
// the runtime measures and draws them.
#include <ft2build.h>
#include FT_FREETYPE_H
#include <gtest/gtest.h>
#include <fcntl.h>
#include <sched.h>
#include <signal.h>
#include <sys/mount.h>
#include <sys/resource.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#include <algorithm>
#include <chrono>
#include <cstdio>
#include <cstring>
#include <filesystem>
#include <functional>
#include <fstream>
#include <map>
#include <sstream>
#include <string>
#include <vector>

#include "formats/formats.h"
#include "support/test_support.h"

namespace fs = std::filesystem;
using formats::Bytes;

namespace {

const std::string GAME_FPG = std::string(KELBIX_GAME_DIR) + "/fpg/kelbix.fpg";
const std::string GAME_FNT = std::string(KELBIX_GAME_DIR) + "/fnt/kelbix.fnt";
const std::string DEJAVU = "/usr/share/fonts/truetype/dejavu/DejaVuSans.ttf";

struct Outcome {
    int code = -1;
    std::string out, err;
};

std::string slurp(const std::string& path) {
    std::ifstream f(path, std::ios::binary);
    std::stringstream ss;
    ss << f.rdbuf();
    return ss.str();
}

Bytes bytes_of(const std::string& path) {
    std::string s = slurp(path);
    return Bytes(s.begin(), s.end());
}

void put(const std::string& path, const std::string& text) { std::ofstream(path, std::ios::binary) << text; }
void put(const std::string& path, const Bytes& b) {
    std::ofstream(path, std::ios::binary).write(reinterpret_cast<const char*>(b.data()), std::streamsize(b.size()));
}

std::string quote(const std::string& s) {
    std::string q = "'";
    for (char c : s) q += c == '\'' ? std::string("'\\''") : std::string(1, c);
    return q + "'";
}

class ContentTools : public ::testing::Test {
protected:
    std::string dir;
    void SetUp() override { dir = make_temp_dir("tools"); }
    void TearDown() override { fs::remove_all(dir); }

    std::string at(const std::string& name) const { return dir + "/" + name; }

    Outcome run(const std::string& tool, const std::vector<std::string>& args) const {
        // A tool that blocks (on a pipe, say) fails the test instead of hanging it.
        std::string cmd = "timeout -k 5 60 " + quote(tool);
        for (const std::string& a : args) cmd += " " + quote(a);
        cmd += " >" + quote(at(".out")) + " 2>" + quote(at(".err"));
        Outcome r;
        int status = std::system(cmd.c_str());
        r.code = WIFEXITED(status) ? WEXITSTATUS(status) : -1;
        EXPECT_NE(r.code, 124) << tool << " ran out of time";
        r.out = slurp(at(".out"));
        r.err = slurp(at(".err"));
        fs::remove(at(".out"));
        fs::remove(at(".err"));
        return r;
    }
    Outcome fpg(const std::vector<std::string>& args) const { return run(VEXO_FPG, args); }
    Outcome fnt(const std::vector<std::string>& args) const { return run(VEXO_FNT, args); }
};

formats::Palette test_palette() {
    formats::Palette p;
    p.fill(63);  // white everywhere but the first colours
    const uint8_t first[] = {0, 0, 0, 63, 0, 0, 0, 63, 0, 0, 0, 63};
    std::copy(std::begin(first), std::end(first), p.begin());
    return p;
}

Bytes png_of(const formats::Picture& pic) {
    Bytes b;
    std::string error;
    EXPECT_TRUE(formats::png_bytes(pic, b, error)) << error;
    return b;
}

// ---------------------------------------------------------------------------
// Round trips

TEST_F(ContentTools, GameCollectionExtractsAndPacksBackToTheSameBytes) {
    Outcome x = fpg({"extract", GAME_FPG, at("k")});
    ASSERT_EQ(x.code, 0) << x.err;
    Outcome p = fpg({"pack", at("k/collection.json"), at("again.fpg")});
    ASSERT_EQ(p.code, 0) << p.err;
    EXPECT_EQ(p.err, "");
    EXPECT_TRUE(bytes_of(GAME_FPG) == bytes_of(at("again.fpg")));

    // The pictures are what the game draws: indexed, the collection's palette,
    // index 0 transparent.
    formats::Fpg game;
    std::string error;
    ASSERT_TRUE(formats::parse_fpg(bytes_of(GAME_FPG), game, error)) << error;
    formats::Picture pic;
    ASSERT_TRUE(formats::read_png(at("k/003.png"), pic, error)) << error;
    ASSERT_TRUE(pic.indexed);
    EXPECT_EQ(pic.alpha[0], 0);
    const formats::FpgGraphic& g = game.graphics[2];
    ASSERT_EQ(g.code, 3);
    EXPECT_EQ(pic.width, g.width);
    EXPECT_TRUE(std::equal(pic.pixels.begin(), pic.pixels.end(), g.pixels.begin(), g.pixels.end()));
    EXPECT_EQ(pic.palette[1][0], formats::expand6(game.palette[3]));

    Outcome l = fpg({"list", GAME_FPG});
    EXPECT_EQ(l.code, 0);
    EXPECT_NE(l.out.find("8-bit collection, 59 graphics"), std::string::npos) << l.out;
    EXPECT_NE(l.out.find("(3,3)"), std::string::npos) << "control points are listed";
}

TEST_F(ContentTools, SixteenBitCollectionRoundTripsWithItsMaskAndPoints) {
    formats::Fpg c;
    c.depth = formats::Depth::bits16;
    c.graphics.push_back({7, "señal", 3, 2, {{1, 0}, {65535, 2}}, {0xF800, formats::MASK16, 0x07E0, 0x001F, 0xFFFF, 0x0841}});
    c.graphics.push_back({900, "", 1, 1, {}, {formats::MASK16}});
    put(at("c16.fpg"), formats::fpg_bytes(c));

    ASSERT_EQ(fpg({"extract", at("c16.fpg"), at("x")}).code, 0);
    formats::Picture pic;
    std::string error;
    ASSERT_TRUE(formats::read_png(at("x/007.png"), pic, error)) << error;
    ASSERT_FALSE(pic.indexed);
    EXPECT_EQ(pic.pixels[3], 255);
    EXPECT_EQ(pic.pixels[7], 0) << "the mask colour is transparent";
    EXPECT_EQ((std::vector<uint8_t>(pic.pixels.begin(), pic.pixels.begin() + 3)), (std::vector<uint8_t>{255, 0, 0}));

    Outcome p = fpg({"pack", at("x/collection.json"), at("again.fpg")});
    ASSERT_EQ(p.code, 0) << p.err;
    EXPECT_TRUE(bytes_of(at("c16.fpg")) == bytes_of(at("again.fpg")));
}

TEST_F(ContentTools, GameFontReadsWritesAndExtractsFaithfully) {
    Bytes game = bytes_of(GAME_FNT);
    formats::Fnt f;
    std::string error;
    ASSERT_TRUE(formats::parse_fnt(game, f, error)) << error;
    EXPECT_TRUE(formats::fnt_bytes(f) == game);

    Outcome x = fnt({"extract", GAME_FNT, at("f")});
    ASSERT_EQ(x.code, 0) << x.err;
    formats::Picture n_tilde;
    ASSERT_TRUE(formats::read_png(at("f/241.png"), n_tilde, error)) << error;  // ñ at its Latin-1 code
    EXPECT_TRUE(n_tilde.pixels == f.chars[0xF1].pixels);
    std::string manifest = slurp(at("f/font.json"));
    EXPECT_NE(manifest.find("\"character\": \"ñ\""), std::string::npos);
}

// ---------------------------------------------------------------------------
// Bad input: one line naming the file and the fault, a nonzero exit, and no
// output written (an older output left as it was).

TEST_F(ContentTools, MalformedInputsGiveOneLineAndWriteNothing) {
    Bytes game_fpg = bytes_of(GAME_FPG), game_fnt = bytes_of(GAME_FNT);
    put(at("text.txt"), "just some words\n");
    put(at("short.fpg"), Bytes(game_fpg.begin(), game_fpg.begin() + 2000));
    put(at("nopal.fpg"), Bytes(game_fpg.begin(), game_fpg.begin() + 500));
    Bytes negative = formats::fpg_bytes({formats::Depth::bits16, {}, {{1, "", 1, 1, {}, {0}}}});
    negative[8 + 60] = 0xFF, negative[8 + 61] = 0xFF, negative[8 + 62] = 0xFF, negative[8 + 63] = 0xFF;
    put(at("negative.fpg"), negative);
    put(at("short.fnt"), Bytes(game_fnt.begin(), game_fnt.begin() + 3000));
    Bytes past = game_fnt;
    past.resize(formats::FNT_HEADER + 10);  // the first glyph's pixels are cut off
    put(at("past.fnt"), past);
    put(at("bad.png"), Bytes{0x89, 'P', 'N', 'G', '\r', '\n', 0x1A, '\n', 0, 0, 0, 13, 'I', 'H', 'D', 'R', 1, 2});
    put(at("pal.pal"), formats::pal_bytes(test_palette()));
    put(at("dot.png"), png_of(formats::indexed_picture(1, 1, {1}, test_palette())));
    auto manifest = [&](const std::string& name, const std::string& body) {
        put(at(name), body);
        return at(name);
    };
    const std::string ok_graphic = R"({"code": 1, "file": "dot.png"})";
    std::string not_json = manifest("not.json", "{\n  \"kind\": 8-bit\n}");
    std::string bad_kind = manifest("kind.json", R"({"kind": "24-bit", "graphics": []})");
    std::string no_palette = manifest("nopal.json", R"({"kind": "8-bit", "graphics": []})");
    std::string missing_palette =
        manifest("mpal.json", R"({"kind": "8-bit", "palette": "gone.pal", "graphics": []})");
    std::string text_palette =
        manifest("tpal.json", R"({"kind": "8-bit", "palette": "text.txt", "graphics": []})");
    std::string missing_png = manifest(
        "mpng.json", R"({"kind": "8-bit", "palette": "pal.pal", "graphics": [{"code": 1, "file": "gone.png"}]})");
    std::string text_png = manifest(
        "tpng.json", R"({"kind": "8-bit", "palette": "pal.pal", "graphics": [{"code": 1, "file": "text.txt"}]})");
    std::string bad_png = manifest(
        "bpng.json", R"({"kind": "8-bit", "palette": "pal.pal", "graphics": [{"code": 1, "file": "bad.png"}]})");
    std::string far_point = manifest("point.json", R"({"kind": "8-bit", "palette": "pal.pal", "graphics": [)" +
                                                       std::string(R"({"code": 1, "file": "dot.png", "points": [[3, 70000]]})") +
                                                       "]}");
    std::string code_text = manifest(
        "code.json", R"({"kind": "16-bit", "graphics": [)" + ok_graphic + R"(, {"code": "two", "file": "dot.png"}]})");
    const std::string pal_ok = R"({"kind": "8-bit", "palette": "pal.pal", "graphics": [)";
    std::string ok = manifest("ok.json", pal_ok + ok_graphic + "]}");
    std::string huge_code = manifest("huge.json", pal_ok + R"({"code": 1e400, "file": "dot.png"}]})");
    std::string huge_point =
        manifest("hugep.json", pal_ok + R"({"code": 1, "file": "dot.png", "points": [[1e999, 0]]}]})");
    std::string long_code =
        manifest("long.json", pal_ok + R"({"code": )" + std::string(100000, '7') + R"(, "file": "dot.png"}]})");
    std::string wrapping_code =
        manifest("wrap.json", pal_ok + R"({"code": 18446744073709551615, "file": "dot.png"}]})");
    std::string device_palette = manifest("devpal.json", R"({"kind": "8-bit", "palette": "/dev/zero", "graphics": []})");
    std::string folder_png = manifest("fpng.json", pal_ok + R"({"code": 1, "file": ".."}]})");
    std::string into_itself = manifest("self.json", pal_ok + ok_graphic + "]}");
    ASSERT_EQ(mkfifo(at("pipe").c_str(), 0600), 0);
    Bytes empty_graphic = formats::fpg_bytes({formats::Depth::bits16, {}, {{1, "", 1, 1, {}, {0}}, {2, "", 5, 0, {}, {}}}});
    put(at("zero.fpg"), empty_graphic);
    const std::string fpg_tool = VEXO_FPG, fnt_tool = VEXO_FNT;

    struct Case {
        std::string tool;
        std::vector<std::string> args;
        int code;
        std::string line;  // the whole line, or its start when it ends in "..."
    };
    const std::vector<Case> cases = {
        {fpg_tool, {"list", at("gone.fpg")}, 1, "vexo-fpg: " + at("gone.fpg") + ": cannot open (No such file or directory)"},
        {fpg_tool, {"list", dir}, 1, "vexo-fpg: " + dir + ": is a folder, not a file"},
        {fpg_tool, {"list", at("text.txt")}, 1, "vexo-fpg: " + at("text.txt") + ": not a graphics collection (no fpg or c16 signature)"},
        {fpg_tool, {"list", at("nopal.fpg")}, 1, "vexo-fpg: " + at("nopal.fpg") + ": cut short inside its palette"},
        {fpg_tool, {"extract", at("short.fpg"), at("out")}, 1,
         "vexo-fpg: " + at("short.fpg") + ": graphic 1 (at byte 1352): points or pixels cut short by the end of the file"},
        {fpg_tool, {"list", at("negative.fpg")}, 1,
         "vexo-fpg: " + at("negative.fpg") + ": graphic 1 (at byte 8): negative number of control points"},
        {fpg_tool, {"pack", at("gone.json"), at("out.fpg")}, 1, "vexo-fpg: " + at("gone.json") + ": cannot open (No such file or directory)"},
        {fpg_tool, {"pack", not_json, at("out.fpg")}, 1, "vexo-fpg: " + not_json + ": not valid JSON (line 2, column 13)"},
        {fpg_tool, {"pack", bad_kind, at("out.fpg")}, 1,
         "vexo-fpg: " + bad_kind + ": \"kind\" must be \"8-bit\" or \"16-bit\", not \"24-bit\""},
        {fpg_tool, {"pack", no_palette, at("out.fpg")}, 1,
         "vexo-fpg: " + no_palette + ": an 8-bit collection needs \"palette\": a PAL, FPG or PNG file"},
        {fpg_tool, {"pack", missing_palette, at("out.fpg")}, 1, "vexo-fpg: " + at("gone.pal") + ": cannot open (No such file or directory)"},
        {fpg_tool, {"pack", text_palette, at("out.fpg")}, 1,
         "vexo-fpg: " + at("text.txt") + ": has no palette (not a PAL, FPG, FNT, MAP or indexed PNG file)"},
        {fpg_tool, {"pack", missing_png, at("out.fpg")}, 1, "vexo-fpg: " + at("gone.png") + ": cannot open (No such file or directory)"},
        {fpg_tool, {"pack", text_png, at("out.fpg")}, 1, "vexo-fpg: " + at("text.txt") + ": not a PNG picture"},
        {fpg_tool, {"pack", bad_png, at("out.fpg")}, 1, "vexo-fpg: " + at("bad.png") + ": damaged PNG picture (..."},
        {fpg_tool, {"pack", far_point, at("out.fpg")}, 1, "vexo-fpg: " + far_point + ": graphic 1: control point [3,70000] outside 0..65535"},
        {fpg_tool, {"pack", code_text, at("out.fpg")}, 1, "vexo-fpg: " + code_text + ": graphic 2: \"code\" must be a whole number, not \"two\""},
        {fpg_tool, {"pack", code_text}, 2, "usage: vexo-fpg list FILE"},
        {fnt_tool, {"preview", at("text.txt"), "hola", at("out.png")}, 1, "vexo-fnt: " + at("text.txt") + ": not a font (no fnt signature)"},
        {fnt_tool, {"preview", at("short.fnt"), "hola", at("out.png")}, 1,
         "vexo-fnt: " + at("short.fnt") + ": cut short inside its 5452-byte header"},
        {fnt_tool, {"extract", at("past.fnt"), at("out")}, 1,
         "vexo-fnt: " + at("past.fnt") + ": the glyph of character 33 runs past the end of the file"},
        {fnt_tool, {"make", at("gone.ttf"), "16", at("out.fnt")}, 1, "vexo-fnt: " + at("gone.ttf") + ": cannot open (No such file or directory)"},
        {fnt_tool, {"make", at("text.txt"), "16", at("out.fnt")}, 1, "vexo-fnt: " + at("text.txt") + ": not a font FreeType can read"},
        {fnt_tool, {"make", DEJAVU, "16", at("out.fnt"), "--palette", at("nopal.fpg")}, 1,
         "vexo-fnt: " + at("nopal.fpg") + ": cut short inside its palette"},
        {fnt_tool, {"make", DEJAVU, "big", at("out.fnt")}, 2, "vexo-fnt: SIZE must be a whole number of pixels, 4..256"},
        {fnt_tool, {"make", DEJAVU, "16", at("out.fnt"), "--colours", "0"}, 2,
         "vexo-fnt: --colours takes palette indices 1..255 (0 is transparent), not \"0\""},
        {fnt_tool, {"preview", GAME_FNT, "\xe4\xb8\xad", at("out.png")}, 2,
         "vexo-fnt: the text must be UTF-8 within Latin-1 (the runtime's 8-bit character set)"},
        // Numbers JSON cannot hold, and codes the file cannot.
        {fpg_tool, {"pack", huge_code, at("out.fpg")}, 1, "vexo-fpg: " + huge_code + ": \"code\": the number 1e400 is out of range"},
        {fpg_tool, {"pack", huge_point, at("out.fpg")}, 1, "vexo-fpg: " + huge_point + ": \"points\": the number 1e999 is out of range"},
        {fpg_tool, {"pack", long_code, at("out.fpg")}, 1,
         "vexo-fpg: " + long_code + ": \"code\": the number " + std::string(40, '7') + "... is out of range"},
        {fpg_tool, {"pack", wrapping_code, at("out.fpg")}, 1,
         "vexo-fpg: " + wrapping_code + ": graphic 1: \"code\" 18446744073709551615 is out of range (the file keeps 32 bits)"},
        // Inputs that are not regular files, refused before they are read.
        {fpg_tool, {"list", "/dev/zero"}, 1, "vexo-fpg: /dev/zero: is a device, not a regular file"},
        {fpg_tool, {"list", at("pipe")}, 1, "vexo-fpg: " + at("pipe") + ": is a named pipe, not a regular file"},
        {fpg_tool, {"pack", "/dev/urandom", at("out.fpg")}, 1, "vexo-fpg: /dev/urandom: is a device, not a regular file"},
        {fpg_tool, {"pack", device_palette, at("out.fpg")}, 1, "vexo-fpg: /dev/zero: is a device, not a regular file"},
        {fpg_tool, {"pack", folder_png, at("out.fpg")}, 1, "vexo-fpg: " + dir + "/..: is a folder, not a file"},
        {fnt_tool, {"make", "/dev/zero", "16", at("out.fnt")}, 1, "vexo-fnt: /dev/zero: is a device, not a regular file"},
        {fnt_tool, {"make", DEJAVU, "16", at("out.fnt"), "--palette", at("pipe")}, 1,
         "vexo-fnt: " + at("pipe") + ": is a named pipe, not a regular file"},
        {fnt_tool, {"preview", at("pipe"), "hola", at("out.png")}, 1, "vexo-fnt: " + at("pipe") + ": is a named pipe, not a regular file"},
        {fnt_tool, {"make", DEJAVU, " 20", at("out.fnt")}, 2, "vexo-fnt: SIZE must be a whole number of pixels, 4..256"},
        // Outputs that are not regular files, or are inputs, or need new folders.
        {fpg_tool, {"pack", ok, "/dev/null"}, 1, "vexo-fpg: /dev/null: is a device, not a regular file; nothing written"},
        {fpg_tool, {"pack", ok, at("pipe")}, 1, "vexo-fpg: " + at("pipe") + ": is a named pipe, not a regular file; nothing written"},
        {fpg_tool, {"pack", ok, dir}, 1, "vexo-fpg: " + dir + ": is a folder, not a file; nothing written"},
        {fpg_tool, {"pack", into_itself, into_itself}, 1, "vexo-fpg: " + into_itself + ": is also an input; nothing written"},
        {fpg_tool, {"pack", ok, at("dot.png")}, 1, "vexo-fpg: " + at("dot.png") + ": is also an input; nothing written"},
        {fpg_tool, {"pack", ok, at("pal.pal")}, 1, "vexo-fpg: " + at("pal.pal") + ": is also an input; nothing written"},
        {fnt_tool, {"make", DEJAVU, "16", at("pal.pal"), "--palette", at("pal.pal")}, 1,
         "vexo-fnt: " + at("pal.pal") + ": is also an input; nothing written"},
        {fpg_tool, {"pack", ok, "/proc/kelbix/out.fpg"}, 1, "vexo-fpg: /proc/kelbix/out.fpg: cannot be written (..."},
        // Its folders are made, then its name is longer than a folder takes: they go again.
        {fpg_tool, {"pack", ok, at("out/deep/" + std::string(256, 'o'))}, 1,
         "vexo-fpg: " + at("out/deep/" + std::string(256, 'o')) + ": cannot be written (File name too long)"},
        {fpg_tool, {"pack", ok, at("dot.png/out/out.fpg")}, 1, "vexo-fpg: " + at("dot.png/out/out.fpg") + ": cannot be written (..."},
        // A collection a picture cannot hold is refused before anything is written.
        {fpg_tool, {"extract", at("zero.fpg"), at("out")}, 1,
         "vexo-fpg: " + at("zero.fpg") + ": graphic 2 has no pixels, which a PNG picture cannot hold; nothing written"},
    };
    const std::string older = "an older output, left as it was";
    for (const Case& c : cases) {
        std::string trace = c.args[0];
        for (size_t i = 1; i < c.args.size(); ++i) trace += " " + c.args[i];
        SCOPED_TRACE(trace);
        put(at("out.fpg"), older);
        Outcome r = run(c.tool, c.args);
        EXPECT_EQ(r.code, c.code);
        std::string first = r.err.substr(0, r.err.find('\n'));
        if (c.line.size() > 3 && c.line.compare(c.line.size() - 3, 3, "...") == 0) {
            EXPECT_EQ(first.substr(0, c.line.size() - 3), c.line.substr(0, c.line.size() - 3)) << r.err;
        } else {
            EXPECT_EQ(first, c.line);
        }
        if (c.code == 1) {
            EXPECT_EQ(r.err.size(), first.size() + 1) << "one line only: " << r.err;
        }
        EXPECT_EQ(slurp(at("out.fpg")), older);
        EXPECT_FALSE(fs::exists(at("out.fnt")));
        EXPECT_FALSE(fs::exists(at("out.png")));
        EXPECT_FALSE(fs::exists(at("out")));
    }
    for (const auto& e : fs::directory_iterator(dir)) {
        std::string name = e.path().filename().string();
        EXPECT_TRUE(name.rfind("out.", 0) != 0 || name == "out.fpg") << "a temporary file was left: " << name;
    }
    struct stat st;
    ASSERT_EQ(stat("/dev/null", &st), 0);
    EXPECT_TRUE(S_ISCHR(st.st_mode)) << "the device is left a device";
    ASSERT_EQ(lstat(at("pipe").c_str(), &st), 0);
    EXPECT_TRUE(S_ISFIFO(st.st_mode));
    EXPECT_EQ(slurp(at("self.json")), pal_ok + ok_graphic + "]}");
}

// ---------------------------------------------------------------------------
// Outputs: written through links, keeping mode and owner, whole or not at all

TEST_F(ContentTools, OutputsKeepTheirLinkModeAndOwnerAndFailedExtractsChangeNothing) {
    put(at("pal.pal"), formats::pal_bytes(test_palette()));
    put(at("dot.png"), png_of(formats::indexed_picture(1, 1, {1}, test_palette())));
    put(at("c.json"), R"({"kind": "8-bit", "palette": "pal.pal", "graphics": [{"code": 1, "file": "dot.png"}]})");

    // A link is written through, as editors do, dangling or not; the link stays.
    fs::create_directory(at("real"));
    fs::create_symlink("real/c.fpg", at("link.fpg"));
    ASSERT_EQ(fpg({"pack", at("c.json"), at("link.fpg")}).code, 0);
    EXPECT_TRUE(fs::is_symlink(at("link.fpg")));
    formats::Fpg c;
    std::string error;
    EXPECT_TRUE(formats::parse_fpg(bytes_of(at("real/c.fpg")), c, error)) << error;

    // An existing output keeps its mode, and its owner where we may give it.
    put(at("kept.fpg"), "older");
    ASSERT_EQ(chmod(at("kept.fpg").c_str(), 0640), 0);
    bool root = geteuid() == 0;
    if (root) {
        ASSERT_EQ(chown(at("kept.fpg").c_str(), 1234, 4321), 0);
    }
    ASSERT_EQ(fpg({"pack", at("c.json"), at("kept.fpg")}).code, 0);
    struct stat st;
    ASSERT_EQ(stat(at("kept.fpg").c_str(), &st), 0);
    EXPECT_EQ(st.st_mode & 07777, 0640u);
    if (root) {
        EXPECT_EQ(st.st_uid, 1234u);
        EXPECT_EQ(st.st_gid, 4321u);
    }
    EXPECT_NE(slurp(at("kept.fpg")), "older");

    // An extract that fails over an earlier one leaves every file as it was.
    formats::Fpg bad;
    bad.palette = test_palette();
    bad.graphics.push_back({1, "", 5, 1, {}, {1, 1, 1, 1, 1}});
    bad.graphics.push_back({2, "", 5, 0, {}, {}});
    put(at("bad.fpg"), formats::fpg_bytes(bad));
    ASSERT_EQ(fpg({"extract", at("real/c.fpg"), at("x")}).code, 0);
    std::map<std::string, std::string> before;
    for (const auto& e : fs::directory_iterator(at("x"))) before[e.path().filename()] = slurp(e.path());
    EXPECT_EQ(fpg({"extract", at("bad.fpg"), at("x")}).code, 1);
    std::map<std::string, std::string> after;
    for (const auto& e : fs::directory_iterator(at("x"))) after[e.path().filename()] = slurp(e.path());
    EXPECT_TRUE(before == after);
    EXPECT_EQ(after.size(), 3u) << "palette, picture and manifest";
}

// ---------------------------------------------------------------------------
// Bytes no picture can hold, and codes the runtime does not keep

TEST_F(ContentTools, ExtractThenPackKeepsEveryByteOfTheCollection) {
    formats::Fpg c;
    c.palette = test_palette();
    c.signature_byte = 0x5A;
    for (size_t i = 0; i < c.palette_tail.size(); ++i) c.palette_tail[i] = uint8_t(i * 7);
    c.graphics.push_back({3, "", 2, 1, {{1, 0}}, {1, 2}});
    // After its closing zero, the description field holds leftovers.
    c.graphics.back().has_description_bytes = true;
    const std::string leftovers("ok\0old name", 11);
    std::copy(leftovers.begin(), leftovers.end(), c.graphics.back().description_bytes.begin());
    c.graphics.back().description = "ok";
    // 48 bytes, no closing zero at all.
    c.graphics.push_back({4, std::string(48, 'd'), 1, 1, {}, {3}});
    c.graphics.push_back({1000, "", 1, 1, {}, {1}});
    c.graphics.push_back({-1, "", 1, 1, {}, {2}});
    Bytes original = formats::fpg_bytes(c);
    put(at("odd.fpg"), original);
    EXPECT_EQ(fpg({"list", at("odd.fpg")}).code, 0);

    Outcome x = fpg({"extract", at("odd.fpg"), at("x")});
    ASSERT_EQ(x.code, 0) << x.err;
    Outcome p = fpg({"pack", at("x/collection.json"), at("again.fpg")});
    ASSERT_EQ(p.code, 0) << p.err;
    EXPECT_TRUE(bytes_of(at("again.fpg")) == original);
    const std::string m = at("x/collection.json");
    EXPECT_EQ(p.err, "vexo-fpg: " + m + ": graphic 3: code 1000 is packed, but the runtime keeps only codes 1..999\n" +
                         "vexo-fpg: " + m + ": graphic 4: code -1 is packed, but the runtime keeps only codes 1..999\n");

    // A description changed without its bytes is refused, naming both.
    std::string text = slurp(m);
    text.replace(text.find("\"ok\""), 4, "\"no\"");
    put(m, text);
    Outcome changed = fpg({"pack", m, at("again.fpg")});
    EXPECT_EQ(changed.code, 1);
    EXPECT_EQ(changed.err, "vexo-fpg: " + m +
                               ": graphic 1: \"description_bytes\" do not start with the \"description\"; change both or drop the bytes\n");
}

// ---------------------------------------------------------------------------
// Palette mapping

TEST_F(ContentTools, TrueColourPictureMapsToThePaletteAndReportsMissingColours) {
    put(at("pal.pal"), formats::pal_bytes(test_palette()));
    // Red exactly, red off by less than the palette's precision, blue, a
    // transparent pixel, and two colours the palette lacks.
    formats::Picture pic;
    pic.width = 4;
    pic.height = 2;
    pic.pixels = {255, 0, 0, 255,   254, 1, 2, 255,  0, 0, 255, 255,  9, 9, 9, 0,
                  200, 0, 0, 255,   200, 0, 0, 255,  0, 0, 90, 255,   200, 0, 0, 255};
    put(at("pic.png"), png_of(pic));
    put(at("c.json"), R"({"kind": "8-bit", "palette": "pal.pal", "graphics": [{"code": 5, "file": "pic.png"}]})");

    Outcome r = fpg({"pack", at("c.json"), at("c.fpg")});
    ASSERT_EQ(r.code, 0) << r.err;
    EXPECT_EQ(r.err, "vexo-fpg: " + at("pic.png") + ": colour #C80000 (3 pixels) is not in the palette; nearest is index 1 #FF0000\n" +
                         "vexo-fpg: " + at("pic.png") + ": colour #00005A (1 pixel) is not in the palette; nearest is index 3 #0000FF\n");
    formats::Fpg c;
    std::string error;
    ASSERT_TRUE(formats::parse_fpg(bytes_of(at("c.fpg")), c, error)) << error;
    ASSERT_EQ(c.graphics.size(), 1u);
    EXPECT_EQ(c.graphics[0].pixels, (std::vector<uint16_t>{1, 1, 3, 0, 1, 1, 3, 1}));
    EXPECT_TRUE(c.palette == test_palette());

    Outcome strict = fpg({"pack", at("c.json"), at("strict.fpg"), "--strict"});
    EXPECT_EQ(strict.code, 1);
    EXPECT_NE(strict.err.find(at("c.json") + ": colours outside the palette (--strict); nothing written"), std::string::npos)
        << strict.err;
    EXPECT_FALSE(fs::exists(at("strict.fpg")));
}

// ---------------------------------------------------------------------------
// Fonts from a TrueType font

formats::Fnt read_fnt_file(const std::string& path) {
    formats::Fnt f;
    std::string error;
    EXPECT_TRUE(formats::parse_fnt(bytes_of(path), f, error)) << error;
    return f;
}

TEST_F(ContentTools, MadeFontHasTheSpanishSetAtSensibleSizes) {
    ASSERT_TRUE(fs::exists(DEJAVU)) << "fonts-dejavu-core is a test package";
    ASSERT_EQ(fnt({"make", DEJAVU, "24", at("plain.fnt")}).code, 0);
    ASSERT_EQ(fnt({"make", DEJAVU, "24", at("rim.fnt"), "--palette", GAME_FPG, "--colours", "20,21,22", "--outline", "9"}).code, 0);
    formats::Fnt plain = read_fnt_file(at("plain.fnt")), rim = read_fnt_file(at("rim.fnt"));

    // Every printable ASCII character and the Spanish ones has a glyph; the
    // space has none (the runtime sizes it); nothing else is there.
    std::string spanish = "\xE1\xE9\xED\xF3\xFA\xFC\xF1\xC1\xC9\xCD\xD3\xDA\xDC\xD1\xA1\xBF";
    for (int c = 0; c < 256; ++c) {
        bool wanted = (c > 32 && c < 127) || spanish.find(static_cast<char>(c)) != std::string::npos;
        EXPECT_EQ(plain.chars[c].has_glyph(), wanted) << "character " << c;
    }

    // Glyph widths are FreeType's advances at 24 pixels (wider only where ink overhangs).
    FT_Library lib;
    FT_Face face;
    ASSERT_EQ(FT_Init_FreeType(&lib), 0);
    ASSERT_EQ(FT_New_Face(lib, DEJAVU.c_str(), 0, &face), 0);
    FT_Set_Pixel_Sizes(face, 0, 24);
    for (int c : {int('H'), int('m'), int('i'), int('0'), 0xD1, 0xBF}) {
        SCOPED_TRACE(c);
        ASSERT_EQ(FT_Load_Char(face, FT_ULong(c), FT_LOAD_DEFAULT | FT_LOAD_TARGET_MONO), 0);
        EXPECT_EQ(plain.chars[c].width, uint32_t((face->glyph->advance.x + 32) >> 6));
    }
    FT_Done_Face(face);
    FT_Done_FreeType(lib);

    const auto& H = plain.chars['H'];
    const auto& x = plain.chars['x'];
    const auto& g = plain.chars['g'];
    const auto& A = plain.chars['A'];
    const auto& A_acute = plain.chars[0xC1];
    EXPECT_GE(H.height, 16u);  // DejaVu's capitals are 0.73 em tall
    EXPECT_LE(H.height, 19u);
    EXPECT_LT(x.height, H.height);
    EXPECT_EQ(x.y_offset + int(x.height), H.y_offset + int(H.height)) << "x and H stand on one baseline";
    EXPECT_GT(g.y_offset + int(g.height), H.y_offset + int(H.height)) << "g descends below it";
    EXPECT_LT(A_acute.y_offset, A.y_offset) << "the accent rises above the capital";
    EXPECT_EQ(A_acute.y_offset + int(A_acute.height), A.y_offset + int(A.height));
    EXPECT_GE(A_acute.y_offset, 0) << "no glyph starts above the line";

    // The outline grows each glyph by a pixel on every side; smoothing uses
    // only the ramp and the rim.
    EXPECT_EQ(rim.chars['H'].width, H.width + 2);
    EXPECT_EQ(rim.chars['H'].height, H.height + 2);
    for (uint8_t p : rim.chars[0xF1].pixels) EXPECT_TRUE(p == 0 || p == 9 || (p >= 20 && p <= 22)) << int(p);
    formats::Fpg game;
    std::string error;
    ASSERT_TRUE(formats::parse_fpg(bytes_of(GAME_FPG), game, error));
    EXPECT_TRUE(rim.palette == game.palette);
}

TEST_F(ContentTools, SampleTextMeasuresAndDrawsAsTheRuntimeDoes) {
    ASSERT_EQ(fnt({"make", DEJAVU, "20", at("sans.fnt")}).code, 0);
    const std::string text = "\xA1Hola, se\xF1or N\xFA\xF1" "ez! \xBFQu\xE9 tal?";  // Latin-1
    formats::Fnt made = read_fnt_file(at("sans.fnt"));

    // Measured from the file's own entries by the format's rule...
    int w = 0, h = 0;
    formats::fnt_measure(made, text, w, h);
    int expected_w = 0;
    uint32_t widest = 0;
    for (const auto& ch : made.chars) widest = std::max(widest, ch.width);
    for (unsigned char c : text) expected_w += c == ' ' ? int(widest >> 1) : int(made.chars[c].width);
    EXPECT_EQ(w, expected_w);

    // ...and by the runtime, which loads the file.
    start_headless_runtime_for_tests();
    int id = load_fnt(at("sans.fnt").c_str());
    ASSERT_NE(id, 0);
    int rw = 0, rh = 0;
    measure_text(id, text.c_str(), rw, rh);
    EXPECT_EQ(rw, w);
    EXPECT_EQ(rh, h);
    unload_fnt(id);

    // The preview is drawn by the runtime: the picture is the text with a
    // 4-pixel margin, ink in the font's colour over colour 0.
    std::string out = std::string(KELBIX_BINARY_DIR) + "/preview/vexo-fnt-sample.png";
    Outcome p = fnt({"preview", at("sans.fnt"), "¡Hola, señor Núñez! ¿Qué tal?", out});
    ASSERT_EQ(p.code, 0) << p.err;
    EXPECT_EQ(p.out, out + ": the text measures " + std::to_string(rw) + " x " + std::to_string(rh) + " pixels\n");
    formats::Picture pic;
    std::string error;
    ASSERT_TRUE(formats::read_png(out, pic, error)) << error;
    EXPECT_EQ(pic.width, rw + 8);
    EXPECT_EQ(pic.height, rh + 8);
    long white = 0, black = 0;
    for (size_t i = 0; i < pic.pixels.size(); i += 4) {
        if (pic.pixels[i] == 255 && pic.pixels[i + 1] == 255 && pic.pixels[i + 2] == 255) ++white;
        else if (pic.pixels[i] == 0 && pic.pixels[i + 1] == 0 && pic.pixels[i + 2] == 0) ++black;
    }
    EXPECT_EQ(white + black, long(pic.width) * pic.height) << "hard-edged: only the ink colour and colour 0";
    long ink = 0;
    for (unsigned char c : text) ink += std::count_if(made.chars[c].pixels.begin(), made.chars[c].pixels.end(), [](uint8_t v) { return v != 0; });
    EXPECT_EQ(white, ink) << "every glyph pixel drawn once, none clipped";
}

// ---------------------------------------------------------------------------
// Stopped part-way: a large job killed at several moments leaves the folder
// with the old output or the new, and nothing else

// The whole folder, file by file: a digest of each file's bytes.
using Folder = std::map<std::string, std::string>;
Folder snapshot(const std::string& root) {
    Folder f;
    for (const auto& e : fs::recursive_directory_iterator(root)) {
        std::string name = fs::relative(e.path(), root).string();
        if (e.is_directory()) {
            f[name] = "folder";
        } else {
            std::string bytes = slurp(e.path());
            f[name] = std::to_string(bytes.size()) + " bytes, " + std::to_string(std::hash<std::string>{}(bytes));
        }
    }
    return f;
}

// Copies `from` over `root`, which then holds nothing else.
void restore(const std::string& root, const std::string& from) {
    for (const auto& e : fs::directory_iterator(root)) fs::remove_all(e.path());
    fs::copy(from, root, fs::copy_options::recursive);
}

// Names in `now` that are neither in `older` nor in `newer`, and files whose
// bytes are neither.
std::vector<std::string> strays(const Folder& now, const Folder& older, const Folder& newer) {
    std::vector<std::string> out;
    for (const auto& [name, bytes] : now) {
        auto o = older.find(name), n = newer.find(name);
        if ((o == older.end() || o->second != bytes) && (n == newer.end() || n->second != bytes)) out.push_back(name);
    }
    return out;
}

struct Ended {
    bool sent = false;  // the signal went out before it ended
    int signal = 0;     // what ended it, or 0
    int code = -1;   // its exit status otherwise
    long peak_kb = 0;
    std::string err;
};

// Runs a tool in `dir`, and when `after` is not negative sends it `sig` after
// that many seconds and, given `ready`, once ready(pid) holds (unless it ends
// first); else notes its peak memory. `child` prepares the child before it
// starts the tool.
Ended run_tool(const std::string& dir, const std::string& tool, const std::vector<std::string>& args, double after,
               int sig, const std::function<void()>& child = {},
               const std::function<bool(pid_t)>& ready = {}) {
    std::string err_file = dir + "/../" + fs::path(dir).filename().string() + ".err";
    std::fflush(nullptr);
    pid_t pid = fork();
    if (pid == 0) {
        if (chdir(dir.c_str()) != 0) _exit(125);
        int out = open("/dev/null", O_WRONLY), err = open(err_file.c_str(), O_WRONLY | O_CREAT | O_TRUNC, 0600);
        dup2(out, 1);
        dup2(err, 2);
        if (child) child();
        std::vector<char*> argv{const_cast<char*>(tool.c_str())};
        for (const std::string& a : args) argv.push_back(const_cast<char*>(a.c_str()));
        argv.push_back(nullptr);
        execv(tool.c_str(), argv.data());
        _exit(126);
    }
    Ended e;
    int status = 0;
    if (after >= 0) {
        usleep(useconds_t(after * 1e6));
        bool ended = false;
        if (ready)
            while (!(ended = waitpid(pid, &status, WNOHANG) == pid) && !ready(pid)) usleep(1000);
        if (!ended) {
            e.sent = kill(pid, sig) == 0;
            waitpid(pid, &status, 0);
        }
    } else {
        // The program's own high-water mark (the rusage of a child forked
        // from this large process would count this one's too), read until
        // it ends.
        const std::string status_file = "/proc/" + std::to_string(pid) + "/status";
        while (waitpid(pid, &status, WNOHANG) == 0) {
            std::ifstream in(status_file);
            bool started = false;  // its own program, not yet this one's copy
            for (std::string line; std::getline(in, line);) {
                if (line.rfind("Name:", 0) == 0) started = line.find(fs::path(tool).filename().string()) != std::string::npos;
                if (started && line.rfind("VmHWM:", 0) == 0) e.peak_kb = std::max(e.peak_kb, std::stol(line.substr(6)));
            }
            usleep(5000);
        }
    }
    if (WIFSIGNALED(status)) e.signal = WTERMSIG(status);
    else e.code = WEXITSTATUS(status);
    e.err = slurp(err_file);
    fs::remove(err_file);
    return e;
}

double seconds_since(std::chrono::steady_clock::time_point t) {
    return std::chrono::duration<double>(std::chrono::steady_clock::now() - t).count();
}

// Whether process `pid` holds open a file under `root` that `older` does not
// name: an output on its way (an unnamed file shows as "#inode (deleted)").
bool writing_under(pid_t pid, const std::string& root, const Folder& older) {
    const std::string prefix = fs::canonical(root).string() + "/";
    // The process may end at any step: every call takes an error code.
    std::error_code gone;
    for (fs::directory_iterator e("/proc/" + std::to_string(pid) + "/fd", gone), end; !gone && e != end;
         e.increment(gone)) {
        std::error_code unread;
        std::string target = fs::read_symlink(e->path(), unread).string();
        if (!unread && target.rfind(prefix, 0) == 0 && !older.count(target.substr(prefix.size()))) return true;
    }
    return false;
}

// In the child: /proc hidden by an empty folder, so the tool cannot link an
// unnamed file into place and writes through temporaries with names.
void hide_proc() {
    if (unshare(CLONE_NEWNS) != 0) {
        // Not the superuser: a user namespace of its own, as the same user.
        std::string uid = std::to_string(getuid()), gid = std::to_string(getgid());
        if (unshare(CLONE_NEWUSER | CLONE_NEWNS) != 0) _exit(124);
        std::ofstream("/proc/self/setgroups") << "deny";
        std::ofstream("/proc/self/uid_map") << uid + " " + uid + " 1";
        std::ofstream("/proc/self/gid_map") << gid + " " + gid + " 1";
    }
    if (mount(nullptr, "/", nullptr, MS_REC | MS_PRIVATE, nullptr) != 0 ||
        mount("none", "/proc", "tmpfs", 0, nullptr) != 0)
        _exit(124);
}

struct KILL_JOB {
    const char* what;
    std::string tool;
    std::vector<std::string> args;
};

TEST_F(ContentTools, AJobKilledAtAnyMomentLeavesTheOldOutputOrTheNew) {
    // Inputs large enough that each job runs a second or so: 3 large
    // true-colour pictures to pack, a collection of 150 graphics to take
    // apart, a large font to make.
    formats::Picture big;
    big.width = big.height = 1024;
    for (int y = 0; y < 1024; ++y)
        for (int x = 0; x < 1024; ++x)
            big.pixels.insert(big.pixels.end(), {uint8_t(x), uint8_t(y), uint8_t(x ^ y), 255});
    put(at("big.png"), png_of(big));
    std::string entries;
    for (int i = 1; i <= 3; ++i)
        entries += std::string(i > 1 ? ", " : "") + "{\"code\": " + std::to_string(i) + ", \"file\": \"big.png\"}";
    put(at("big.json"), "{\"kind\": \"16-bit\", \"graphics\": [" + entries + "]}");
    formats::Fpg many;
    many.palette = test_palette();
    for (int i = 1; i <= 150; ++i) {
        formats::FpgGraphic g{i, "", 64, 64, {}, {}};
        for (int p = 0; p < 64 * 64; ++p) g.pixels.push_back(uint16_t((p * 7 + i) % 4));
        many.graphics.push_back(g);
    }
    put(at("many.fpg"), formats::fpg_bytes(many));
    // The old outputs: an earlier collection, font, and extract of another collection.
    formats::Fpg one;
    one.palette = test_palette();
    one.graphics.push_back({1, "old", 2, 1, {}, {1, 2}});
    put(at("out.fpg"), formats::fpg_bytes(one));
    put(at("out.fnt"), "an older font");
    put(at("one.fpg"), formats::fpg_bytes(one));
    ASSERT_EQ(fpg({"extract", at("one.fpg"), at("x")}).code, 0);
    fs::remove(at("one.fpg"));
    fs::copy_file(DEJAVU, at("sans.ttf"));

    const KILL_JOB jobs[] = {
        {"pack", VEXO_FPG, {"pack", "big.json", "out.fpg"}},
        {"extract", VEXO_FPG, {"extract", "many.fpg", "x"}},
        {"fnt make", VEXO_FNT, {"make", "sans.ttf", "200", "out.fnt", "--outline", "1"}},
    };
    const std::string kept = dir + ".old";
    fs::copy(dir, kept, fs::copy_options::recursive);
    const Folder older = snapshot(dir);
    for (const KILL_JOB& job : jobs) {
        SCOPED_TRACE(job.what);
        // Once whole: the new output, and how long the job takes.
        restore(dir, kept);
        auto t = std::chrono::steady_clock::now();
        Ended whole = run_tool(dir, job.tool, job.args, -1, 0);
        double took = seconds_since(t);
        ASSERT_EQ(whole.code, 0) << whole.err;
        const Folder newer = snapshot(dir);
        ASSERT_NE(newer, older);
        // Early, while an output is on its way, and late. The run time was
        // measured on a busy machine, so only the early moment is sure to
        // find the job running; the middle one waits for the job to write.
        struct MOMENT {
            const char* name;
            double fraction;
            bool writing;
        };
        const MOMENT moments[] = {{"early", 0.05, false}, {"writing", 0, true}, {"late", 0.8, false}};
        int killed_writing = 0;
        for (int sig : {SIGINT, SIGTERM, SIGHUP, SIGKILL})
            for (const MOMENT& moment : moments) {
                SCOPED_TRACE(std::string(strsignal(sig)) + " " + moment.name);
                restore(dir, kept);
                std::function<bool(pid_t)> writing;
                if (moment.writing) writing = [&](pid_t pid) { return writing_under(pid, dir, older); };
                Ended e = run_tool(dir, job.tool, job.args, moment.fraction * took, sig, {}, writing);
                if (moment.fraction < 0.5 && !moment.writing) {
                    EXPECT_EQ(e.signal, sig) << "stopped by the signal, as its caller expects";
                }
                if (e.signal == 0) {
                    EXPECT_EQ(e.code, 0) << e.err;
                }
                // Once its handlers are in place, a signal still ends it.
                if (moment.writing && e.sent) {
                    EXPECT_EQ(e.signal, sig) << e.err;
                    killed_writing++;
                }
                Folder now = snapshot(dir);
                EXPECT_EQ(strays(now, older, newer), std::vector<std::string>{}) << "left behind or cut short";
                // A signal the program can see never splits the outputs;
                // SIGKILL could only in the moment they take their places.
                if (sig != SIGKILL) {
                    EXPECT_TRUE(now == older || now == newer);
                }
            }
        EXPECT_GT(killed_writing, 0) << "no signal came while an output was on its way";

        // A signal sent while an output is on its way, tried again should the job end first.
        auto while_writing = [&](int sig, const std::function<void()>& child) {
            Ended e;
            for (int tries = 0; tries < 5 && !e.sent; ++tries) {
                restore(dir, kept);
                e = run_tool(dir, job.tool, job.args, 0, sig, child,
                             [&](pid_t pid) { return writing_under(pid, dir, older); });
            }
            EXPECT_TRUE(e.sent) << "the job always ended before it wrote";
            return e;
        };
        // Started with hang-ups ignored (under nohup): it stays so and writes its output.
        Ended e = while_writing(SIGHUP, [] { signal(SIGHUP, SIG_IGN); });
        EXPECT_EQ(e.code, 0) << e.err;
        EXPECT_EQ(snapshot(dir), newer);

        // With temporaries that have names, ended while writing: none stays.
        e = while_writing(SIGTERM, hide_proc);
        EXPECT_EQ(e.signal, SIGTERM) << e.err;
        Folder now = snapshot(dir);
        EXPECT_EQ(strays(now, older, newer), std::vector<std::string>{}) << "left behind or cut short";
        EXPECT_TRUE(now == older || now == newer);
    }
    fs::remove_all(kept);
}

// Many large pictures are packed in the memory of one: each goes out as it
// is read, so the peak does not grow with their number.
TEST_F(ContentTools, PackHoldsOnePictureAtATime) {
    formats::Picture big;
    big.width = big.height = 2048;
    big.pixels.assign(size_t(2048) * 2048 * 4, 255);
    put(at("big.png"), png_of(big));
    std::string entries;
    for (int i = 1; i <= 4; ++i)
        entries += std::string(i > 1 ? ", " : "") + "{\"code\": " + std::to_string(i) + ", \"file\": \"big.png\"}";
    put(at("big.json"), "{\"kind\": \"16-bit\", \"graphics\": [" + entries + "]}");
    // 4 graphics of 8 MB: held together with the file they make, the peak
    // passes 150 MB; one picture's copies stay well under 120 MB.
    constexpr long LIMIT_MB = 120;
    Ended e = run_tool(dir, VEXO_FPG, {"pack", "big.json", "out.fpg"}, -1, 0, [] {
#if defined(__SANITIZE_ADDRESS__)
        // Freed memory is given back at once, as without the sanitizer.
        setenv("ASAN_OPTIONS", "detect_leaks=0:quarantine_size_mb=0", 1);
#else
        rlimit r{rlim_t(LIMIT_MB) << 20, rlim_t(LIMIT_MB) << 20};
        setrlimit(RLIMIT_AS, &r);
#endif
    });
    EXPECT_EQ(e.signal, 0) << "never a signal";
    EXPECT_EQ(e.code, 0) << e.err;
    EXPECT_LT(e.peak_kb, LIMIT_MB * 1024);
    EXPECT_EQ(fs::file_size(at("out.fpg")), 8u + 4 * (64 + size_t(2048) * 2048 * 2));
}

// The longest name a folder takes is written: no temporary name of ours
// lengthens it.
TEST_F(ContentTools, TheLongestNameIsWritten) {
    put(at("pal.pal"), formats::pal_bytes(test_palette()));
    put(at("dot.png"), png_of(formats::indexed_picture(1, 1, {1}, test_palette())));
    put(at("c.json"), R"({"kind": "8-bit", "palette": "pal.pal", "graphics": [{"code": 1, "file": "dot.png"}]})");
    const std::string longest = std::string(251, 'n') + ".fpg";
    for (int round = 0; round < 2; ++round) {  // new, then replaced
        Outcome p = fpg({"pack", at("c.json"), at(longest)});
        EXPECT_EQ(p.code, 0) << p.err;
    }
    EXPECT_TRUE(fs::is_regular_file(at(longest)));
    size_t entries = std::distance(fs::directory_iterator(dir), fs::directory_iterator{});
    EXPECT_EQ(entries, 4u) << "the inputs and the output, nothing else";
}

}  // namespace
