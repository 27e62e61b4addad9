// Replays: the file format against damage, the recorder changing nothing in
// the frames it watches, and recorded runs checked by the real program
// (`kelbix --replay FILE --verify`), which also writes no record file.
//
// KELBIX_UPDATE_REPLAYS=1 copies the scripted runs recorded here over the
// committed golden replays in tests/replays/ (after a change to the game's
// behaviour or content that is meant).
#include <sys/stat.h>
#include <sys/syscall.h>
#include <sys/wait.h>
#include <unistd.h>

#include <atomic>
#include <cstdio>
#include <cstdlib>
#include <thread>
#include <filesystem>
#include <fstream>
#include <functional>
#include <iterator>
#include <memory>
#include <optional>

#include <nlohmann/json.hpp>
#include <sodium.h>
#include <xxhash.h>

#include "reliability_support.h"
#include "support/virtual_pad.h"

// The recorder's writes, kept in order while a test asks: these take the C
// library's place in this program and do the real work after noting it.
namespace {
struct DISK_STEP {
    bool sync;  // an fdatasync, else a pwrite
    size_t at;
    std::vector<uint8_t> bytes;
    uint32_t frames;  // frames recorded when it happened
};
std::atomic<bool> noting_steps{false};
std::vector<DISK_STEP> disk_steps;
uint32_t frames_recorded = 0;
}  // namespace

extern "C" ssize_t pwrite(int fd, const void* data, size_t size, off_t at) {
    if (noting_steps) {
        const uint8_t* b = static_cast<const uint8_t*>(data);
        disk_steps.push_back({false, size_t(at), std::vector<uint8_t>(b, b + size), frames_recorded});
    }
    return ssize_t(syscall(SYS_pwrite64, fd, data, size, at));
}

extern "C" int fdatasync(int fd) {
    if (noting_steps) disk_steps.push_back({true, 0, {}, frames_recorded});
    return int(syscall(SYS_fdatasync, fd));
}

