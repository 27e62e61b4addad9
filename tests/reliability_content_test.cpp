// Damaged content: each of the game's data files in turn missing, empty, cut
// short at several points or with bytes flipped. The whole program still
// reaches the title, starts a game and quits with code 0; what could not be
// loaded is simply not drawn or heard.
#include <algorithm>
#include <cctype>
#include <cstdint>
#include <random>

#include "reliability_support.h"

namespace {

namespace fs = std::filesystem;
using namespace reliability;

const char* const CONTENT_FILES[] = {
    "fpg/kelbix.fpg",    "fnt/kelbix.fnt",    "wav/comefant.wav", "wav/comefrut.wav", "wav/comecoco.wav",
    "wav/comegcoc.wav", "wav/comienzo.wav", "wav/muerto.wav",   "wav/tambor2.wav",
};

enum class DAMAGE { MISSING, EMPTY, CUT, FLIPPED };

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

class DamagedContent : public GameTest, public ::testing::WithParamInterface<CASE> {
protected:
    std::string dir;
    std::string game_dir() override {
        if (dir.empty()) dir = copy_game_dir("damaged");
        return dir;
    }
    void TearDown() override {
        GameTest::TearDown();
        std::error_code ignored;
        fs::remove_all(dir, ignored);
    }

    // Damages the file in the copy as the case says.
    void damage(const CASE& c) {
        std::string path = dir + "/" + c.file;
        std::vector<uint8_t> bytes = file_bytes(path);
        EXPECT_GT(bytes.size(), 8u) << path;
        switch (c.damage) {
        case DAMAGE::MISSING: fs::remove(path); return;
        case DAMAGE::EMPTY: bytes.clear(); break;
        case DAMAGE::CUT: bytes.resize(kept_bytes(c.amount, bytes.size())); break;
        case DAMAGE::FLIPPED: flip_bytes(bytes, unsigned(c.amount)); break;
        }
        write_file(path, bytes);
    }
};

TEST_P(DamagedContent, TheGameReachesTheTitlePlaysAndQuits) {
    const CASE& c = GetParam();
    damage(c);
    new vexo_program();
    title_game_quit();

    // Nothing loaded from a file that is not there or holds nothing.
    if (c.damage == DAMAGE::MISSING || c.damage == DAMAGE::EMPTY) {
        std::string f = c.file;
        if (f == "fpg/kelbix.fpg") EXPECT_EQ(find_graphic(GAME_FILE, GRAPH_MAZE), nullptr);
        if (f == "fnt/kelbix.fnt") EXPECT_FALSE(resources.fonts[0].loaded);
        if (f == "wav/tambor2.wav") EXPECT_EQ(snd_title, 0);
        if (f == "wav/comefant.wav") EXPECT_EQ(snd_eat_ghost, 0);
    }
}

INSTANTIATE_TEST_SUITE_P(EachFile, DamagedContent, ::testing::ValuesIn(all_cases()), case_name);

// Every data file damaged at once, with the player walking: a loose collection
// graphic is never drawn or read outside its bitmap.
TEST_F(GameTest, EveryFileDamagedAtOnce) {
    std::string dir = copy_game_dir("all-damaged");
    ASSERT_EQ(chdir(dir.c_str()), 0);
    unsigned seed = 7;
    for (const char* f : CONTENT_FILES) {
        std::vector<uint8_t> bytes = file_bytes(f);
        flip_bytes(bytes, seed++);
        write_file(f, bytes);
    }
    new vexo_program();
    title_game_quit([] {
        static const int ARROWS[] = {KEY_LEFT, KEY_UP, KEY_RIGHT, KEY_DOWN};
        for (int k : ARROWS) {
            key[k] = 1;
            EXPECT_EQ(step_frames(30), FRAME_CONTINUE);
            key[k] = 0;
        }
    });
    fs::remove_all(dir);
}

}  // namespace
