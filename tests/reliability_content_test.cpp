// Damaged content: each of the game's data files in turn missing, a folder,
// empty, cut short at several points or with bytes flipped, and files
// replaced by ones that are well formed but lie or hold strange graphics. The
// whole program still reaches the title, starts a game and quits with code 0;
// a sound that could not be loaded is simply not heard, a damaged font or
// graphics file leaves things undrawn. When the font or graphics file is not
// there at all (started outside its folder) the program shows why and quits
// with code 1 on a key.
#include <algorithm>
#include <cctype>
#include <cstdint>
#include <functional>
#include <random>

#include "graphics_fixture.h"
#include "reliability_support.h"

// The library's sound loader asks for whatever size a sound file claims and
// copes when the allocation fails; under AddressSanitizer such a request would
// end the program instead, unlike the C library's allocator.
extern "C" const char* __asan_default_options() { return "allocator_may_return_null=1"; }

namespace {

namespace fs = std::filesystem;
using namespace reliability;

const char* const CONTENT_FILES[] = {
    "fpg/kelbix.fpg",    "fnt/kelbix.fnt",    "wav/comefant.wav", "wav/comefrut.wav", "wav/comecoco.wav",
    "wav/comegcoc.wav", "wav/comienzo.wav", "wav/muerto.wav",   "wav/tambor2.wav",
};

enum class DAMAGE { MISSING, FOLDER, EMPTY, CUT, FLIPPED };

struct CASE {
    const char* file;
    DAMAGE damage;
    // CUT: bytes kept (past the end: the file less one byte); FLIPPED: the seed.
    size_t amount;
};

constexpr size_t HALF = SIZE_MAX - 1;
constexpr size_t ALL_BUT_ONE = SIZE_MAX;
// Bytes kept: within a signature, just past it, the end of a sound's header
// (44), of the collection's palette block (1352), of the font's palette and
// its character table (1356, 5452); then half and all but the last byte.
const size_t CUTS[] = {7, 8, 44, 1352, 1356, 5452, HALF, ALL_BUT_ONE};

size_t kept_bytes(size_t cut, size_t size) {
    if (cut == HALF) return size / 2;
    if (cut == ALL_BUT_ONE) return size - 1;
    return cut;
}

std::vector<CASE> all_cases() {
    std::vector<CASE> cases;
    for (const char* f : CONTENT_FILES) {
        std::error_code missing;
        size_t size = fs::file_size(fs::path(KELBIX_GAME_DIR) / f, missing);
        if (missing) size = 0;
        cases.push_back({f, DAMAGE::MISSING, 0});
        cases.push_back({f, DAMAGE::FOLDER, 0});
        cases.push_back({f, DAMAGE::EMPTY, 0});
        for (size_t cut : CUTS)
            if (size > 1 && kept_bytes(cut, size) < size) cases.push_back({f, DAMAGE::CUT, cut});
        for (size_t seed : {1, 2, 3}) cases.push_back({f, DAMAGE::FLIPPED, seed});
    }
    return cases;
}

std::string case_name(const ::testing::TestParamInfo<CASE>& info) {
    std::string name = fs::path(info.param.file).filename().string();
    std::replace_if(name.begin(), name.end(), [](char c) { return !std::isalnum(static_cast<unsigned char>(c)); }, '_');
    switch (info.param.damage) {
    case DAMAGE::MISSING: return name + "_missing";
    case DAMAGE::FOLDER: return name + "_a_folder";
    case DAMAGE::EMPTY: return name + "_empty";
    case DAMAGE::CUT:
        if (info.param.amount == HALF) return name + "_cut_at_half";
        if (info.param.amount == ALL_BUT_ONE) return name + "_cut_by_one_byte";
        return name + "_cut_at_" + std::to_string(info.param.amount);
    case DAMAGE::FLIPPED: return name + "_flipped_seed_" + std::to_string(info.param.amount);
    }
    return name;
}

// Flips bytes at seeded positions: half of them in the first 6000 bytes, where
// every format keeps its headers, tables and palette, half anywhere.
void flip_bytes(std::vector<uint8_t>& bytes, unsigned seed) {
    std::mt19937 random(seed);
    size_t flips = std::max<size_t>(16, bytes.size() / 2000);
    size_t head = std::min<size_t>(bytes.size(), 6000);
    for (size_t i = 0; i < flips; i++) {
        size_t span = i % 2 ? bytes.size() : head;
        bytes[random() % span] ^= uint8_t(1 + random() % 255);
    }
}

class DamagedContent : public CopiedGameTest, public ::testing::WithParamInterface<CASE> {
protected:
    DamagedContent() : CopiedGameTest("damaged") {}