namespace {

using namespace reliability;
namespace fs = std::filesystem;

// ---------------------------------------------------------------------------
// Format

// A small replay touching every kind of block: frame 0 with a key held, a
// content file and a new key, a picture repeated, a raw file read (and,
// when asked, an outside value), the end.
REPLAY_WRITER small_writer(bool outside = false) {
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
    if (outside) {
        REPLAY_EVENT value;
        value.kind = EVENT_OUTSIDE;
        value.channel = 3;
        value.bytes = {'h', 'i'};
        w.event(value);
    }
    w.end_frame(true, 0xAABBCCDD);
    REPLAY_EVENT raw;
    raw.kind = EVENT_RAW_LOAD;
    raw.path = "dat/x.dat";
    raw.result = 1;
    raw.bytes = {1, 2, 3, 4};
    w.event(raw);
    w.end_frame(true, 5);
    return w;
}

// A version-1 file laid out as the earlier writer did, from a header and a stream.
std::vector<uint8_t> version1(const REPLAY_HEADER& h, const std::vector<uint8_t>& stream) {
    std::vector<uint8_t> f(REPLAY_MAGIC, REPLAY_MAGIC + sizeof REPLAY_MAGIC);
    auto put = [&](uint64_t v, int bytes) {
        for (int i = 0; i < bytes; ++i) f.push_back(uint8_t(v >> (8 * i)));
    };
    put(1, 2);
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

// A commit slot over the head and the stream's first `length` bytes.
std::vector<uint8_t> slot_for(const std::vector<uint8_t>& head, const std::vector<uint8_t>& stream, size_t length,
                              uint32_t sequence, uint32_t frames, uint8_t end) {
    std::vector<uint8_t> both = head;
    both.insert(both.end(), stream.begin(), stream.begin() + ptrdiff_t(length));
    std::vector<uint8_t> slot(REPLAY_SLOT_BYTES);
    replay_slot(slot.data(), sequence, frames, end, length, XXH64(both.data(), both.size(), 0));
    return slot;
}

// A version-2 file of one commit in slot A, from a header and a stream.
std::vector<uint8_t> version2(const REPLAY_HEADER& h, const std::vector<uint8_t>& stream) {
    std::vector<uint8_t> f = replay_head(h);
    std::vector<uint8_t> a = slot_for(f, stream, stream.size(), 1, h.frame_count, h.end);
    f.insert(f.end(), a.begin(), a.end());
    f.resize(f.size() + REPLAY_SLOT_BYTES, 0);
    f.insert(f.end(), stream.begin(), stream.end());
    return f;
}

std::vector<uint8_t> small_replay() {
    REPLAY_WRITER w = small_writer();
    return version1(REPLAY_HEADER{1, 7, w.header.frame_count, REPLAY_ENDED, "test"}, w.frames());
}

// Header offsets of small_replay(), version 1: the maker "test" is 4 bytes.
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

std::string read_file(const std::string& path) {
    std::ifstream in(path, std::ios::binary);
    return std::string(std::istreambuf_iterator<char>(in), {});
}

// A key made from a fixed seed: the tests' own, never the player's.
PLAYER_KEY test_key(uint8_t seed_byte = 1) {
    PLAYER_KEY k;
    uint8_t seed[32];
    std::memset(seed, seed_byte, sizeof seed);
    EXPECT_EQ(sodium_init() < 0, false);
    crypto_sign_seed_keypair(k.public_key, k.secret_key, seed);
    return k;
}

TEST(ReplayFormat, FramesReadBackAsWritten) {
    std::vector<uint8_t> f = small_writer(true).file(REPLAY_ENDED);
    REPLAY r;
    ASSERT_EQ(parse_replay(f.data(), f.size(), r), "");
    EXPECT_EQ(r.header.version, 2);
    EXPECT_FALSE(r.is_signed);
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
    ASSERT_EQ(fr.events.size(), 1u);
    EXPECT_EQ(fr.events[0].kind, EVENT_OUTSIDE);
    EXPECT_EQ(fr.events[0].channel, 3);
    EXPECT_EQ(fr.events[0].bytes, (std::vector<uint8_t>{'h', 'i'}));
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
        {"version 3", [](auto& f) { f[VERSION_AT] = 3, reseal(f); }, "replay version 3, this program reads versions 1 and 2"},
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
        {"an outside value in version 1",
         [](auto& f) {
             REPLAY_WRITER w = small_writer(true);
             f = version1(REPLAY_HEADER{1, 7, w.header.frame_count, REPLAY_ENDED, "test"}, w.frames());
         },
         "damaged (frame 2: unknown block)"},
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

// Two commits as checkpoints leave them: slot A holds the first two frames
// (cut), slot B all four (ended); the stream after the slots.
struct TWO_COMMITS {
    std::vector<uint8_t> file;
    size_t slots_at, stream_at, first_length;
};
TWO_COMMITS two_commits() {
    REPLAY_WRITER w = small_writer(true);
    REPLAY parsed;
    std::vector<uint8_t> whole = w.file(REPLAY_ENDED);
    EXPECT_EQ(parse_replay(whole.data(), whole.size(), parsed), "");
    REPLAY_READER reader(parsed);
    REPLAY_FRAME f;
    std::string fault;
    reader.next(f, fault), reader.next(f, fault);
    TWO_COMMITS t;
    t.first_length = reader.position();
    t.file = replay_head(w.header);
    t.slots_at = t.file.size();
    for (const auto& slot : {slot_for(t.file, w.frames(), t.first_length, 1, 2, REPLAY_CUT),
                             slot_for(t.file, w.frames(), w.frames().size(), 2, 4, REPLAY_ENDED)})
        t.file.insert(t.file.end(), slot.begin(), slot.end());
    t.stream_at = t.file.size();
    t.file.insert(t.file.end(), w.frames().begin(), w.frames().end());
    return t;
}

// Whatever a kill or a power cut can leave of the two commits reads as the
// older or the newer one; anything else is refused with its fault.
TEST(ReplayFormat, TheNewerWholeCommitIsRead) {
    struct ROW {
        const char* name;
        std::function<void(TWO_COMMITS&)> change;
        const char* fault;
        uint32_t frames;
        uint8_t end;
    };
    auto slot_b = [](TWO_COMMITS& t) { return t.file.data() + t.slots_at + REPLAY_SLOT_BYTES; };
    const std::vector<ROW> rows = {
        {"both whole", [](TWO_COMMITS&) {}, "", 4, REPLAY_ENDED},
        {"the newer slot torn", [&](TWO_COMMITS& t) { std::memset(slot_b(t) + 20, 0, 20); }, "", 2, REPLAY_CUT},
        {"the newer slot's sequence changed", [&](TWO_COMMITS& t) { slot_b(t)[0] = 9; }, "", 2, REPLAY_CUT},
        {"the newer slot never written, the stream appended",
         [&](TWO_COMMITS& t) { std::memset(slot_b(t), 0, REPLAY_SLOT_BYTES); }, "", 2, REPLAY_CUT},
        {"the older slot torn", [](TWO_COMMITS& t) { t.file[t.slots_at + 30] ^= 1; }, "", 4, REPLAY_ENDED},
        {"the newer slot's end code unknown",
         [&](TWO_COMMITS& t) {
             std::vector<uint8_t> head(t.file.begin(), t.file.begin() + ptrdiff_t(t.slots_at));
             std::vector<uint8_t> stream(t.file.begin() + ptrdiff_t(t.stream_at), t.file.end());
             std::vector<uint8_t> b = slot_for(head, stream, stream.size(), 2, 4, 7);
             std::memcpy(slot_b(t), b.data(), b.size());
         },
         "damaged (header)", 0, 0},
        {"a torn append after a cut commit",
         [&](TWO_COMMITS& t) {
             std::memset(slot_b(t), 0, REPLAY_SLOT_BYTES);
             t.file.resize(t.stream_at + t.first_length + 3);
         },
         "", 2, REPLAY_CUT},
        {"garbage after an ended commit", [](TWO_COMMITS& t) { t.file.push_back(0); }, "damaged (bytes after the end)", 0,
         0},
        {"a byte of the stream changed", [](TWO_COMMITS& t) { t.file[t.stream_at + 3] ^= 0x10; }, "damaged (checksum)",
         0, 0},
        {"a byte of the program's name changed", [](TWO_COMMITS& t) { t.file[17] ^= 1; }, "damaged (checksum)", 0, 0},
        {"the stream cut", [](TWO_COMMITS& t) { t.file.pop_back(); }, "cut short", 0, 0},
        {"cut in the slots", [](TWO_COMMITS& t) { t.file.resize(t.slots_at + 50); }, "cut short", 0, 0},
        {"both slots damaged", [&](TWO_COMMITS& t) { t.file[t.slots_at + 8] ^= 1, slot_b(t)[8] ^= 1; },
         "damaged (commit slots)", 0, 0},
        {"never committed", [](TWO_COMMITS& t) { t.file.resize(t.stream_at), std::memset(&t.file[t.slots_at], 0, 80); },
         "", 0, REPLAY_CUT},
        {"the first commit torn",
         [](TWO_COMMITS& t) { std::memset(&t.file[t.slots_at + 20], 0, 60), t.file.resize(t.stream_at + 5); }, "", 0,
         REPLAY_CUT},
        {"an outside value past 64 KiB",
         [&](TWO_COMMITS& t) {
             size_t at = find(t.file, "hi") - 4;
             put32(t.file, at, MOST_OUTSIDE_BYTES + 1);
             std::vector<uint8_t> head(t.file.begin(), t.file.begin() + ptrdiff_t(t.slots_at));
             std::vector<uint8_t> stream(t.file.begin() + ptrdiff_t(t.stream_at), t.file.end());
             std::vector<uint8_t> b = slot_for(head, stream, stream.size(), 2, 4, REPLAY_ENDED);
             std::memcpy(slot_b(t), b.data(), b.size());
         },
         "damaged (frame 2: outside value too large)", 0, 0},
    };
    for (const ROW& row : rows) {
        SCOPED_TRACE(row.name);
        TWO_COMMITS t = two_commits();
        row.change(t);
        REPLAY r;
        ASSERT_EQ(parse_replay(t.file.data(), t.file.size(), r), row.fault);
        if (*row.fault) continue;
        EXPECT_EQ(r.header.frame_count, row.frames);
        EXPECT_EQ(r.header.end, row.end);
    }
}

// A signed file is checked before anything else is believed; a file
// without the block is unsigned, never refused for it.
TEST(ReplayFormat, SignaturesAreChecked) {
    const PLAYER_KEY key = test_key(), other = test_key(2);
    std::vector<uint8_t> unsigned_file = small_writer().file(REPLAY_ENDED);
    std::vector<uint8_t> block = replay_signature(unsigned_file, key);
    ASSERT_EQ(block.size(), SIGNATURE_BLOCK_BYTES);
    std::vector<uint8_t> signed_file = unsigned_file;
    signed_file.insert(signed_file.end(), block.begin(), block.end());
    struct ROW {
        const char* name;
        std::vector<uint8_t> file;
        const char* fault;
        bool is_signed;
    };
    auto changed = [&](std::function<void(std::vector<uint8_t>&)> change) {
        std::vector<uint8_t> f = signed_file;
        change(f);
        return f;
    };
    const size_t block_at = signed_file.size() - SIGNATURE_BLOCK_BYTES;
    const std::vector<ROW> rows = {
        {"signed", signed_file, "", true},
        {"a bit of the stream flipped", changed([](auto& f) { f[f.size() - SIGNATURE_BLOCK_BYTES - 2] ^= 4; }),
         "the signature does not match", true},
        {"a bit of the seed flipped", changed([](auto& f) { f[10] ^= 1; }), "the signature does not match", true},
        {"another key in the block",
         changed([&](auto& f) { std::memcpy(&f[block_at + 8], other.public_key, 32); }), "the signature does not match",
         true},
        {"signed again by another key, the block swapped",
         changed([&](auto& f) {
             std::vector<uint8_t> b = replay_signature(unsigned_file, other);
             std::memcpy(&f[block_at + 40], b.data() + 40, 64);
         }),
         "the signature does not match", true},
        {"the block cut by a byte", changed([](auto& f) { f.pop_back(); }), "damaged (bytes after the end)", false},
        {"the block cut off whole", unsigned_file, "", false},
        {"an earlier version, unsigned", small_replay(), "", false},
    };
    for (const ROW& row : rows) {
        SCOPED_TRACE(row.name);
        REPLAY r;
        ASSERT_EQ(parse_replay(row.file.data(), row.file.size(), r), row.fault);
        if (*row.fault) continue;
        EXPECT_EQ(r.is_signed, row.is_signed);
        EXPECT_EQ(std::vector<uint8_t>(r.key, r.key + 32),
                  row.is_signed ? std::vector<uint8_t>(key.public_key, key.public_key + 32) : std::vector<uint8_t>(32));
        EXPECT_EQ(r.header.frame_count, 4u);
    }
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
// Outside values

// The main process takes channel 7's values each frame; while `live_posts`
// it also posts one of its own at frame 10, which a replay ignores.
struct TAKEN {
    int frame;
    std::string value;
    bool operator==(const TAKEN&) const = default;
};
std::vector<TAKEN> taken;
bool live_posts = false;

struct outside_taker : CPROCESS {
    outside_taker() { register_main_process(this, "taker"); }
    PROCESS_BODY body() override {
        set_mode(MODE_320X200);
        for (int number = 1;; ++number) {
            if (live_posts && number == 10) std::thread([] { post_outside_value(7, "live", 4); }).join();
            char buf[16];
            for (long n; (n = take_outside_value(7, buf, sizeof buf)) >= 0;)
                taken.push_back({number, std::string(buf, size_t(n))});
            co_await frame();
        }
    }
    void draw_hook(BITMAP*) override {}
};

CPROCESS* make_taker() { return new outside_taker(); }

// Values posted from another thread reach the frame after they were
// posted, in order, each channel apart; the replay keeps them there, and
// plays them back at the same frames, with no other.
TEST(ReplayOutside, PostedValuesPlayBackAtTheirFrames) {
    const std::string folder = make_temp_dir("replay-outside"), file = folder + "/outside.kbr";
    start_headless_runtime_for_tests();
    taken.clear();
    live_posts = false;
    ASSERT_TRUE(start_replay_recording(file.c_str(), 9, "test"));
    make_taker();
    begin_frames();
    for (int frame = 1; frame <= 40; ++frame) {
        if (frame == 20) std::thread([] { post_outside_value(7, "board", 5); }).join();
        if (frame == 30)
            std::thread([] {
                post_outside_value(7, "a", 1);
                post_outside_value(8, "other channel", 13);
                post_outside_value(7, "b", 1);
            }).join();
        ASSERT_EQ(run_frame(false), FRAME_CONTINUE);
    }
    ASSERT_TRUE(write_replay_recording(true));
    const std::vector<TAKEN> recorded = taken;
    EXPECT_EQ(recorded, (std::vector<TAKEN>{{20, "board"}, {30, "a"}, {30, "b"}}));
    EXPECT_EQ(post_outside_value(7, nullptr, MOST_OUTSIDE_BYTES + 1), 0);
    reset_runtime_for_tests();
    forget_outside_values();

    taken.clear();
    live_posts = true;
    std::string message;
    REPLAY_OUTCOME outcome;
    EXPECT_EQ(verify_replay_file(file.c_str(), nullptr, make_taker, message, &outcome), 0) << message;
    live_posts = false;
    EXPECT_EQ(taken, recorded);
    reset_runtime_for_tests();
    fs::remove_all(folder);
}

// ---------------------------------------------------------------------------
// The player's key

// The environment a test sets, put back as it was at the end.
struct ENVIRONMENT {
    std::vector<std::pair<std::string, std::optional<std::string>>> saved;
    void set(const char* name, const char* value) {
        const char* was = std::getenv(name);
        saved.emplace_back(name, was ? std::optional<std::string>(was) : std::nullopt);
        value ? setenv(name, value, 1) : unsetenv(name);
    }
    ~ENVIRONMENT() {
        for (auto it = saved.rbegin(); it != saved.rend(); ++it)
            it->second ? setenv(it->first.c_str(), it->second->c_str(), 1) : unsetenv(it->first.c_str());
    }
};

TEST(PlayerKey, ItsPlaceFollowsTheDataFolder) {
    struct ROW {
        const char* xdg;
        const char* home;
        const char* path;
    };
    const ROW rows[] = {
        {"/data", "/home/p", "/data/kelbix/player.key"},
        {"", "/home/p", "/home/p/.local/share/kelbix/player.key"},
        {nullptr, "/home/p", "/home/p/.local/share/kelbix/player.key"},
        {"relative", "/home/p", "/home/p/.local/share/kelbix/player.key"},
        {nullptr, nullptr, ""},
        {"relative", "", ""},
    };
    for (const ROW& row : rows) {
        SCOPED_TRACE(std::string(row.xdg ? row.xdg : "(unset)") + ", " + (row.home ? row.home : "(unset)"));
        ENVIRONMENT env;
        env.set("XDG_DATA_HOME", row.xdg);
        env.set("HOME", row.home);
        EXPECT_EQ(player_key_path("kelbix"), row.path);
    }
}

// Made private on the first recording and the same key after; a key that
// is damaged or that others may read is refused with what to do, and left
// as it is.
TEST(PlayerKey, MadeOnceKeptPrivateNeverReplaced) {
    const std::string home = make_temp_dir("player-key");
    const std::string folder = home + "/data/kelbix", path = folder + "/player.key";
    PLAYER_KEY key, again;
    ASSERT_EQ(load_player_key(path, key), "");
    struct stat st;
    ASSERT_EQ(stat(path.c_str(), &st), 0);
    EXPECT_EQ(st.st_mode & 0777, 0600u);
    ASSERT_EQ(stat(folder.c_str(), &st), 0);
    EXPECT_EQ(st.st_mode & 0777, 0700u);
    const std::string made = read_file(path);
    ASSERT_EQ(load_player_key(path, again), "");
    EXPECT_EQ(std::memcmp(key.public_key, again.public_key, 32), 0);
    EXPECT_EQ(std::memcmp(key.secret_key, again.secret_key, 64), 0);
    EXPECT_EQ(read_file(path), made);
    // What it signs verifies with its public key.
    std::vector<uint8_t> f = small_writer().file(REPLAY_ENDED);
    std::vector<uint8_t> block = replay_signature(f, key);
    f.insert(f.end(), block.begin(), block.end());
    REPLAY r;
    ASSERT_EQ(parse_replay(f.data(), f.size(), r), "");
    EXPECT_EQ(std::memcmp(r.key, key.public_key, 32), 0);

    const std::string damaged = path + ": the player's key is damaged; put back a copy of it, or move it away to get a "
                                       "new key (a new name on score boards)";
    const std::string shared = path + ": the player's key can be read by others; make it private (chmod 600 '" + path +
                               "'), and get a new key if others may have copied it";
    struct ROW {
        const char* name;
        std::function<void()> change;
        std::string line;
    };
    auto flip = [&](size_t at) {
        return [&, at] {
            std::string b = made;
            b[at] ^= 1;
            std::ofstream(path, std::ios::binary | std::ios::trunc) << b;
        };
    };
    const std::vector<ROW> rows = {
        {"a bit of the seed", flip(20), damaged},
        {"a bit of the public key", flip(50), damaged},
        {"a bit of the magic", flip(0), damaged},
        {"cut short", [&] { fs::resize_file(path, 40); }, damaged},
        {"empty", [&] { fs::resize_file(path, 0); }, damaged},
        {"a byte more", [&] { std::ofstream(path, std::ios::app) << 'x'; }, damaged},
        {"group may read", [&] { fs::permissions(path, fs::perms::group_read, fs::perm_options::add); }, shared},
        {"others may read", [&] { fs::permissions(path, fs::perms::others_read, fs::perm_options::add); }, shared},
        {"a link to a key",
         [&] {
             fs::rename(path, path + ".real");
             fs::create_symlink(path + ".real", path);
         },
         damaged},
        {"a folder", [&] { fs::remove(path), fs::create_directory(path); }, damaged},
    };
    for (const ROW& row : rows) {
        SCOPED_TRACE(row.name);
        fs::remove_all(path);
        fs::remove(path + ".real");
        std::ofstream(path, std::ios::binary) << made;
        fs::permissions(path, fs::perms::owner_read | fs::perms::owner_write);
        row.change();
        std::string before = fs::is_regular_file(fs::symlink_status(path)) ? read_file(path) : "";
        PLAYER_KEY k;
        EXPECT_EQ(load_player_key(path, k), row.line);
        if (!before.empty()) {
            EXPECT_EQ(read_file(path), before) << "the key was replaced";
        }
    }
    fs::remove_all(home);
}

// ---------------------------------------------------------------------------
// The real program

struct RESULT {
    int code;
    std::string output;  // standard output and error
};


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
                                                 "clock", "signed", "key", "fingerprint", "games"}));
    auto is_hex = [](const JSON& v, size_t digits) {
        return v.is_string() && v.get<std::string>().size() == digits &&
               v.get<std::string>().find_first_not_of("0123456789abcdef") == std::string::npos;
    };
    EXPECT_TRUE(j["clock"].is_boolean());
    EXPECT_TRUE(j["signed"].is_boolean());
    EXPECT_TRUE(j["signed"] == true ? is_hex(j["key"], 64) : j["key"].is_null()) << j["key"];
    EXPECT_TRUE(is_hex(j["fingerprint"], 32)) << j["fingerprint"];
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
                                                     "end", "fingerprint", "opening"}));
        EXPECT_TRUE(is_hex(g["fingerprint"], 32)) << g["fingerprint"];
        bool long_game = g["end_frame"].get<int64_t>() - g["start_frame"].get<int64_t>() + 1 >= 500;
        EXPECT_TRUE(long_game ? is_hex(g["opening"], 32) : g["opening"].is_null()) << g["opening"];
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
        {"--replay r.kbr --json", 2, "usage: kelbix [--record FILE | --replay FILE [--verify [--json]] | --help | --version]"},
        {"--help --version", 2, "usage: kelbix [--record FILE | --replay FILE [--verify [--json]] | --help | --version]"},
        {"-x", 2, "usage: kelbix [--record FILE | --replay FILE [--verify [--json]] | --help | --version]"},
        {"--replay /nonexistent/r.kbr --verify", 1, "/nonexistent/r.kbr: cannot be read"},
        {"--replay / --verify", 1, "/: cannot be read"},
        {"--record /nonexistent/r.kbr", 1, "/nonexistent/r.kbr: cannot be written"},
    };
    // A recording makes the player's key: never in the real home.
    const std::string home = make_temp_dir("replay-home");
    const std::string env = "env -u DISPLAY HOME='" + home + "' XDG_DATA_HOME= ";
    for (const ROW& row : rows) {
        SCOPED_TRACE(row.args);
        RESULT r = run(env + "'" + program() + "' " + row.args);
        EXPECT_EQ(r.code, row.code);
        EXPECT_EQ(r.output.substr(0, r.output.find('\n')), row.first_line);
    }
    // The key the failed recording made stays; damaged, it stops the next
    // recording before anything is written.
    const std::string key = home + "/.local/share/kelbix/player.key";
    ASSERT_TRUE(fs::exists(key));
    fs::resize_file(key, 10);
    const std::string replay = home + "/r.kbr";
    RESULT damaged = run(env + "'" + program() + "' --record '" + replay + "'");
    EXPECT_EQ(damaged.code, 1);
    EXPECT_EQ(damaged.output, key +
                                  ": the player's key is damaged; put back a copy of it, or move it away to get a new "
                                  "key (a new name on score boards)\n");
    EXPECT_FALSE(fs::exists(replay));
    fs::remove_all(home);
    // The usage goes to standard error when the command line is wrong.
    EXPECT_EQ(run("{ env -u DISPLAY '" + program() + "' -x 2>/dev/null; }").output, "");

    // A record file named by mistake is refused before anything starts, and kept.
    std::string folder = make_temp_dir("replay-record");
    std::string record = folder + "/kelbix.dat";
    std::ofstream(record, std::ios::binary) << std::string("\x39\x30\0\0", 4);
    RESULT r = run("env -u DISPLAY HOME='" + folder + "' XDG_DATA_HOME= '" + program() + "' --record '" + record + "'");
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
                               const int32_t* record = nullptr, const PLAYER_KEY* key = nullptr) {
        reset_runtime_for_tests();
        reset_game_state();
        release_keys();
        fs::remove(dir + "/dat/kelbix.dat");
        if (record) write_record(*record);
        if (record_to) {
            EXPECT_TRUE(start_replay_recording(record_to, 4242, "kelbix " KELBIX_VERSION, key));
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
    // `signed_golden`: the run is also kept as it was recorded (version 2,
    // signed with the tests' key) beside the version-1 golden replay.
    void check(const char* name, const std::function<std::function<bool(int)>()>& script,
               bool signed_golden = false) {
        SCOPED_TRACE(name);
        std::vector<uint32_t> plain = play(script(), nullptr);
        std::string file = dir + "/" + name + ".kbr";
        int32_t shown_score = -1, shown_level = -1;
        auto drive = [&, d = script()](int frame) {
            if (find_int_text(&game_state.score)) shown_score = game_state.score;
            if (find_int_text(&game_state.level)) shown_level = game_state.level;
            return d(frame);
        };
        const PLAYER_KEY key = test_key();
        std::vector<uint32_t> recorded = play(drive, file.c_str(), nullptr, signed_golden ? &key : nullptr);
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
        EXPECT_EQ(j["clock"], false);
        if (shown_score >= 0) {
            ASSERT_EQ(j["games"].size(), 1u);
            EXPECT_EQ(j["games"][0]["score"], shown_score);
            EXPECT_EQ(j["games"][0]["level"], shown_level);
        } else {
            EXPECT_TRUE(j["games"].empty());
        }

        // The golden replay, a version-1 file, re-runs to the same frames.
        std::string golden = std::string(KELBIX_SOURCE_DIR) + "/tests/replays/" + name + ".kbr";
        if (std::getenv("KELBIX_UPDATE_REPLAYS")) {
            std::vector<uint8_t> v1 = version1(replay.header, replay.stream);
            std::ofstream(golden, std::ios::binary | std::ios::trunc)
                .write(reinterpret_cast<const char*>(v1.data()), std::streamsize(v1.size()));
        }
        if (std::getenv("KELBIX_UPDATE_REPLAYS") && signed_golden)
            fs::copy_file(file, std::string(KELBIX_SOURCE_DIR) + "/tests/replays/" + name + "-signed.kbr",
                          fs::copy_options::overwrite_existing);
        JSON_RESULT g = verify_json(dir, golden);
        ASSERT_EQ(g.code, 0) << g.err;
        auto gj = nlohmann::ordered_json::parse(g.out);
        EXPECT_EQ(gj["format"], 1);
        EXPECT_EQ(j["format"], 2);
        EXPECT_EQ(gj["fingerprint"], j["fingerprint"]);
        EXPECT_EQ(gj["games"], j["games"]);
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
    check(
        "title",
        [] {
            return [](int frame) {
                if (frame == 40) press(KEY_ESC, 27);
                return frame < 60;
            };
        },
        true);
    // The signed golden replay pins version 2's layout and its signature.
    const std::string golden = std::string(KELBIX_SOURCE_DIR) + "/tests/replays/title-signed.kbr";
    std::string bytes = read(golden);
    REPLAY r;
    ASSERT_EQ(parse_replay(reinterpret_cast<const uint8_t*>(bytes.data()), bytes.size(), r), "");
    EXPECT_EQ(r.header.version, 2);
    EXPECT_TRUE(r.is_signed);
    EXPECT_EQ(std::memcmp(r.key, test_key().public_key, 32), 0);
    JSON_RESULT v1 = verify_json(dir, std::string(KELBIX_SOURCE_DIR) + "/tests/replays/title.kbr"),
                v2 = verify_json(dir, golden);
    ASSERT_EQ(v2.code, 0) << v2.err;
    auto j1 = nlohmann::ordered_json::parse(v1.out), j2 = nlohmann::ordered_json::parse(v2.out);
    EXPECT_EQ(j2["format"], 2);
    EXPECT_EQ(j2["signed"], true);
    EXPECT_EQ(j1["fingerprint"], j2["fingerprint"]);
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

// A kill or a power cut at any instant of a recording: every state the file
// passes through, each write also torn in half, reads as a cut replay with
// all but its last second, and the last state is the whole run, signed. A
// checkpoint appends its new frames only, and a slot reaches the disk only
// between two flushes, so a power cut leaves one of two whole commits too.
TEST_F(Replays, AKillAtAnyInstantLeavesAllButTheLastSecond) {
    std::string file = dir + "/killed.kbr";
    const PLAYER_KEY key = test_key();
    std::string start;
    disk_steps.clear();
    auto bot = bot_game(400);
    play(
        [&](int frame) {
            if (frame == 1) start = read(file), noting_steps = true;
            frames_recorded = uint32_t(frame) + 1;  // frame 0 and this one, once it ends
            return bot(frame);
        },
        file.c_str(), nullptr, &key);
    noting_steps = false;
    REPLAY_HEADER h;
    h.seed = 4242;
    h.maker = "kelbix " KELBIX_VERSION;
    const size_t stream_at = replay_head(h).size() + 2 * REPLAY_SLOT_BYTES;
    ASSERT_EQ(start.size(), stream_at) << "the header and two empty slots first";

    std::vector<uint8_t> state(start.begin(), start.end());
    auto put = [](std::vector<uint8_t>& f, size_t at, const uint8_t* b, size_t n) {
        if (f.size() < at + n) f.resize(at + n);
        std::memcpy(f.data() + at, b, n);
    };
    size_t appended = 0, states = 0;
    uint32_t checkpoints = 0;
    for (size_t i = 0; i < disk_steps.size(); ++i) {
        const DISK_STEP& s = disk_steps[i];
        if (s.sync) continue;
        SCOPED_TRACE("write " + std::to_string(i) + " at " + std::to_string(s.at) + ", frame " +
                     std::to_string(s.frames));
        if (s.at < stream_at) {
            ASSERT_EQ(s.bytes.size(), REPLAY_SLOT_BYTES);
            ASSERT_TRUE(i > 0 && disk_steps[i - 1].sync) << "a slot written before its stream was flushed";
            ASSERT_TRUE(i + 1 < disk_steps.size() && disk_steps[i + 1].sync) << "a slot not flushed";
            ++checkpoints;
        } else {
            ASSERT_EQ(s.at, stream_at + appended) << "only new bytes, at the end";
            appended += s.bytes.size();
        }
        for (size_t part : {s.bytes.size() / 2, s.bytes.size()}) {
            std::vector<uint8_t> f = state;
            put(f, s.at, s.bytes.data(), part);
            REPLAY r;
            ASSERT_EQ(parse_replay(f.data(), f.size(), r), "");
            EXPECT_LE(r.header.frame_count, s.frames);
            EXPECT_GE(r.header.frame_count + 25, s.frames) << "more than a second lost";
            ++states;
            if (part == s.bytes.size()) state = std::move(f);
        }
    }
    EXPECT_GE(checkpoints, 16u);
    EXPECT_EQ(read(file), std::string(state.begin(), state.end()));
    REPLAY last;
    ASSERT_EQ(parse_replay(state.data(), state.size(), last), "");
    EXPECT_EQ(last.header.end, REPLAY_ENDED);
    EXPECT_EQ(last.header.frame_count, frames_recorded);
    EXPECT_TRUE(last.is_signed);
    EXPECT_EQ(appended, last.stream.size() + SIGNATURE_BLOCK_BYTES) << "a byte of the stream written twice";

    // A state cut mid-run, as the program verifies it.
    std::vector<uint8_t> cut(start.begin(), start.end());
    for (size_t i = 0, slots = 0; slots < 8; ++i)
        if (!disk_steps[i].sync) {
            put(cut, disk_steps[i].at, disk_steps[i].bytes.data(), disk_steps[i].bytes.size());
            slots += disk_steps[i].at < stream_at;
        }
    std::string cut_file = dir + "/cut.kbr";
    std::ofstream(cut_file, std::ios::binary).write(reinterpret_cast<const char*>(cut.data()), std::streamsize(cut.size()));
    JSON_RESULT r = verify_json(dir, cut_file);
    EXPECT_EQ(r.code, 0) << r.err;
    EXPECT_EQ(r.err, cut_file + ": 200 frames match (cut)\n");
    auto j = nlohmann::ordered_json::parse(r.out);
    EXPECT_EQ(j["signed"], false);
    RecordProperty("states", int(states));
}

// Two files of other bytes that re-run to the same frames have the same
// fingerprints; a change of play changes them, and a game that plays the
// same first 20 seconds has the same opening.
TEST_F(Replays, FingerprintsComeFromTheReRun) {
    std::string a = dir + "/a.kbr", same = dir + "/same.kbr", other = dir + "/other.kbr";
    const PLAYER_KEY key = test_key();
    play(bot_game(1500), a.c_str(), nullptr, &key);
    play(bot_game(1400), other.c_str());
    // Frame 0's exit request, 0, written again as a change: other bytes, no
    // other frame.
    std::string bytes = read(a);
    REPLAY r;
    ASSERT_EQ(parse_replay(reinterpret_cast<const uint8_t*>(bytes.data()), bytes.size(), r), "");
    ASSERT_LT(r.stream[0] & 63, 62);
    r.stream[0] += 1;
    const uint8_t exit_again[] = {SOURCE_EXIT, 1, 0, 1, 0};
    r.stream.insert(r.stream.begin() + 1, std::begin(exit_again), std::end(exit_again));
    std::vector<uint8_t> f = version2(r.header, r.stream);
    std::ofstream(same, std::ios::binary).write(reinterpret_cast<const char*>(f.data()), std::streamsize(f.size()));

    auto outcome = [&](const std::string& file) {
        JSON_RESULT v = verify_json(dir, file);
        EXPECT_EQ(v.code, 0) << v.err;
        auto j = nlohmann::ordered_json::parse(v.out.empty() ? "{}" : v.out);
        if (v.code == 0) expect_outcome_schema(j);
        return j;
    };
    auto ja = outcome(a), js = outcome(same), jo = outcome(other);
    ASSERT_EQ(ja["games"].size(), 1u);
    ASSERT_EQ(jo["games"].size(), 1u);
    EXPECT_EQ(ja["signed"], true);
    EXPECT_EQ(ja["key"], [&] {
        char hex[65];
        for (int i = 0; i < 32; ++i) std::snprintf(hex + 2 * i, 3, "%02x", key.public_key[i]);
        return std::string(hex);
    }());
    EXPECT_EQ(js["signed"], false);
    EXPECT_EQ(ja["fingerprint"], js["fingerprint"]);
    EXPECT_EQ(ja["games"], js["games"]);
    EXPECT_NE(ja["fingerprint"], jo["fingerprint"]);
    EXPECT_NE(ja["games"][0]["fingerprint"], jo["games"][0]["fingerprint"]);
    EXPECT_EQ(ja["games"][0]["opening"], jo["games"][0]["opening"]);
    EXPECT_FALSE(ja["games"][0]["opening"].is_null());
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

    auto relabelled = [](REPLAY r, uint8_t end) { return r.header.end = end, version2(r.header, r.stream); };
    auto last_dropped = [](REPLAY r) {
        r.stream.resize(frame_starts(r).back());
        r.header.frame_count -= 1;
        return version2(r.header, r.stream);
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
        return version2(r.header, r.stream);
    };
    // The first frame alone, and the last frame recorded once more after the run's end.
    auto first_only = [](REPLAY r) {
        r.stream.resize(frame_starts(r)[1]);
        r.header.frame_count = 1;
        return version2(r.header, r.stream);
    };
    auto frame_added = [](REPLAY r) {
        std::vector<uint8_t> last_frame(r.stream.begin() + long(frame_starts(r).back()), r.stream.end());
        r.stream.insert(r.stream.end(), last_frame.begin(), last_frame.end());
        r.header.frame_count += 1;
        return version2(r.header, r.stream);
    };
    auto made_by = [](REPLAY r, std::string maker) { return r.header.maker = maker, version2(r.header, r.stream); };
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
        {"whole", version2(whole.header, whole.stream), dir, 0, std::to_string(last + 1) + " frames match"},
        {"cut at a checkpoint", version2(cut.header, cut.stream), dir, 0, std::to_string(kept) + " frames match (cut)"},
        {"cut, labelled ended", relabelled(cut, REPLAY_ENDED), dir, 1,
         "the run goes on after its last frame (" + std::to_string(kept - 1) + "), but the replay is labelled ended"},
        {"ended, labelled stopped", relabelled(whole, REPLAY_STOPPED), dir, 1,
         "the run ended at frame " + std::to_string(last) + ", but the replay is labelled stopped"},
        {"ended, labelled cut", relabelled(whole, REPLAY_CUT), dir, 1,
         "the run ended at frame " + std::to_string(last) + ", but the replay is labelled cut"},
        {"last frame dropped", last_dropped(whole), dir, 1,
         "the run goes on after its last frame (" + std::to_string(last - 1) + "), but the replay is labelled ended"},
        {"a picture hash changed", picture_changed(whole), dir, 1, ""},
        {"no frame", version2(nothing, {}), dir, 1, "nothing was recorded"},
        {"one frame", first_only(whole), dir, 1, "nothing was recorded"},
        {"frames after the end", frame_added(whole), dir, 1,
         "frame " + std::to_string(last + 1) + " differs: the game ended sooner than recorded"},
        {"another version", made_by(whole, "kelbix 0.0.1"), dir, 1, "recorded by kelbix 0.0.1, this is " + version},
        {"this version with a suffix", made_by(whole, version + "-mod"), dir, 1,
         "recorded by " + version + "-mod, this is " + version},
        {"control characters in the maker", made_by(whole, "kel\x1b[2Jbix\n\t\x7f"), dir, 1,
         "recorded by kel?[2Jbix???, this is " + version},
        {"other content", version2(whole.header, whole.stream), other_dir, 1,
         "other content: wav/muerto.wav is not the file recorded"},
        {"missing content", version2(whole.header, whole.stream), missing_dir, 1,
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
