// Replays: the file format against damage, the recorder changing nothing in
// the frames it watches, and recorded runs checked by the real program
// (`kelbix --replay FILE --verify`), which also writes no record file.
//
// KELBIX_UPDATE_REPLAYS=1 copies the scripted runs recorded here over the
// committed golden replays in tests/replays/ (after a change to the game's
// behaviour or content that is meant).
#include <sys/wait.h>

#include <cstdio>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <functional>
#include <iterator>
#include <memory>

#include <nlohmann/json.hpp>
#include <xxhash.h>

#include "reliability_support.h"
#include "support/virtual_pad.h"

namespace {

using namespace reliability;
namespace fs = std::filesystem;

// ---------------------------------------------------------------------------
// Format

// A small replay touching every kind of block: frame 0 with a key held, a
// content file and a new key, a picture repeated, a raw file read, the end.
std::vector<uint8_t> small_replay() {
    REPLAY_WRITER w;
    w.header.seed = 7;
    w.header.maker = "test";
    uint8_t keys[KEY_MAX] = {};
    keys[KEY_ESC] = 1;
    w.source(SOURCE_KEYS, keys);
    w.end_frame(false, 0);
    keys[KEY_LEFT] = 0xFF;
    w.source(SOURCE_KEYS, keys);
    REPLAY_EVENT content;
    content.kind = EVENT_CONTENT;
    content.path = "fpg/a.fpg";
    content.size = 10;
    content.hash = 99;
    w.event(content);
    w.end_frame(true, 0xAABBCCDD);
    w.source(SOURCE_KEYS, keys);  // unchanged: nothing stored
    w.end_frame(true, 0xAABBCCDD);
    REPLAY_EVENT raw;
    raw.kind = EVENT_RAW_LOAD;
    raw.path = "dat/x.dat";
    raw.result = 1;
    raw.bytes = {1, 2, 3, 4};
    w.event(raw);
    w.end_frame(true, 5);
    return w.file(REPLAY_ENDED);
}

// Header offsets of small_replay(): the maker "test" is 4 bytes.
constexpr size_t VERSION_AT = 8, FRAMES_AT = 14, END_AT = 18, MAKER_AT = 19, STREAM_AT = 25, FRAMES_START = 29;

void put32(std::vector<uint8_t>& f, size_t at, uint32_t v) {
    for (int i = 0; i < 4; ++i) f[at + size_t(i)] = uint8_t(v >> (8 * i));
}
// The checksum made right again after a change, so the reader meets the change itself.
void reseal(std::vector<uint8_t>& f) {
    uint64_t sum = XXH64(f.data(), f.size() - 8, 0);
    for (int i = 0; i < 8; ++i) f[f.size() - 8 + size_t(i)] = uint8_t(sum >> (8 * i));
}
size_t find(const std::vector<uint8_t>& f, const std::string& s) {
    auto it = std::search(f.begin(), f.end(), s.begin(), s.end());
    return size_t(it - f.begin());
}

TEST(ReplayFormat, FramesReadBackAsWritten) {
    std::vector<uint8_t> f = small_replay();
    REPLAY r;
    ASSERT_EQ(parse_replay(f.data(), f.size(), r), "");
    EXPECT_EQ(r.header.seed, 7u);
    EXPECT_EQ(r.header.frame_count, 4u);
    EXPECT_EQ(r.header.end, REPLAY_ENDED);
    EXPECT_EQ(r.header.maker, "test");

    REPLAY_READER reader(r);
    REPLAY_FRAME fr;
    std::string fault;
    ASSERT_TRUE(reader.next(fr, fault));
    EXPECT_FALSE(fr.drawn);
    EXPECT_EQ(reader.state(SOURCE_KEYS)[KEY_ESC], 1);
    EXPECT_EQ(reader.state(SOURCE_KEYS)[KEY_LEFT], 0);
    ASSERT_TRUE(reader.next(fr, fault));
    EXPECT_TRUE(fr.drawn);
    EXPECT_EQ(fr.hash, 0xAABBCCDDu);
    EXPECT_EQ(reader.state(SOURCE_KEYS)[KEY_ESC], 1);
    EXPECT_EQ(reader.state(SOURCE_KEYS)[KEY_LEFT], 0xFF);
    ASSERT_EQ(fr.events.size(), 1u);
    EXPECT_EQ(fr.events[0].path, "fpg/a.fpg");
    EXPECT_EQ(fr.events[0].size, 10u);
    EXPECT_EQ(fr.events[0].hash, 99u);
    ASSERT_TRUE(reader.next(fr, fault));
    EXPECT_EQ(fr.hash, 0xAABBCCDDu);
    EXPECT_TRUE(fr.events.empty());
    ASSERT_TRUE(reader.next(fr, fault));
    EXPECT_EQ(fr.hash, 5u);
    ASSERT_EQ(fr.events.size(), 1u);
    EXPECT_EQ(fr.events[0].result, 1);
    EXPECT_EQ(fr.events[0].bytes, (std::vector<uint8_t>{1, 2, 3, 4}));
    EXPECT_FALSE(reader.next(fr, fault));
    EXPECT_EQ(fault, "");
}

TEST(ReplayFormat, DamagedFilesAreRefusedWithTheirFault) {
    struct ROW {
        const char* name;
        std::function<void(std::vector<uint8_t>&)> damage;
        const char* fault;
    };
    const std::vector<ROW> rows = {
        {"empty", [](auto& f) { f.clear(); }, "not a replay"},
        {"other magic", [](auto& f) { f[0] = 'X'; }, "not a replay"},
        {"cut in the header", [](auto& f) { f.resize(20); }, "cut short"},
        {"cut in the frames", [](auto& f) { f.resize(f.size() - 20); }, "cut short"},
        {"cut in the checksum", [](auto& f) { f.resize(f.size() - 3); }, "cut short"},
        {"a byte after the end", [](auto& f) { f.push_back(0); }, "damaged (bytes after the end)"},
        {"flipped byte", [](auto& f) { f[FRAMES_START + 3] ^= 0x10; }, "damaged (checksum)"},
        {"wrong checksum", [](auto& f) { f.back() ^= 1; }, "damaged (checksum)"},
        {"version 2", [](auto& f) { f[VERSION_AT] = 2, reseal(f); }, "replay version 2, this program reads version 1"},
        {"end code 7", [](auto& f) { f[END_AT] = 7, reseal(f); }, "damaged (header)"},
        {"no frames", [](auto& f) { put32(f, FRAMES_AT, 0), reseal(f); }, "damaged (bytes after the last frame)"},
        {"one frame more", [](auto& f) { put32(f, FRAMES_AT, 5), reseal(f); }, "damaged (frame count)"},
        {"one frame less", [](auto& f) { put32(f, FRAMES_AT, 3), reseal(f); }, "damaged (bytes after the last frame)"},
        {"huge frame count", [](auto& f) { put32(f, FRAMES_AT, 0xFFFFFFFF), reseal(f); }, "damaged (frame count)"},
        {"huge stream", [](auto& f) { put32(f, STREAM_AT, 0xFFFFFFF0), reseal(f); }, "cut short"},
        {"huge maker", [](auto& f) { f[MAKER_AT] = 0xFF, f[MAKER_AT + 1] = 0xFF, reseal(f); }, "cut short"},
        {"unknown block", [](auto& f) { f[FRAMES_START + 1] = 0x30, reseal(f); }, "damaged (frame 0: unknown block)"},
        {"change past the state", [](auto& f) { f[FRAMES_START + 3] = 200, reseal(f); },
         "damaged (frame 0: change out of range)"},
        {"huge path",
         [](auto& f) {
             size_t at = find(f, "fpg/a.fpg") - 2;
             f[at] = 0xFF, f[at + 1] = 0xFF, reseal(f);
         },
         "damaged (frame 1: cut short)"},
        {"huge raw file", [](auto& f) { put32(f, find(f, "dat/x.dat") + 10, 0x7FFFFFFF), reseal(f); },
         "damaged (frame 3: raw file too large)"},
    };
    for (const ROW& row : rows) {
        SCOPED_TRACE(row.name);
        std::vector<uint8_t> f = small_replay();
        row.damage(f);
        REPLAY r;
        EXPECT_EQ(parse_replay(f.data(), f.size(), r), row.fault);
    }
    std::vector<uint8_t> huge(MOST_REPLAY_BYTES + 1);
    REPLAY r;
    EXPECT_EQ(parse_replay(huge.data(), huge.size(), r), "too large for a replay");
}

// Links planted where the writer might put its new file, beside the replay
// under the name a fixed temporary would have and at the replay itself: the
// file outside is never written, the replay becomes a file of its own.
TEST(ReplayFormat, TheWriterNeverWritesThroughAPlantedLink) {
    namespace fs = std::filesystem;
    const std::string dir = make_temp_dir("replay-links");
    const std::string outside = dir + "/outside", replay = dir + "/r.kbr";
    for (const std::string& planted : {replay + ".tmp", replay}) {
        SCOPED_TRACE(planted);
        fs::remove(replay);
        fs::remove(replay + ".tmp");
        std::ofstream(outside) << "keep";
        fs::create_symlink(outside, planted);
        reset_runtime_for_tests();
        ASSERT_TRUE(start_replay_recording(replay.c_str(), 1, "kelbix 0.1.0"));
        ASSERT_TRUE(write_replay_recording(true));
        std::ifstream in(outside);
        EXPECT_EQ(std::string(std::istreambuf_iterator<char>(in), {}), "keep");
        EXPECT_TRUE(fs::is_regular_file(fs::symlink_status(replay)));
        std::ifstream r(replay, std::ios::binary);
        std::string bytes(std::istreambuf_iterator<char>(r), {});
        REPLAY parsed;
        EXPECT_EQ(parse_replay(reinterpret_cast<const uint8_t*>(bytes.data()), bytes.size(), parsed), "");
    }
    reset_runtime_for_tests();
    fs::remove_all(dir);
}

// ---------------------------------------------------------------------------
// The real program

struct RESULT {
    int code;
    std::string output;  // standard output and error
};

std::string read_file(const std::string& path) {
    std::ifstream in(path, std::ios::binary);
    return std::string(std::istreambuf_iterator<char>(in), {});
}

// Standard error goes with the output unless the command sends it elsewhere.
RESULT run(const std::string& command, bool with_errors = true) {
    RESULT r{-1, ""};
    FILE* p = popen((command + (with_errors ? " 2>&1" : "")).c_str(), "r");
    if (!p) return r;
    char buf[4096];
    size_t n;
    while ((n = fread(buf, 1, sizeof buf, p)) > 0) r.output.append(buf, n);
    int status = pclose(p);
    r.code = WIFEXITED(status) ? WEXITSTATUS(status) : -1;
    return r;
}

std::string program() { return std::string(KELBIX_GAME_DIR) + "/kelbix"; }

// Verifies with the real program from `dir` (no display, no sound device),
// with --json: standard output and error apart.
struct JSON_RESULT {
    int code;
    std::string out, err;
};
JSON_RESULT verify_json(const std::string& dir, const std::string& file) {
    std::string err_file = dir + "/verify.err";
    RESULT r = run("cd '" + dir + "' && env -u DISPLAY AUDIODEV=none '" + program() + "' --replay '" + file +
                   "' --verify --json 2>'" + err_file + "'",
                   false);
    std::ifstream in(err_file);
    std::string err(std::istreambuf_iterator<char>(in), {});
    fs::remove(err_file);
    return {r.code, r.output, err};
}

// The object's keys, in order, and the type of each: the score board reads it.
void expect_outcome_schema(const nlohmann::ordered_json& j) {
    using JSON = nlohmann::ordered_json;
    auto keys = [](const JSON& o) {
        std::vector<std::string> k;
        for (auto it = o.begin(); it != o.end(); ++it) k.push_back(it.key());
        return k;
    };
    ASSERT_TRUE(j.is_object());
    EXPECT_EQ(keys(j), (std::vector<std::string>{"format", "program", "content", "seed", "frames", "end", "pace",
                                                 "games"}));
    EXPECT_TRUE(j["format"].is_number_integer());
    EXPECT_TRUE(j["program"].is_string());
    EXPECT_TRUE(j["seed"].is_number_integer());
    EXPECT_TRUE(j["frames"].is_number_integer());
    EXPECT_TRUE(j["pace"].is_number());
    std::string end = j["end"].get<std::string>();
    EXPECT_TRUE(end == "ended" || end == "stopped" || end == "cut") << end;
    ASSERT_TRUE(j["content"].is_array());
    for (const JSON& c : j["content"]) {
        EXPECT_EQ(keys(c), (std::vector<std::string>{"path", "size", "xxh3"}));
        EXPECT_TRUE(c["path"].is_string());
        EXPECT_TRUE(c["size"].is_number_integer());
        std::string h = c["xxh3"].get<std::string>();
        EXPECT_EQ(h.size(), 16u);
        EXPECT_EQ(h.find_first_not_of("0123456789abcdef"), std::string::npos) << h;
    }
    ASSERT_TRUE(j["games"].is_array());
    for (const JSON& g : j["games"]) {
        EXPECT_EQ(keys(g), (std::vector<std::string>{"start_frame", "end_frame", "score", "level", "wraps", "lives",
                                                     "end"}));
        for (const char* k : {"start_frame", "end_frame", "score", "level", "wraps", "lives"})
            EXPECT_TRUE(g[k].is_number_integer()) << k;
        EXPECT_LE(g["start_frame"].get<int64_t>(), g["end_frame"].get<int64_t>());
        EXPECT_LT(g["end_frame"].get<int64_t>(), j["frames"].get<int64_t>());
        std::string e = g["end"].get<std::string>();
        EXPECT_TRUE(e == "game_over" || e == "abandoned" || e == "cut") << e;
    }
}

TEST(ReplayProgram, CommandLine) {
    struct ROW {
        const char* args;
        int code;
        const char* first_line;
    };
    const ROW rows[] = {
        {"--version", 0, "kelbix " KELBIX_VERSION},
        {"--help", 0, "usage: kelbix [--record FILE | --replay FILE [--verify [--json]] | --help | --version]"},
        {"--verify", 2, "usage: kelbix [--record FILE | --replay FILE [--verify [--json]] | --help | --version]"},
        {"--replay", 2, "usage: kelbix [--record FILE | --replay FILE [--verify [--json]] | --help | --version]"},
        {"--record a --replay b", 2, "usage: kelbix [--record FILE | --replay FILE [--verify [--json]] | --help | --version]"},
        {"--record a --verify", 2, "usage: kelbix [--record FILE | --replay FILE [--verify [--json]] | --help | --version]"},
        {"--help --version", 2, "usage: kelbix [--record FILE | --replay FILE [--verify [--json]] | --help | --version]"},
        {"-x", 2, "usage: kelbix [--record FILE | --replay FILE [--verify [--json]] | --help | --version]"},
        {"--replay /nonexistent/r.kbr --verify", 1, "/nonexistent/r.kbr: cannot be read"},
        {"--replay / --verify", 1, "/: cannot be read"},
        {"--record /nonexistent/r.kbr", 1, "/nonexistent/r.kbr: cannot be written"},
    };
    for (const ROW& row : rows) {
        SCOPED_TRACE(row.args);
        RESULT r = run("env -u DISPLAY '" + program() + "' " + row.args);
        EXPECT_EQ(r.code, row.code);
        EXPECT_EQ(r.output.substr(0, r.output.find('\n')), row.first_line);
    }
    // The usage goes to standard error when the command line is wrong.
    EXPECT_EQ(run("{ env -u DISPLAY '" + program() + "' -x 2>/dev/null; }").output, "");

    // A record file named by mistake is refused before anything starts, and kept.
    std::string folder = make_temp_dir("replay-record");
    std::string record = folder + "/kelbix.dat";
    std::ofstream(record, std::ios::binary) << std::string("\x39\x30\0\0", 4);
    RESULT r = run("env -u DISPLAY '" + program() + "' --record '" + record + "'");
    EXPECT_EQ(r.code, 2);
    EXPECT_EQ(r.output, record + ": exists and is not a replay; it is left as it is\n");
    EXPECT_EQ(read_file(record), std::string("\x39\x30\0\0", 4));
    fs::remove_all(folder);
}

// ---------------------------------------------------------------------------
// Scripted runs of the game, as the program runs it from its start

class Replays : public CopiedGameTest {
public:
    static std::string read(const std::string& path) { return read_file(path); }

protected:
    Replays() : CopiedGameTest("replay") {}