    // Damages the file in the copy as the case says.
    void damage(const CASE& c) {
        std::string path = dir + "/" + c.file;
        std::vector<uint8_t> bytes = file_bytes(path);
        EXPECT_GT(bytes.size(), 8u) << path;
        switch (c.damage) {
        case DAMAGE::MISSING: fs::remove(path); return;
        case DAMAGE::FOLDER:
            fs::remove(path);
            fs::create_directories(path + "/inside");
            return;
        case DAMAGE::EMPTY: bytes.clear(); break;
        case DAMAGE::CUT: bytes.resize(kept_bytes(c.amount, bytes.size())); break;
        case DAMAGE::FLIPPED: flip_bytes(bytes, unsigned(c.amount)); break;
        }
        reliability::write_file(path, bytes);
    }
};

TEST_P(DamagedContent, TheGameReachesTheTitlePlaysAndQuits) {
    const CASE& c = GetParam();
    damage(c);
    const std::string f = c.file;
    const bool font_or_graphics = f == "fpg/kelbix.fpg" || f == "fnt/kelbix.fnt";
    const bool nothing_there = c.damage == DAMAGE::MISSING || c.damage == DAMAGE::FOLDER || c.damage == DAMAGE::EMPTY;
    new vexo_program();
    testing::internal::CaptureStderr();
    bool message = run_until([] { return on_title() || on_missing_content(); }, 20, "title or message");
    std::string err = testing::internal::GetCapturedStderr();
    ASSERT_TRUE(message);
    message = on_missing_content();

    // Without its font or graphics file no game can be shown: the window says
    // so and a key quits with a failure. A damaged file in its place leaves
    // the game as it is.
    EXPECT_EQ(message, font_or_graphics && c.damage == DAMAGE::MISSING)
        << "only a font or graphics file that is not there stops the game";
    if (message) {
        EXPECT_TRUE(font_or_graphics) << "a sound is not needed to play";
        EXPECT_NE(err.find("kelbix: cannot load " + f), std::string::npos) << err;
        EXPECT_FALSE(on_title());
        EXPECT_GT(drawn_pixels(), 500) << "the message is drawn";
        quit_from_missing_content();
    } else {
        title_game_quit();
    }

    // Nothing loaded from a file that is not there or holds nothing.
    if (nothing_there) {
        if (f == "fpg/kelbix.fpg") { EXPECT_EQ(find_graphic(GAME_FILE, GRAPH_MAZE), nullptr); }
        if (f == "fnt/kelbix.fnt") { EXPECT_FALSE(resources.fonts[0].loaded); }
        if (f == "wav/tambor2.wav") {
            EXPECT_EQ(game_sounds.title, 0);
        }
        if (f == "wav/comefant.wav") {
            EXPECT_EQ(game_sounds.eat_ghost, 0);
        }
    }
}

INSTANTIATE_TEST_SUITE_P(EachFile, DamagedContent, ::testing::ValuesIn(all_cases()), case_name);

// Walks the player a little each way.
void walk_about() {
    static const int ARROWS[] = {KEY_LEFT, KEY_UP, KEY_RIGHT, KEY_DOWN};
    for (int k : ARROWS) {
        key[k] = 1;
        EXPECT_EQ(step_frames(30), FRAME_CONTINUE);
        key[k] = 0;
    }
}

// Where a chunk of a sound file starts (its 4-byte tag), or 0.
size_t chunk_at(const std::vector<uint8_t>& wav, const char* tag) {
    for (size_t i = 12; i + 8 <= wav.size(); i++)
        if (std::memcmp(&wav[i], tag, 4) == 0) return i;
    return 0;
}

void put_u32(std::vector<uint8_t>& b, size_t at, uint32_t v) {
    for (int i = 0; i < 4; i++) b[at + size_t(i)] = uint8_t(v >> (8 * i));
}

// Rewrites a sound of the game's folder: `edit` gets its bytes and the offsets
// of its "fmt " and "data" chunks.
void edit_sound(const char* path, const std::function<void(std::vector<uint8_t>&, size_t, size_t)>& edit) {
    std::vector<uint8_t> b = file_bytes(path);
    size_t fmt = chunk_at(b, "fmt "), data = chunk_at(b, "data");
    ASSERT_TRUE(fmt && data) << path;
    edit(b, fmt, data);
    reliability::write_file(path, b);
}

// A collection of 8-bit graphics 1..59, each from `make`.
void write_collection(const char* path, const std::function<void(FPG_BYTES&, int32_t code)>& make) {
    FPG_BYTES fpg(1);
    for (int32_t code = 1; code <= 59; code++) make(fpg, code);
    reliability::write_file(path, fpg.bytes);
}

struct REPLACEMENT {
    const char* what;
    std::function<void()> replace;
};

TEST_F(GameTest, WellFormedFilesThatLieOrSurprise) {
    const REPLACEMENT cases[] = {
        {"a looping sound whose data claims 4 GiB",
         [] { edit_sound("wav/tambor2.wav", [](auto& b, size_t, size_t data) { put_u32(b, data + 4, 0xFFFFFFFF); }); }},
        {"a stereo sound whose data claims 2 GiB",
         [] {
             edit_sound("wav/comecoco.wav", [](auto& b, size_t fmt, size_t data) {
                 b[fmt + 10] = 2;
                 put_u32(b, data + 4, 0x80000000u);
             });
         }},
        {"a sound with no channels", [] { edit_sound("wav/comienzo.wav", [](auto& b, size_t fmt, size_t) { b[fmt + 10] = 0; }); }},
        {"a sound of 24-bit samples", [] { edit_sound("wav/muerto.wav", [](auto& b, size_t fmt, size_t) { b[fmt + 22] = 24; }); }},
        {"a looping sound with no samples",
         [] {
             edit_sound("wav/tambor2.wav", [](auto& b, size_t, size_t data) {
                 put_u32(b, data + 4, 0);
                 b.resize(data + 8);
             });
         }},
        {"one-pixel graphics whose hot spots lie far outside",
         [] { write_collection("fpg/kelbix.fpg", [](FPG_BYTES& f, int32_t code) { f.graphic8(code, 1, 1, 12, {60000, 60000}); }); }},
        {"a maze map open everywhere and a homing map that only leads up",
         [] {
             write_collection("fpg/kelbix.fpg", [](FPG_BYTES& f, int32_t code) {
                 int w = code == GRAPH_MAZE_MAP || code == GRAPH_HOMING_MAP ? 300 : 3;
                 uint8_t fill = code == GRAPH_MAZE_MAP ? CELL_PATH : code == GRAPH_HOMING_MAP ? HOME_UP : 7;
                 f.graphic8(code, w, w, fill);
             });
         }},
    };
    for (const REPLACEMENT& c : cases) {
        SCOPED_TRACE(c.what);
        std::string dir = copy_game_dir("replaced");
        start_headless_runtime_for_tests();
        reset_game_state();
        ASSERT_EQ(chdir(dir.c_str()), 0);
        c.replace();
        begin_frames();
        new vexo_program();
        title_game_quit(walk_about);
        fs::remove_all(dir);
    }
}

// Every data file damaged at once, with the player walking: a loose collection
// graphic is never drawn or read outside its bitmap.
TEST_F(GameTest, EveryFileDamagedAtOnce) {
    std::string dir = copy_game_dir("all-damaged");
    ASSERT_EQ(chdir(dir.c_str()), 0);
    unsigned seed = 7;
    for (const char* f : CONTENT_FILES) {
        std::vector<uint8_t> bytes = file_bytes(f);
        flip_bytes(bytes, seed++);
        reliability::write_file(f, bytes);
    }
    new vexo_program();
    title_game_quit(walk_about);
    fs::remove_all(dir);
}

}  // namespace
