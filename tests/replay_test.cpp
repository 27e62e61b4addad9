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

RESULT run(const std::string& command) {
    RESULT r{-1, ""};
    FILE* p = popen((command + " 2>&1").c_str(), "r");
    if (!p) return r;
    char buf[4096];
    size_t n;
    while ((n = fread(buf, 1, sizeof buf, p)) > 0) r.output.append(buf, n);
    int status = pclose(p);
    r.code = WIFEXITED(status) ? WEXITSTATUS(status) : -1;
    return r;
}

std::string program() { return std::string(KELBIX_GAME_DIR) + "/kelbix"; }

// Verifies with the real program from `dir`; no display, no sound device.
RESULT verify(const std::string& dir, const std::string& file) {
    return run("cd '" + dir + "' && env -u DISPLAY AUDIODEV=none '" + program() + "' --replay '" + file + "' --verify");
}

TEST(ReplayProgram, CommandLine) {
    struct ROW {
        const char* args;
        int code;
        const char* first_line;
    };
    const ROW rows[] = {
        {"--version", 0, "kelbix 0.1.0"},
        {"--help", 0, "usage: kelbix [--record FILE | --replay FILE [--verify] | --help | --version]"},
        {"--verify", 2, "usage: kelbix [--record FILE | --replay FILE [--verify] | --help | --version]"},
        {"--replay", 2, "usage: kelbix [--record FILE | --replay FILE [--verify] | --help | --version]"},
        {"--record a --replay b", 2, "usage: kelbix [--record FILE | --replay FILE [--verify] | --help | --version]"},
        {"--record a --verify", 2, "usage: kelbix [--record FILE | --replay FILE [--verify] | --help | --version]"},
        {"--help --version", 2, "usage: kelbix [--record FILE | --replay FILE [--verify] | --help | --version]"},
        {"-x", 2, "usage: kelbix [--record FILE | --replay FILE [--verify] | --help | --version]"},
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
}

// ---------------------------------------------------------------------------
// Scripted runs of the game, as the program runs it from its start

class Replays : public CopiedGameTest {
protected:
    Replays() : CopiedGameTest("replay") {}

    void SetUp() override {
        CopiedGameTest::SetUp();
        game_dir();
    }

    // Frame by frame from a fresh start, `drive` called before each frame
    // with its number until it returns false or the loop ends; each drawn
    // frame's hash.
    std::vector<uint32_t> play(const std::function<bool(int)>& drive, const char* record_to) {
        reset_runtime_for_tests();
        reset_game_state();
        release_keys();
        fs::remove(dir + "/dat/kelbix.dat");
        if (record_to) {
            EXPECT_TRUE(start_replay_recording(record_to, 4242, "kelbix 0.1.0"));
        } else {
            seed_random(4242);
        }
        new vexo_program();
        begin_frames();
        std::vector<uint32_t> hashes;
        for (int frame = 1; drive(frame); ++frame) {
            if (run_frame(false) != FRAME_CONTINUE) break;
            hashes.push_back(hash_back_buffer());
        }
        if (record_to) {
            EXPECT_TRUE(write_replay_recording(true));
        }
        reset_runtime_for_tests();
        release_keys();
        return hashes;
    }

    // The run gives the same frames with the recorder armed, and the
    // program verifies what it recorded, leaving the record file alone.
    // `script` makes a fresh driver for each run.
    void check(const char* name, const std::function<std::function<bool(int)>()>& script) {
        SCOPED_TRACE(name);
        std::vector<uint32_t> plain = play(script(), nullptr);
        std::string file = dir + "/" + name + ".kbr";
        std::vector<uint32_t> recorded = play(script(), file.c_str());
        ASSERT_GT(plain.size(), 10u);
        EXPECT_EQ(plain, recorded);
        // Frame 0 and the frame the loop ended in draw nothing.
        std::string bytes = read(file);
        REPLAY replay;
        ASSERT_EQ(parse_replay(reinterpret_cast<const uint8_t*>(bytes.data()), bytes.size(), replay), "");
        EXPECT_EQ(replay.header.frame_count, recorded.size() + 2);
        EXPECT_EQ(replay.header.end, REPLAY_ENDED);

        fs::remove(dir + "/dat/kelbix.dat");
        RESULT r = verify(dir, file);
        EXPECT_EQ(r.code, 0) << r.output;
        EXPECT_EQ(r.output, file + ": " + std::to_string(replay.header.frame_count) + " frames match\n");
        EXPECT_FALSE(fs::exists(dir + "/dat/kelbix.dat")) << "a replay wrote the record file";

        if (std::getenv("KELBIX_UPDATE_REPLAYS"))
            fs::copy_file(file, std::string(KELBIX_SOURCE_DIR) + "/tests/replays/" + name + ".kbr",
                          fs::copy_options::overwrite_existing);
    }

    static std::string read(const std::string& path) {
        std::ifstream in(path, std::ios::binary);
        return std::string(std::istreambuf_iterator<char>(in), {});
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

// The bot plays a minute with the ghosts loose, escape ends the game (a
// record is saved), escape on the title ends the program.
TEST_F(Replays, BotGame) {
    check("bot", [] {
        auto bot = std::make_shared<MAZE_BOT>();
        return [bot, quit = QUIT_FROM_TITLE{}](int frame) mutable {
            if (frame == 30) press(KEY_SPACE, ' ');
            auto* me = static_cast<zumi*>(first_live("zumi"));
            if (me)
                bot->steer(me);
            else
                release_keys();
            key[KEY_ESC] = frame == 1500;
            return frame < 30 || quit();
        };
    });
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