    void SetUp() override {
        CopiedGameTest::SetUp();
        game_dir();
    }

    // Frame by frame from a fresh start, `drive` called before each frame
    // with its number until it returns false or the loop ends; each drawn
    // frame's hash.
    // `record` is the record file's value at the start (none: no file).
    std::vector<uint32_t> play(const std::function<bool(int)>& drive, const char* record_to,
                               const int32_t* record = nullptr) {
        reset_runtime_for_tests();
        reset_game_state();
        release_keys();
        fs::remove(dir + "/dat/kelbix.dat");
        if (record) write_record(*record);
        if (record_to) {
            EXPECT_TRUE(start_replay_recording(record_to, 4242, "kelbix " KELBIX_VERSION));
        } else {
            seed_random(4242);
        }
        new vexo_program();
        begin_frames();
        // Each hash that read only the changed rows is checked against the
        // whole picture's.
        runtime_testing.picture_hash_checked = true;
        std::vector<uint32_t> hashes;
        for (int frame = 1; drive(frame); ++frame) {
            if (run_frame(false) != FRAME_CONTINUE) break;
            hashes.push_back(hash_back_buffer());
        }
        if (record_to) {
            EXPECT_TRUE(write_replay_recording(true));
        }
        EXPECT_EQ(runtime_testing.picture_hash_differences, 0) << "a frame changed rows no writer marked";
        reset_runtime_for_tests();
        release_keys();
        return hashes;
    }

    void write_record(int32_t value) {
        std::ofstream(dir + "/dat/kelbix.dat", std::ios::binary).write(reinterpret_cast<const char*>(&value), 4);
    }

    // The run gives the same frames with the recorder armed, and the
    // program verifies what it recorded, leaving the record file alone; its
    // outcome has the score and level the screen showed last.
    // `script` makes a fresh driver for each run.
    void check(const char* name, const std::function<std::function<bool(int)>()>& script) {
        SCOPED_TRACE(name);
        std::vector<uint32_t> plain = play(script(), nullptr);
        std::string file = dir + "/" + name + ".kbr";
        int32_t shown_score = -1, shown_level = -1;
        auto drive = [&, d = script()](int frame) {
            if (find_int_text(&game_state.score)) shown_score = game_state.score;
            if (find_int_text(&game_state.level)) shown_level = game_state.level;
            return d(frame);
        };
        std::vector<uint32_t> recorded = play(drive, file.c_str());
        ASSERT_GT(plain.size(), 10u);
        EXPECT_EQ(plain, recorded);
        // Frame 0 and the frame the loop ended in draw nothing.
        std::string bytes = read(file);
        REPLAY replay;
        ASSERT_EQ(parse_replay(reinterpret_cast<const uint8_t*>(bytes.data()), bytes.size(), replay), "");
        EXPECT_EQ(replay.header.frame_count, recorded.size() + 2);
        EXPECT_EQ(replay.header.end, REPLAY_ENDED);

        fs::remove(dir + "/dat/kelbix.dat");
        JSON_RESULT r = verify_json(dir, file);
        EXPECT_EQ(r.code, 0) << r.err;
        EXPECT_EQ(r.err, file + ": " + std::to_string(replay.header.frame_count) + " frames match\n");
        EXPECT_FALSE(fs::exists(dir + "/dat/kelbix.dat")) << "a replay wrote the record file";
        ASSERT_EQ(std::count(r.out.begin(), r.out.end(), '\n'), 1) << r.out;
        auto j = nlohmann::ordered_json::parse(r.out);
        expect_outcome_schema(j);
        EXPECT_EQ(j["program"], "kelbix " KELBIX_VERSION);
        EXPECT_EQ(j["seed"], 4242);
        EXPECT_EQ(j["frames"], replay.header.frame_count);
        EXPECT_EQ(j["end"], "ended");
        EXPECT_EQ(j["pace"], 0.0);  // unpaced: no time recorded
        if (shown_score >= 0) {
            ASSERT_EQ(j["games"].size(), 1u);
            EXPECT_EQ(j["games"][0]["score"], shown_score);
            EXPECT_EQ(j["games"][0]["level"], shown_level);
        } else {
            EXPECT_TRUE(j["games"].empty());
        }

        if (std::getenv("KELBIX_UPDATE_REPLAYS"))
            fs::copy_file(file, std::string(KELBIX_SOURCE_DIR) + "/tests/replays/" + name + ".kbr",
                          fs::copy_options::overwrite_existing);
    }

};

// Ends the program from the title a few frames after it comes back.
struct QUIT_FROM_TITLE {
    int title_frames = 0;
    bool operator()() {
        title_frames = on_title() ? title_frames + 1 : 0;
        if (title_frames == 20) press(KEY_ESC, 27);
        return title_frames < 40;
    }
};

TEST_F(Replays, TitleAndQuit) {
    check("title", [] {
        return [](int frame) {
            if (frame == 40) press(KEY_ESC, 27);
            return frame < 60;
        };
    });
}

// The bot plays until `escape_at`, where escape ends the game; escape on the
// title then ends the program.
std::function<bool(int)> bot_game(int escape_at) {
    auto bot = std::make_shared<MAZE_BOT>();
    return [bot, escape_at, quit = QUIT_FROM_TITLE{}](int frame) mutable {
        if (frame == 30) press(KEY_SPACE, ' ');
        auto* me = static_cast<zumi*>(first_live("zumi"));
        if (me)
            bot->steer(me);
        else
            release_keys();
        key[KEY_ESC] = frame == escape_at;
        return frame < 30 || quit();
    };
}

// The bot plays a minute with the ghosts loose, escape ends the game,
// escape on the title ends the program.
TEST_F(Replays, BotGame) {
    check("bot", [] { return bot_game(1500); });
}

// The game beats a record of 0 and saves it; verifying that run leaves the
// record file as it finds it, and reports the score the game saved.
TEST_F(Replays, VerifyingNeverWritesTheRecordFile) {
    std::string file = dir + "/zero.kbr";
    int32_t zero = 0;
    play(bot_game(400), file.c_str(), &zero);
    auto record_now = [&] {
        std::string bytes = read(dir + "/dat/kelbix.dat");
        int32_t v = -1;
        if (bytes.size() == 4) std::memcpy(&v, bytes.data(), 4);
        return v;
    };
    int32_t saved = record_now();
    ASSERT_GT(saved, 0) << "the game saved no new record";
    write_record(0);
    JSON_RESULT r = verify_json(dir, file);
    ASSERT_EQ(r.code, 0) << r.err;
    EXPECT_EQ(record_now(), 0) << "verifying wrote the record file";
    auto j = nlohmann::ordered_json::parse(r.out);
    ASSERT_EQ(j["games"].size(), 1u);
    EXPECT_EQ(j["games"][0]["score"], saved);
    EXPECT_EQ(j["games"][0]["end"], "abandoned");
}

// Checkpoints that cannot be written (the folder gone at frame 100, back at
// 700) are said once on standard error; the game goes on, and the next
// checkpoint that can be written is.
TEST_F(Replays, AnUnwritableCheckpointIsSaidOnce) {
    std::string folder = make_temp_dir("replay-gone");
    std::string file = folder + "/run.kbr";
    auto bot = bot_game(100000);
    int last = 0;
    testing::internal::CaptureStderr();
    play(
        [&](int frame) {
            if (frame == 100) fs::remove_all(folder);
            if (frame == 700) fs::create_directories(folder);
            last = frame;
            return frame < 800 && bot(frame);
        },
        file.c_str());
    std::string err = testing::internal::GetCapturedStderr();
    EXPECT_EQ(err, file + ": the replay cannot be written now; the game goes on\n");
    EXPECT_EQ(last, 800);
    EXPECT_TRUE(fs::exists(file));
    fs::remove_all(folder);
}

// A replay file laid out as the writer does, from a header and a stream.
std::vector<uint8_t> build(const REPLAY_HEADER& h, const std::vector<uint8_t>& stream) {
    std::vector<uint8_t> f(REPLAY_MAGIC, REPLAY_MAGIC + sizeof REPLAY_MAGIC);
    auto put = [&](uint64_t v, int bytes) {
        for (int i = 0; i < bytes; ++i) f.push_back(uint8_t(v >> (8 * i)));
    };
    put(h.version, 2);
    put(h.seed, 4);
    put(h.frame_count, 4);
    put(h.end, 1);
    put(h.maker.size(), 2);
    f.insert(f.end(), h.maker.begin(), h.maker.end());
    put(stream.size(), 4);
    f.insert(f.end(), stream.begin(), stream.end());
    put(XXH64(f.data(), f.size(), 0), 8);
    return f;
}

// Where each frame starts in the stream.
std::vector<size_t> frame_starts(const REPLAY& r) {
    std::vector<size_t> at;
    REPLAY_READER reader(r);
    REPLAY_FRAME f;
    std::string fault;
    for (at.push_back(reader.position()); reader.next(f, fault);) at.push_back(reader.position());
    at.pop_back();
    return at;
}

// Replays changed by hand and resealed, each verified by the program: the
// honest ones pass with the outcome, every other is refused with one line
// on standard error and nothing on standard output.
TEST_F(Replays, TamperedReplaysGetTheirVerdicts) {
    std::string whole_file = dir + "/whole.kbr", cut_file = dir + "/cut.kbr";
    // The file as it stood at frame 600, mid-game: what its last checkpoint
    // wrote, at most a second of play behind.
    auto bot = bot_game(1500);
    play(
        [&](int frame) {
            if (frame == 600) fs::copy_file(whole_file, cut_file);
            return bot(frame);
        },
        whole_file.c_str());
    auto parsed = [&](const std::string& path) {
        std::string bytes = read(path);
        REPLAY r;
        EXPECT_EQ(parse_replay(reinterpret_cast<const uint8_t*>(bytes.data()), bytes.size(), r), "");
        return r;
    };
    const REPLAY whole = parsed(whole_file), cut = parsed(cut_file);
    ASSERT_EQ(whole.header.end, REPLAY_ENDED);
    const uint32_t kept = cut.header.frame_count;
    ASSERT_LE(kept, 600u);
    ASSERT_GE(kept, 600u - 25) << "a cut-off run keeps all but its last second";
    const uint32_t last = whole.header.frame_count - 1;
    const std::string version = "kelbix " KELBIX_VERSION;

    auto relabelled = [](REPLAY r, uint8_t end) { return r.header.end = end, build(r.header, r.stream); };
    auto last_dropped = [](REPLAY r) {
        r.stream.resize(frame_starts(r).back());
        r.header.frame_count -= 1;
        return build(r.header, r.stream);
    };
    // The first picture hash kept whole from frame 10 on, one bit changed.
    uint32_t changed_frame = 0;
    auto picture_changed = [&](REPLAY r) {
        std::vector<size_t> at = frame_starts(r);
        for (uint32_t i = 10; i < at.size(); ++i)
            if ((r.stream[at[i]] & 0xFF) < 63) {  // a hash of its own, a short block count
                r.stream[at[i] + 1] ^= 1;
                changed_frame = i;
                break;
            }
        return build(r.header, r.stream);
    };
    auto other_maker = [](REPLAY r) { return r.header.maker = "kelbix 0.0.1", build(r.header, r.stream); };
    REPLAY_HEADER nothing;
    nothing.maker = version;
    nothing.end = REPLAY_ENDED;

    std::string other_dir = copy_game_dir("replay-other"), missing_dir = copy_game_dir("replay-missing");
    std::ofstream(other_dir + "/wav/muerto.wav", std::ios::app) << 'x';
    fs::remove(missing_dir + "/wav/comefant.wav");

    struct ROW {
        const char* name;
        std::vector<uint8_t> bytes;
        std::string folder;
        int code;
        std::string line;  // after "FILE: "
    };
    const std::vector<ROW> rows = {
        {"whole", build(whole.header, whole.stream), dir, 0, std::to_string(last + 1) + " frames match"},
        {"cut at a checkpoint", build(cut.header, cut.stream), dir, 0, std::to_string(kept) + " frames match (cut)"},
        {"cut, labelled ended", relabelled(cut, REPLAY_ENDED), dir, 1,
         "the run goes on after its last frame (" + std::to_string(kept - 1) + "), but the replay is labelled ended"},
        {"ended, labelled stopped", relabelled(whole, REPLAY_STOPPED), dir, 1,
         "the run ended at frame " + std::to_string(last) + ", but the replay is labelled stopped"},
        {"ended, labelled cut", relabelled(whole, REPLAY_CUT), dir, 1,
         "the run ended at frame " + std::to_string(last) + ", but the replay is labelled cut"},
        {"last frame dropped", last_dropped(whole), dir, 1,
         "the run goes on after its last frame (" + std::to_string(last - 1) + "), but the replay is labelled ended"},
        {"a picture hash changed", picture_changed(whole), dir, 1, ""},
        {"no frame", build(nothing, {}), dir, 1, "nothing was recorded"},
        {"another version", other_maker(whole), dir, 1, "recorded by kelbix 0.0.1, this is " + version},
        {"other content", build(whole.header, whole.stream), other_dir, 1,
         "other content: wav/muerto.wav is not the file recorded"},
        {"missing content", build(whole.header, whole.stream), missing_dir, 1,
         "other content: wav/comefant.wav is missing"},
    };
    ASSERT_GT(changed_frame, 0u);
    for (const ROW& row : rows) {
        SCOPED_TRACE(row.name);
        std::string file = dir + "/tampered.kbr";
        std::ofstream(file, std::ios::binary | std::ios::trunc)
            .write(reinterpret_cast<const char*>(row.bytes.data()), std::streamsize(row.bytes.size()));
        std::string line = row.line.empty() ? "frame " + std::to_string(changed_frame) + " differs from the recording"
                                            : row.line;
        JSON_RESULT r = verify_json(row.folder, file);
        EXPECT_EQ(r.code, row.code);
        // The game's own line on missing files may come first; the verdict is last.
        std::string err = r.err;
        if (row.folder == missing_dir) err = err.substr(err.find('\n') + 1);
        EXPECT_EQ(err, file + ": " + line + "\n");
        if (row.code != 0) {
            EXPECT_EQ(r.out, "");
            continue;
        }
        auto j = nlohmann::ordered_json::parse(r.out);
        expect_outcome_schema(j);
        ASSERT_EQ(j["games"].size(), 1u);
        bool whole_run = row.line.find("(cut)") == std::string::npos;
        EXPECT_EQ(j["end"], whole_run ? "ended" : "cut");
        EXPECT_EQ(j["games"][0]["end"], whole_run ? "abandoned" : "cut");
        EXPECT_EQ(j["games"][0]["end_frame"], whole_run ? 1500 : int(kept) - 1);
    }
    fs::remove_all(other_dir);
    fs::remove_all(missing_dir);

    // Far past the size bound (a sparse file), refused by its size before a
    // byte is read.
    std::string huge = dir + "/huge.kbr";
    fs::resize_file((std::ofstream(huge), huge), uintmax_t(300) << 20);
    JSON_RESULT r = verify_json(dir, huge);
    EXPECT_EQ(r.code, 1);
    EXPECT_EQ(r.err, huge + ": too large for a replay\n");
}

// A gamepad plugged in after the start starts the game and steers, the
// library's joystick and the mouse move, the window loses the focus (a
// pause), P resumes, and the pad pulled out pauses again.
TEST_F(Replays, PadFocusAndPause) {
    check("pad", [] {
        // Each run starts with no pad and no pad pulled out yet.
        stop_gamepads();
        start_gamepads();
        EXPECT_TRUE(devices.gamepads_ready);
        auto pad = std::make_shared<std::unique_ptr<VIRTUAL_PAD>>();
        return [quit = QUIT_FROM_TITLE{}, pad](int frame) mutable {
            if (frame == 10) *pad = std::make_unique<VIRTUAL_PAD>(XBOX_PAD);
            if (VIRTUAL_PAD* p = pad->get()) {
                p->button(XBOX_PAD.raw.a, frame >= 20 && frame < 23);
                p->axis(RAW_LEFT_X, int16_t(frame <= 150 ? 0 : frame < 250 ? -32768 : 23000));
                p->axis(RAW_LEFT_Y, int16_t(frame > 300 ? -26000 : 0));
                if (frame == 360) pad->reset();
            }
            CJOYSTICK_INPUT joystick{};
            joystick.button_count = 8;
            joystick.buttons = frame % 40 < 3 ? 1u : 0u;
            joystick.axes.stick_x = int16_t(frame % 256 - 128);
            simulate_joystick(0, joystick);
            mouse_x = frame % 640;
            mouse_b = frame % 50 < 5;
            if (frame == 200) focus_out_callback();
            if (frame == 201) focus_in_callback();
            if (frame == 260) press(KEY_P, 'p');
            key[KEY_ESC] = frame == 400;
            return frame < 30 || quit();
        };
    });
    stop_gamepads();
}

}  // namespace
