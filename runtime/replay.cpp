// Replays: recording what a run takes from outside (the random seed, each
// frame's sampled input and clock, the content it loaded, the raw files it
// read) with a hash of every picture, and playing it back frame for frame,
// in a window at the game's pace or without a display as fast as it goes.
#include <allegro.h>
#include <fcntl.h>
#include <signal.h>
#include <sodium.h>
#include <sys/stat.h>
#include <unistd.h>
#include <xxhash.h>
#if defined(__x86_64__) || defined(__i386__)
// The row-by-row path below streams through the widest vector code there is.
#include <xxh_x86dispatch.h>
#endif

#include <cerrno>
#include <cstdio>
#include <cstring>
#include <chrono>
#include <cmath>
#include <cstdlib>
#include <ctime>
#include <memory>
#include <mutex>

#include <nlohmann/json.hpp>

#include "base/file_write.h"
#include "base/shared.h"
#include "devices/devices_local.h"
#include "graphics/graphics_local.h"
#include "process/process_local.h"
#include "runtime/picture_hash.h"
#include "runtime/video_local.h"
#include "runtime/replay_local.h"
#include "runtime/runtime_local.h"
#include "screen/screen_local.h"

REPLAY_MODE replay_mode = REPLAY_OFF;

namespace {

// Every state is little-endian, at fixed offsets (REPLAY.md).
void store32(uint8_t* at, uint32_t v) {
    for (int i = 0; i < 4; ++i) at[i] = uint8_t(v >> (8 * i));
}
uint32_t load32(const uint8_t* at) {
    uint32_t v = 0;
    for (int i = 0; i < 4; ++i) v |= uint32_t(at[i]) << (8 * i);
    return v;
}
void store16(uint8_t* at, uint16_t v) {
    at[0] = uint8_t(v);
    at[1] = uint8_t(v >> 8);
}
uint16_t load16(const uint8_t* at) { return uint16_t(at[0] | at[1] << 8); }


// The source's current state as the program sees it.
void take_state(REPLAY_SOURCE s, uint8_t* out, int elapsed) {
    switch (s) {
    case SOURCE_KEYS:
        for (int i = 0; i < KEY_MAX; ++i) out[i] = uint8_t(key[i]);
        break;
    case SOURCE_BUFFERED_KEY:
        store32(out, uint32_t(last_key));
        break;
    case SOURCE_MOUSE:
        store32(out, uint32_t(mouse.x));
        store32(out + 4, uint32_t(mouse.y));
        store32(out + 8, uint32_t(mouse.hot_x));
        store32(out + 12, uint32_t(mouse.hot_y));
        out[16] = uint8_t((mouse.left ? 1 : 0) | (mouse.right ? 2 : 0) | (mouse.middle ? 4 : 0));
        break;
    case SOURCE_JOYSTICKS:
        out[0] = uint8_t(joystick_count);
        for (int i = 0; i < JOYSTICK_SLOTS; ++i) {
            uint8_t* j = out + 1 + size_t(i) * JOYSTICK_STATE;
            const CJOYSTICK& d = joysticks[i];
            const CJOYSTICK_AXES& a = joystick_axes[i];
            bool used = i < joystick_count;
            j[0] = used ? d.left : 0;
            j[1] = used ? d.right : 0;
            j[2] = used ? d.up : 0;
            j[3] = used ? d.down : 0;
            int n = used && d.buttons ? (d.button_count < 32 ? d.button_count : 32) : 0;
            j[4] = uint8_t(n);
            uint32_t bits = 0;
            for (int b = 0; b < n; ++b)
                if (d.buttons[b]) bits |= 1u << b;
            store32(j + 5, bits);
            store16(j + 9, uint16_t(used ? a.stick_x : 0));
            store16(j + 11, uint16_t(used ? a.stick_y : 0));
            j[13] = used ? a.pad_left : 0;
            j[14] = used ? a.pad_right : 0;
            j[15] = used ? a.pad_up : 0;
            j[16] = used ? a.pad_down : 0;
        }
        break;
    case SOURCE_FOCUS:
        store32(out, focus_out_count);
        out[4] = focus.window_focused;
        break;
    case SOURCE_CLOCK:
        store32(out, uint32_t(elapsed));
        break;
    case SOURCE_FPS: {
        uint32_t bits;
        std::memcpy(&bits, &fps, 4);
        store32(out, bits);
        break;
    }
    case SOURCE_EXIT:
        out[0] = exit_requested.load();
        break;
    case SOURCE_GAMEPADS:
        for (int i = 0; i < GAMEPAD_SLOTS; ++i) {
            uint8_t* o = out + size_t(i) * GAMEPAD_STATE;
            const CGAMEPAD& g = gamepads[i];
            o[0] = g.connected;
            o[1] = g.mapped;
            for (int a = 0; a < GAMEPAD_AXIS_COUNT; ++a) store16(o + 2 + 2 * a, uint16_t(g.axis[a]));
            store32(o + 14, g.buttons);
            o[18] = g.plain_button_count;
            store32(o + 19, g.plain_buttons);
        }
        store32(out + GAMEPAD_SLOTS * GAMEPAD_STATE, gamepads_removed);
        break;
    default:
        break;
    }
}

// Puts a recorded state where the program reads it. Joysticks go in before
// their sampling (replay_before_joysticks); the clock through replay_elapsed.
void give_state(REPLAY_SOURCE s, const uint8_t* in) {
    switch (s) {
    case SOURCE_KEYS:
        for (int i = 0; i < KEY_MAX; ++i) key[i] = char(in[i]);
        break;
    case SOURCE_BUFFERED_KEY:
        last_key = int(load32(in));
        last_scancode = last_key >> 8;
        break;
    case SOURCE_MOUSE:
        mouse.x = mouse.device_x = int32_t(load32(in));
        mouse.y = mouse.device_y = int32_t(load32(in + 4));
        mouse.hot_x = int32_t(load32(in + 8));
        mouse.hot_y = int32_t(load32(in + 12));
        mouse.left = in[16] & 1;
        mouse.right = in[16] & 2;
        mouse.middle = in[16] & 4;
        break;
    case SOURCE_FOCUS:
        focus_out_count = load32(in);
        focus.window_focused = in[4];
        break;
    case SOURCE_FPS: {
        uint32_t bits = load32(in);
        std::memcpy(&fps, &bits, 4);
        break;
    }
    case SOURCE_EXIT:
        exit_requested.store(in[0]);
        break;
    case SOURCE_GAMEPADS: {
        CGAMEPAD pads[GAMEPAD_SLOTS]{};
        for (int i = 0; i < GAMEPAD_SLOTS; ++i) {
            const uint8_t* g = in + size_t(i) * GAMEPAD_STATE;
            pads[i].connected = g[0];
            pads[i].mapped = g[1];
            for (int a = 0; a < GAMEPAD_AXIS_COUNT; ++a) pads[i].axis[a] = int16_t(load16(g + 2 + 2 * a));
            pads[i].buttons = load32(g + 14);
            pads[i].plain_button_count = g[18];
            pads[i].plain_buttons = load32(g + 19);
        }
        give_gamepads(pads, load32(in + GAMEPAD_SLOTS * GAMEPAD_STATE));
        break;
    }
    default:
        break;
    }
}

uint64_t hash_descriptor(int fd, uint64_t& size) {
    std::unique_ptr<XXH3_state_t, decltype(&XXH3_freeState)> st(XXH3_createState(), XXH3_freeState);
    XXH3_64bits_reset(st.get());
    size = 0;
    static uint8_t chunk[1 << 16];
    for (off_t at = 0;;) {
        ssize_t n = pread(fd, chunk, sizeof chunk, at);
        if (n < 0 && errno == EINTR) continue;
        if (n <= 0) break;
        XXH3_64bits_update(st.get(), chunk, size_t(n));
        at += n;
        size += uint64_t(n);
    }
    return XXH3_64bits_digest(st.get());
}

// ---------------------------------------------------------------------------
// Recording

// A run cut off where nothing can be written loses at most a second of play.
constexpr uint32_t CHECKPOINT_FRAMES = 25;

struct RECORDER {
    std::string path;
    // Held while frames are added and files written, so that a lost display,
    // noticed on any thread, writes whole frames only.
    std::timed_mutex frames_lock;
    REPLAY_WRITER writer;
    uint8_t end = REPLAY_CUT;
    bool reading_raw = false;
    bool too_large = false;
    bool said_unwritable = false;  // since the last checkpoint that was written
    bool has_key = false;
    PLAYER_KEY key;
    // The file as committed: the header, the slots as they stand on disk,
    // and how much of the stream is behind the newer slot.
    int fd = -1;
    std::vector<uint8_t> head;
    uint8_t slots[2][REPLAY_SLOT_BYTES] = {};
    uint32_t sequence = 0;
    size_t committed = 0;
    uint32_t committed_frames = 0;
    // XXH64 of the head and the stream's first `hashed` bytes, kept as the
    // stream grows, so a commit never reads the stream again.
    std::unique_ptr<XXH64_state_t, decltype(&XXH64_freeState)> sum{XXH64_createState(), XXH64_freeState};
    size_t hashed = 0;
    uint64_t bytes_written = 0;
    std::chrono::steady_clock::duration writing{};

    ~RECORDER() {
        if (fd >= 0) close(fd);
        sodium_memzero(&key, sizeof key);
    }
};
std::unique_ptr<RECORDER> recorder;

bool write_at(int fd, const uint8_t* data, size_t size, size_t at) {
    while (size > 0) {
        ssize_t n = pwrite(fd, data, size, off_t(at));
        if (n < 0 && errno == EINTR) continue;
        if (n <= 0) return false;
        data += n, size -= size_t(n), at += size_t(n);
        recorder->bytes_written += uint64_t(n);
    }
    return true;
}

// The whole file as committed now, the slots as they stand.
std::vector<uint8_t> recorded_file(const RECORDER& r, size_t stream_length) {
    std::vector<uint8_t> out = r.head;
    out.insert(out.end(), r.slots[0], r.slots[0] + REPLAY_SLOT_BYTES);
    out.insert(out.end(), r.slots[1], r.slots[1] + REPLAY_SLOT_BYTES);
    out.insert(out.end(), r.writer.frames().begin(), r.writer.frames().begin() + ptrdiff_t(stream_length));
    return out;
}

// The file written again whole, as one commit, and opened for appending:
// at the start, and when the file was removed while the game ran.
bool rewrite_recording(RECORDER& r) {
    if (r.fd >= 0) close(r.fd);
    r.fd = -1;
    size_t length = r.sequence ? r.committed : 0;
    std::memset(r.slots, 0, sizeof r.slots);
    if (r.sequence) {
        XXH64_state_t* sum = XXH64_createState();
        XXH64_reset(sum, 0);
        XXH64_update(sum, r.head.data(), r.head.size());
        XXH64_update(sum, r.writer.frames().data(), length);
        r.sequence = 1;
        replay_slot(r.slots[0], 1, r.committed_frames, REPLAY_CUT, length, XXH64_digest(sum));
        XXH64_freeState(sum);
    }
    files::Replacement file;
    files::WriteOptions options;
    options.mode = 0644;
    std::vector<uint8_t> bytes = recorded_file(r, length);
    if (!file.open(r.path, options) || !file.write(bytes.data(), bytes.size()) || !file.commit()) return false;
    r.bytes_written += bytes.size();
    // The file just put in place; a link planted there since is not followed.
    r.fd = open(r.path.c_str(), O_WRONLY | O_NOFOLLOW | O_CLOEXEC);
    struct stat st;
    if (r.fd >= 0 && (fstat(r.fd, &st) != 0 || !S_ISREG(st.st_mode))) {
        close(r.fd);
        r.fd = -1;
    }
    return r.fd >= 0;
}

// Appends the stream recorded since the last commit and commits it in the
// slot not holding the current commit, each step flushed to disk first; the
// final commit also puts the signature after the stream. Frames lock held.
bool commit_recording(RECORDER& r, uint8_t end, bool final) {
    struct stat st;
    if (r.fd < 0 || fstat(r.fd, &st) != 0 || st.st_nlink == 0) {
        if (!rewrite_recording(r)) return false;
    }
    const std::vector<uint8_t>& stream = r.writer.frames();
    size_t length = stream.size();
    XXH64_update(r.sum.get(), stream.data() + r.hashed, length - r.hashed);
    r.hashed = length;
    const size_t stream_at = r.head.size() + 2 * REPLAY_SLOT_BYTES;
    if (!write_at(r.fd, stream.data() + r.committed, length - r.committed, stream_at + r.committed)) return false;
    uint32_t sequence = r.sequence + 1;
    uint8_t* slot = r.slots[(sequence - 1) % 2];
    uint8_t before[REPLAY_SLOT_BYTES];
    std::memcpy(before, slot, sizeof before);
    replay_slot(slot, sequence, r.writer.header.frame_count, end, length, XXH64_digest(r.sum.get()));
    std::vector<uint8_t> block;
    if (final && r.has_key) block = replay_signature(recorded_file(r, length), r.key);
    // The slot goes to disk only once what it commits is there; a torn
    // append left by a failed checkpoint goes with the final write.
    bool ok = (!final || (write_at(r.fd, block.data(), block.size(), stream_at + length) &&
                          ftruncate(r.fd, off_t(stream_at + length + block.size())) == 0)) &&
              fdatasync(r.fd) == 0 &&
              write_at(r.fd, slot, REPLAY_SLOT_BYTES, r.head.size() + (sequence - 1) % 2 * REPLAY_SLOT_BYTES) &&
              fdatasync(r.fd) == 0;
    if (!ok) {
        std::memcpy(slot, before, sizeof before);
        return false;
    }
    r.sequence = sequence;
    r.committed = length;
    r.committed_frames = r.writer.header.frame_count;
    return true;
}

void record_content(const char* path, int fd) {
    if (!recorder || recorder->reading_raw) return;
    REPLAY_EVENT e;
    e.kind = EVENT_CONTENT;
    e.path = path;
    e.hash = hash_descriptor(fd, e.size);
    recorder->writer.event(e);
}

int record_raw_load(const char* path, void* buffer, size_t capacity) {
    recorder->reading_raw = true;
    int result = load_raw_file(path, buffer, capacity);
    recorder->reading_raw = false;
    REPLAY_EVENT e;
    e.kind = EVENT_RAW_LOAD;
    e.path = path;
    e.result = uint8_t(result);
    if (capacity > MOST_RAW_BYTES) {
        recorder->too_large = true;
    } else if (result) {
        const uint8_t* b = static_cast<const uint8_t*>(buffer);
        e.bytes.assign(b, b + capacity);
    }
    recorder->writer.event(e);
    return result;
}

// ---------------------------------------------------------------------------
// Playing

struct PLAYER {
    REPLAY replay;
    std::unique_ptr<REPLAY_READER> reader;
    REPLAY_FRAME frame;
    size_t next_event = 0;
    uint32_t frame_number = 0;  // of `frame`
    bool at_end = false;
    std::string fault;
    // The real keyboard and window, in a window only.
    uint8_t real_space = 0, real_escape = 0;
    std::atomic<uint8_t> closed{0};
    bool left = false;  // the viewer ended it
    // How the re-run went, for the outcome.
    FRAME_RESULT loop_result = FRAME_CONTINUE;
    std::vector<REPLAY_EVENT> content;
    uint64_t centiseconds = 0;
    uint32_t clocked_frames = 0;
    CGAME_STATUS status;
    std::vector<REPLAY_GAME> games;
    // The fingerprints as the frames go: the whole run, the game on now and
    // its opening.
    using SUM = std::unique_ptr<XXH3_state_t, decltype(&XXH3_freeState)>;
    SUM run_sum{XXH3_createState(), XXH3_freeState};
    SUM game_sum{XXH3_createState(), XXH3_freeState};
    SUM opening_sum{XXH3_createState(), XXH3_freeState};
};
std::unique_ptr<PLAYER> player;
}  // namespace

REPLAY_FRAME_SINK* replay_frame_sink = nullptr;

namespace {

void fail(const std::string& what) {
    if (player && player->fault.empty()) player->fault = what;
}

void load_next_frame() {
    std::string fault;
    if (!player->reader->next(player->frame, fault)) {
        player->at_end = true;
        if (!fault.empty()) fail(fault);
    }
    player->next_event = 0;
}

// A content file recorded but not opened now: usually one missing here.
std::string content_not_opened(const REPLAY_EVENT& e, const char* instead) {
    if (access(e.path.c_str(), F_OK) != 0) return "other content: " + e.path + " is missing";
    return "other content: " + e.path + " was loaded when recorded" + (instead ? std::string(", not ") + instead : "");
}

// The next recorded event of this frame, or none (with the fault said).
const REPLAY_EVENT* next_event(uint8_t kind, const char* path) {
    PLAYER& p = *player;
    if (p.at_end || p.next_event >= p.frame.events.size()) {
        fail(kind == EVENT_CONTENT
                 ? std::string("other content: ") + path + " was not loaded when recorded"
                 : "frame " + std::to_string(p.frame_number) + " differs: " + path + " was not read when recorded");
        return nullptr;
    }
    const REPLAY_EVENT& e = p.frame.events[p.next_event++];
    if (e.kind != kind || e.path != path) {
        fail(e.kind == EVENT_CONTENT ? content_not_opened(e, path)
             : e.kind == EVENT_OUTSIDE
                 ? "frame " + std::to_string(p.frame_number) + " differs: an outside value came when recorded"
                 : "frame " + std::to_string(p.frame_number) + " differs: " + e.path + " was read when recorded, not " +
                       path);
        return nullptr;
    }
    return &e;
}

void check_content(const char* path, int fd) {
    if (!player->fault.empty()) return;
    REPLAY_EVENT now;
    now.hash = hash_descriptor(fd, now.size);
    const REPLAY_EVENT* e = next_event(EVENT_CONTENT, path);
    if (e && (e->size != now.size || e->hash != now.hash))
        fail(std::string("other content: ") + path + " is not the file recorded");
    else if (e)
        player->content.push_back(*e);
}

int play_raw_load(const char* path, void* buffer, size_t capacity) {
    const REPLAY_EVENT* e = next_event(EVENT_RAW_LOAD, path);
    if (!e) return 0;
    if (e->result && e->bytes.size() != capacity) {
        fail("frame " + std::to_string(player->frame_number) + " differs: " + path + " was read another way");
        return 0;
    }
    if (e->result) std::memcpy(buffer, e->bytes.data(), capacity);
    return e->result;
}

// The record file and its like are never written during a replay.
int play_raw_save(const char*, const void*, size_t) { return 1; }

void replay_close_button() { player->closed.store(1); }
END_OF_FUNCTION(replay_close_button)

void stop_hooks() {
    replay_mode = REPLAY_OFF;
    content_open_hook = nullptr;
    raw_load_hook = nullptr;
    raw_save_hook = nullptr;
}

bool read_replay_file(const char* path, REPLAY& out, std::string& message) {
    std::FILE* f = open_regular_file(path);
    if (!f) {
        message = std::string(path) + ": cannot be read";
        return false;
    }
    std::vector<uint8_t> bytes;
    struct stat st;
    bool ok = fstat(fileno(f), &st) == 0 && st.st_size >= 0;
    if (ok && uint64_t(st.st_size) > MOST_REPLAY_BYTES) {
        std::fclose(f);
        message = std::string(path) + ": too large for a replay";
        return false;
    }
    if (ok) {
        bytes.resize(size_t(st.st_size));
        ok = std::fread(bytes.data(), 1, bytes.size(), f) == bytes.size();
    }
    std::fclose(f);
    if (!ok) {
        message = std::string(path) + ": cannot be read";
        return false;
    }
    std::string fault = parse_replay(bytes.data(), bytes.size(), out);
    if (!fault.empty()) message = std::string(path) + ": " + fault;
    return fault.empty();
}

// Arms the player on a parsed replay: hooks set, frame 0 loaded, random
// numbers seeded as recorded.
void start_player(REPLAY&& replay) {
    player = std::make_unique<PLAYER>();
    player->replay = std::move(replay);
    player->reader = std::make_unique<REPLAY_READER>(player->replay);
    XXH3_128bits_reset(player->run_sum.get());
    forget_outside_values();
    load_next_frame();
    seed_random(int(player->replay.header.seed));
    replay_mode = REPLAY_PLAYING;
    content_open_hook = check_content;
    raw_load_hook = play_raw_load;
    raw_save_hook = play_raw_save;
}

const char* end_name(uint8_t end) {
    return end == REPLAY_ENDED ? "ended" : end == REPLAY_STOPPED ? "stopped" : "cut";
}

uint8_t rerun_end() {
    FRAME_RESULT r = player->loop_result;
    return uint8_t(r == FRAME_END ? REPLAY_ENDED : r == FRAME_STOP ? REPLAY_STOPPED : REPLAY_CUT);
}

// What a finished replay run says: "" when every frame matched and the run
// ended as the file is labelled, so a cut run cannot pass for a whole one.
std::string player_verdict() {
    PLAYER& p = *player;
    if (!p.fault.empty()) return p.fault;
    if (p.left) return "";
    if (!p.at_end) return "frame " + std::to_string(p.frame_number) + " differs: the game ended sooner than recorded";
    uint8_t label = p.replay.header.end, seen = rerun_end();
    if (label == seen) return "";
    std::string last = std::to_string(p.replay.header.frame_count - 1);
    std::string labelled = std::string("the replay is labelled ") + end_name(label);
    if (seen == REPLAY_CUT) return "the run goes on after its last frame (" + last + "), but " + labelled;
    return "the run " + std::string(end_name(seen)) + " at frame " + last + ", but " + labelled;
}

// Printable ASCII only: the text comes from the file and goes to a terminal.
std::string plain(const std::string& s) {
    std::string out;
    for (char c : s) out += c >= 0x20 && c < 0x7F ? c : '?';
    return out;
}

// Refusals that need no run: "" when the replay may be played.
std::string refusal(const REPLAY& replay, const char* maker) {
    if (maker && replay.header.maker != maker)
        return "recorded by " + (replay.header.maker.empty() ? std::string("an unnamed program") : plain(replay.header.maker)) +
               ", this is " + maker;
    if (replay.header.frame_count < 2) return "nothing was recorded";
    return "";
}

// The game's numbers once a frame: a game starts when its stage becomes
// playing and ends when it leaves it. True when the frame belongs to a game.
bool watch_game() {
    if (!game_status_hook) return false;
    PLAYER& p = *player;
    CGAME_STATUS now;
    game_status_hook(now);
    bool was = p.status.stage == STAGE_PLAYING, is = now.stage == STAGE_PLAYING;
    if (is && !was) {
        REPLAY_GAME g;
        g.start_frame = p.frame_number;
        p.games.push_back(g);
        XXH3_128bits_reset(p.game_sum.get());
        XXH3_128bits_reset(p.opening_sum.get());
    }
    p.status = now;
    if ((is || was) && !p.games.empty()) {
        REPLAY_GAME& g = p.games.back();
        g.status = now;
        g.end_frame = p.frame_number;
        if (was && !is) g.end = now.stage == STAGE_GAME_OVER ? STAGE_GAME_OVER : STAGE_ABANDONED;
        return true;
    }
    return false;
}

// What a frame showed, into the fingerprints: its picture's hash (none
// without a picture) and the game's status as the frame left it.
void fingerprint_frame(bool picture, uint32_t hash, bool in_game) {
    if (runtime_testing.replay_without_fingerprints) return;
    PLAYER& p = *player;
    uint8_t shown[25];
    shown[0] = picture;
    store32(shown + 1, picture ? hash : 0);
    const int32_t status[5] = {p.status.stage, p.status.score, p.status.level, p.status.wraps, p.status.lives};
    for (int i = 0; i < 5; ++i) store32(shown + 5 + 4 * i, uint32_t(status[i]));
    XXH3_128bits_update(p.run_sum.get(), shown, sizeof shown);
    if (!in_game) return;
    REPLAY_GAME& g = p.games.back();
    XXH3_128bits_update(p.game_sum.get(), shown, sizeof shown);
    g.fingerprint = XXH3_128bits_digest(p.game_sum.get());
    uint32_t played = p.frame_number - g.start_frame + 1;
    if (played > OPENING_FRAMES) return;
    XXH3_128bits_update(p.opening_sum.get(), shown, sizeof shown);
    if (played == OPENING_FRAMES) {
        g.opening = XXH3_128bits_digest(p.opening_sum.get());
        g.has_opening = true;
    }
}

// Frames run through the player: stops at the recording's end, a fault, the
// loop's end, and in a window at escape or the close button; space held runs
// two frames per tick.
void play_frames(bool window) {
    begin_frames();
    while (!player->at_end && player->fault.empty()) {
        bool twice = window && player->real_space;
        if (twice) {
            FRAME_RESULT r = run_frame(false);
            if (r != FRAME_CONTINUE) player->loop_result = r;
            if (r != FRAME_CONTINUE || player->at_end || !player->fault.empty()) break;
        }
        FRAME_RESULT r = run_frame(window);
        if (r != FRAME_CONTINUE) player->loop_result = r;
        if (r == FRAME_END && window && player->fault.empty()) end_sequence();
        if (r != FRAME_CONTINUE) break;
        if (window && (player->real_escape || player->closed.load())) {
            player->left = true;
            break;
        }
    }
}

void record_signal(int) { exit_requested.store(1); }

// The display went away (any thread; the program ends right after): the
// frames recorded so far, as a run cut off. A frame being added meanwhile is
// waited for briefly; past that the last checkpoint stands.
void keep_cut_run() {
    if (!recorder || !recorder->frames_lock.try_lock_for(std::chrono::milliseconds(500))) return;
    if (recorder->writer.header.frame_count > 0) commit_recording(*recorder, REPLAY_CUT, false);
    recorder->frames_lock.unlock();
}

const char USAGE[] =
    "usage: %s [--record FILE | --replay FILE [--verify [--json]] | --help | --version]\n"
    "  --record FILE   play, and keep the game as a replay in FILE\n"
    "  --replay FILE   show a replay in a window (space: double speed, escape: end)\n"
    "  --verify        with --replay: check every frame without a display; exit 0 when all match\n"
    "  --json          with --verify: print the run's outcome as one JSON object\n"
    "  --video OUT     with --replay: check it as --verify does and render it to OUT (.webm, .mp4, .mkv)\n"
    "  --video-scale N with --video: each game pixel N x N (1..8, default 1)\n"
    "  --video-poster N with --video: also the picture of frame N, as OUT with the extension .png\n";

}  // namespace

// ---------------------------------------------------------------------------
// Hooks

void replay_sample(REPLAY_SOURCE source) {
    if (replay_mode == REPLAY_RECORDING) {
        uint8_t state[256];
        take_state(source, state, 0);
        recorder->writer.source(source, state);
    } else if (replay_mode == REPLAY_PLAYING) {
        if (source == SOURCE_KEYS) {
            player->real_space = uint8_t(key[KEY_SPACE] != 0);
            player->real_escape = uint8_t(key[KEY_ESC] != 0);
        }
        give_state(source, player->reader->state(source));
    }
}

// Simulated joysticks are what the runtime samples without a driver; only a
// shrinking count needs the old ones cleared.
void replay_before_joysticks() {
    if (replay_mode != REPLAY_PLAYING) return;
    const uint8_t* in = player->reader->state(SOURCE_JOYSTICKS);
    int count = in[0] < JOYSTICK_SLOTS ? in[0] : JOYSTICK_SLOTS;
    if (count < joystick_count) clear_simulated_joysticks();
    for (int i = 0; i < count; ++i) {
        const uint8_t* j = in + 1 + size_t(i) * JOYSTICK_STATE;
        CJOYSTICK_INPUT s{};
        s.left = j[0];
        s.right = j[1];
        s.up = j[2];
        s.down = j[3];
        s.button_count = j[4];
        s.buttons = load32(j + 5);
        s.axes.stick_x = int16_t(load16(j + 9));
        s.axes.stick_y = int16_t(load16(j + 11));
        s.axes.pad_left = j[13];
        s.axes.pad_right = j[14];
        s.axes.pad_up = j[15];
        s.axes.pad_down = j[16];
        simulate_joystick(i, s);
    }
}

const REPLAY_EVENT* replay_next_outside_value() {
    PLAYER& p = *player;
    if (p.at_end || p.next_event >= p.frame.events.size() || p.frame.events[p.next_event].kind != EVENT_OUTSIDE)
        return nullptr;
    return &p.frame.events[p.next_event++];
}

void replay_record_event(const REPLAY_EVENT& e) { recorder->writer.event(e); }

int replay_elapsed(int measured) {
    if (replay_mode == REPLAY_RECORDING) {
        uint8_t state[4];
        take_state(SOURCE_CLOCK, state, measured);
        recorder->writer.source(SOURCE_CLOCK, state);
        return measured;
    }
    if (replay_mode == REPLAY_PLAYING) {
        uint32_t given = load32(player->reader->state(SOURCE_CLOCK));
        player->centiseconds += given;
        ++player->clocked_frames;
        return int(given);
    }
    return measured;
}

namespace {
// The back buffer's hash, taken before the picture is shown.
struct CDRAWN {
    uint32_t hash = 0;
    bool this_frame = false;
};
CDRAWN drawn_picture;
}  // namespace

void replay_frame_drawn() {
    if (replay_mode == REPLAY_OFF) return;
    drawn_picture.hash = hash_back_buffer();
    drawn_picture.this_frame = true;
    if (replay_mode == REPLAY_PLAYING && player->fault.empty()) {
        PLAYER& p = *player;
        if (!p.frame.drawn)
            fail("frame " + std::to_string(p.frame_number) + " differs: the recorded game ended here");
        else if (p.frame.hash != drawn_picture.hash)
            fail("frame " + std::to_string(p.frame_number) + " differs from the recording");
        if (replay_frame_sink && p.fault.empty()) replay_frame_sink->picture(p.frame_number, drawn_picture.hash);
    }
}

void replay_end_frame(bool drawn, FRAME_RESULT result) {
    bool picture = drawn && drawn_picture.this_frame;
    drawn_picture.this_frame = false;
    if (replay_mode == REPLAY_RECORDING) {
        RECORDER& r = *recorder;
        {
            std::lock_guard<std::timed_mutex> hold(r.frames_lock);
            r.writer.end_frame(picture, drawn_picture.hash);
            if (result != FRAME_CONTINUE) r.end = uint8_t(result == FRAME_END ? REPLAY_ENDED : REPLAY_STOPPED);
        }
        // The frame the loop ended in is written once, with its end code: a
        // file labelled cut never holds the end of a run.
        if (result == FRAME_CONTINUE && r.writer.header.frame_count % CHECKPOINT_FRAMES == 0) {
            // Said at once, not at every checkpoint; the game goes on either way.
            bool written = write_replay_recording(false);
            if (!written && !r.said_unwritable)
                std::fprintf(stderr, "%s: the replay cannot be written now; the game goes on\n", r.path.c_str());
            r.said_unwritable = !written;
        }
    } else if (replay_mode == REPLAY_PLAYING) {
        PLAYER& p = *player;
        if (p.fault.empty() && p.next_event < p.frame.events.size()) {
            const REPLAY_EVENT& e = p.frame.events[p.next_event];
            fail(e.kind == EVENT_CONTENT ? content_not_opened(e, nullptr)
                 : e.kind == EVENT_OUTSIDE
                     ? "frame " + std::to_string(p.frame_number) + " differs: an outside value came when recorded"
                     : "frame " + std::to_string(p.frame_number) + " differs: " + e.path + " was read when recorded");
        }
        if (p.fault.empty() && !picture && p.frame.drawn && p.frame_number > 0)
            fail("frame " + std::to_string(p.frame_number) + " differs: the game ended here, the recording goes on");
        if (!p.fault.empty()) return;
        fingerprint_frame(picture, drawn_picture.hash, watch_game());
        if (replay_frame_sink) replay_frame_sink->frame_end(p.frame_number);
        ++p.frame_number;
        load_next_frame();
    }
}

uint32_t hash_back_buffer() {
    const uint8_t* changed = take_changed_rows();
    if (!screen_buffers.back_buffer) return 0;
    int depth = bitmap_color_depth(screen_buffers.back_buffer);
    int h = screen_buffers.back_buffer->h;
    PICTURE pic{screen_buffers.back_buffer->w,
                h,
                depth,
                size_t(screen_buffers.back_buffer->w) * size_t((depth + 7) / 8),
                nullptr,
                nullptr};
    uint8_t colours[256 * 3];
    if (depth == 8) {
        PALETTE pal;
        get_palette(pal);
        for (int i = 0; i < 256; ++i) {
            colours[3 * i] = pal[i].r;
            colours[3 * i + 1] = pal[i].g;
            colours[3 * i + 2] = pal[i].b;
        }
        pic.colours = colours;
    }
    acquire_bitmap(screen_buffers.back_buffer);
    // Rows that lie one after another in memory are hashed as one stream,
    // and only the blocks of changed rows are read again; a page in video
    // memory is read row by row.
    const uint8_t* first = h > 0 ? reinterpret_cast<const uint8_t*>(screen_buffers.back_buffer->line[0]) : nullptr;
    bool contiguous = is_memory_bitmap(screen_buffers.back_buffer) && !runtime_testing.picture_hash_by_rows && h > 0;
    for (int y = 1; contiguous && y < h; ++y)
        contiguous =
            reinterpret_cast<const uint8_t*>(screen_buffers.back_buffer->line[y]) == first + size_t(y) * pic.row;
    uint64_t hash;
    if (contiguous) {
        pic.pixels = first;
        hash = picture_hash(pic, changed);
        if (runtime_testing.picture_hash_checked && hash != picture_hash_whole(pic))
            runtime_testing.picture_hash_differences += 1;
    } else {
        forget_picture_hash();
        std::unique_ptr<XXH3_state_t, decltype(&XXH3_freeState)> st(XXH3_createState(), XXH3_freeState);
        XXH3_64bits_reset(st.get());
        int32_t shape[3] = {pic.w, pic.h, pic.depth};
        XXH3_64bits_update(st.get(), shape, sizeof shape);
        for (int y = 0; y < h; ++y)
            XXH3_64bits_update(st.get(), reinterpret_cast<const void*>(bmp_read_line(screen_buffers.back_buffer, y)),
                               pic.row);
        bmp_unwrite_line(screen_buffers.back_buffer);
        if (pic.colours) XXH3_64bits_update(st.get(), pic.colours, sizeof colours);
        hash = XXH3_64bits_digest(st.get());
    }
    release_bitmap(screen_buffers.back_buffer);
    return uint32_t(hash);
}

// ---------------------------------------------------------------------------
// Recording and playing as a whole

bool start_replay_recording(const char* path, uint32_t seed, const char* maker, const PLAYER_KEY* key) {
    recorder = std::make_unique<RECORDER>();
    RECORDER& r = *recorder;
    r.path = path;
    r.writer.header.seed = seed;
    r.writer.header.maker = maker ? maker : "";
    r.head = replay_head(r.writer.header);
    XXH64_reset(r.sum.get(), 0);
    XXH64_update(r.sum.get(), r.head.data(), r.head.size());
    if (key) {
        r.key = *key;
        r.has_key = true;
    }
    // The header and two empty slots, in place at once: the folder takes
    // files, and an older replay at the path is gone. Until the first
    // commit it reads as a replay of no frame.
    if (!rewrite_recording(r)) {
        recorder.reset();
        return false;
    }
    forget_outside_values();
    seed_random(int(seed));
    replay_mode = REPLAY_RECORDING;
    content_open_hook = record_content;
    raw_load_hook = record_raw_load;
    return true;
}

bool write_replay_recording(bool final) {
    if (!recorder) return false;
    bool ok;
    {
        std::lock_guard<std::timed_mutex> hold(recorder->frames_lock);
        auto began = std::chrono::steady_clock::now();
        ok = commit_recording(*recorder, final ? recorder->end : uint8_t(REPLAY_CUT), final);
        recorder->writing += std::chrono::steady_clock::now() - began;
    }
    if (final) {
        stop_hooks();
        recorder.reset();
    }
    return ok;
}

uint64_t replay_bytes_written() { return recorder ? recorder->bytes_written : 0; }

double replay_seconds_writing() {
    return recorder ? std::chrono::duration<double>(recorder->writing).count() : 0.0;
}

namespace {

// Frames run and the verdict, then the player is gone; the caller shuts down.
int finish_player(const char* path, std::string& message, REPLAY_OUTCOME* outcome) {
    std::string verdict = player_verdict();
    if (outcome) {
        PLAYER& p = *player;
        outcome->header = p.replay.header;
        outcome->content = std::move(p.content);
        outcome->frames = p.at_end ? p.replay.header.frame_count : p.frame_number;
        outcome->end = rerun_end();
        // Hundredths, so the figure reads as recorded rather than as a float.
        outcome->pace = p.centiseconds ? std::round(p.clocked_frames * 10000.0 / double(p.centiseconds)) / 100.0 : 0.0;
        outcome->games = std::move(p.games);
        outcome->clock = p.centiseconds > 0;
        outcome->fingerprint = XXH3_128bits_digest(p.run_sum.get());
        outcome->is_signed = p.replay.is_signed;
        std::memcpy(outcome->key, p.replay.key, sizeof outcome->key);
    }
    stop_hooks();
    player.reset();
    if (verdict.empty()) return 0;
    message = std::string(path) + ": " + verdict;
    return 1;
}

// An existing file is replaced only when it is a replay: anything else (a
// record file named by mistake) is kept.
bool may_replace(const char* path) {
    struct stat st;
    // Nothing there, or nothing reachable: the write itself says so.
    if (stat(path, &st) != 0) return true;
    if (!S_ISREG(st.st_mode)) return false;
    // Empty: what a run cut off before its first checkpoint leaves.
    if (st.st_size == 0) return true;
    std::FILE* f = open_regular_file(path);
    if (!f) return false;
    char magic[sizeof REPLAY_MAGIC];
    bool replay = std::fread(magic, 1, sizeof magic, f) == sizeof magic &&
                  std::memcmp(magic, REPLAY_MAGIC, sizeof magic) == 0;
    std::fclose(f);
    return replay;
}

int record_program(const char* path, const char* name, const char* maker, CPROCESS* (*create_main)()) {
    if (!may_replace(path)) {
        std::fprintf(stderr, "%s: exists and is not a replay; it is left as it is\n", path);
        return 2;
    }
    // The key is made or read before anything is written: a key that is
    // wrong stops the recording, and is left for the player to see to.
    std::string key_path = player_key_path(name);
    if (key_path.empty()) {
        std::fprintf(stderr, "no HOME: the player's key has no place; nothing was recorded\n");
        return 1;
    }
    PLAYER_KEY key;
    if (std::string why = load_player_key(key_path, key); !why.empty()) {
        std::fprintf(stderr, "%s\n", why.c_str());
        return 1;
    }
    // A folder that cannot take the file is found before the game, not after it.
    uint32_t seed = uint32_t(std::time(nullptr));
    bool started = start_replay_recording(path, seed, maker, &key);
    sodium_memzero(&key, sizeof key);
    if (!started) {
        std::fprintf(stderr, "%s: cannot be written\n", path);
        return 1;
    }
    if (!start_runtime()) {
        stop_hooks();
        recorder.reset();
        unlink(path);
        report_no_display();
        return 1;
    }
    // The library's start seeds the random numbers from the clock.
    seed_random(int(seed));
    // A signal ends the game as the close button does, so the replay is
    // written whole; a second one ends the program at once.
    struct sigaction sa {};
    sa.sa_handler = record_signal;
    sa.sa_flags = SA_RESETHAND;
    sigemptyset(&sa.sa_mask);
    for (int s : {SIGINT, SIGTERM, SIGHUP}) sigaction(s, &sa, nullptr);
    set_display_loss_hook(keep_cut_run);
    set_close_button_callback(close_button_hook);
    create_main();
    main_loop();
    set_display_loss_hook(nullptr);
    bool too_large = recorder->too_large;
    bool written = write_replay_recording(true);
    release_all_resources();
    stop_runtime();
    allegro_exit();
    if (!written) {
        std::fprintf(stderr, "%s: the replay could not be written\n", path);
        return 1;
    }
    if (too_large) std::fprintf(stderr, "%s: a file read was too large to keep; the replay will not match\n", path);
    return exit_code;
}

// In a window: the real keyboard only steers the replay (space, escape), the
// mouse and joysticks are the recorded ones.
int show_replay(const char* path, const char* maker, CPROCESS* (*create_main)()) {
    REPLAY replay;
    std::string message;
    if (!read_replay_file(path, replay, message)) {
        std::fprintf(stderr, "%s\n", message.c_str());
        return 1;
    }
    if (std::string why = refusal(replay, maker); !why.empty()) {
        std::fprintf(stderr, "%s: %s\n", path, why.c_str());
        return 1;
    }
    if (!start_runtime()) {
        report_no_display();
        return 1;
    }
    remove_joystick();
    free_joysticks();
    joystick_ready = 0;
    stop_gamepads();
    start_player(std::move(replay));
    set_close_button_callback(replay_close_button);
    create_main();
    play_frames(true);
    int code = finish_player(path, message, nullptr);
    set_close_button_callback(nullptr);
    release_all_resources();
    stop_runtime();
    allegro_exit();
    if (code) std::fprintf(stderr, "%s\n", message.c_str());
    return code;
}

// 1..MOST_VIDEO_SCALE, or -1 for anything else.
int video_scale_option(const char* text) {
    char* end = nullptr;
    long n = std::strtol(text, &end, 10);
    return *text && !*end && n >= 1 && n <= MOST_VIDEO_SCALE ? int(n) : -1;
}

// A frame number 1..2^31-1, or -1 for anything else.
long frame_option(const char* text) {
    char* end = nullptr;
    long n = std::strtol(text, &end, 10);
    return *text >= '0' && *text <= '9' && !*end && n >= 1 && n <= INT32_MAX ? n : -1;
}

}  // namespace

int verify_replay_file(const char* path, const char* maker, CPROCESS* (*create_main)(), std::string& message,
                       REPLAY_OUTCOME* outcome) {
    REPLAY replay;
    if (!read_replay_file(path, replay, message)) return 1;
    if (std::string why = refusal(replay, maker); !why.empty()) {
        message = std::string(path) + ": " + why;
        return 1;
    }
    if (!start_runtime_headless()) {
        message = "cannot start: the library could not start without a display";
        return 1;
    }
    start_player(std::move(replay));
    create_main();
    play_frames(false);
    return finish_player(path, message, outcome);
}

namespace {

std::string hex(const uint8_t* bytes, size_t n) {
    static const char digits[] = "0123456789abcdef";
    std::string out;
    for (size_t i = 0; i < n; ++i) out += {digits[bytes[i] >> 4], digits[bytes[i] & 15]};
    return out;
}

// Big-endian, as XXH3-128's canonical form.
std::string hex128(XXH128_hash_t h) {
    XXH128_canonical_t c;
    XXH128_canonicalFromHash(&c, h);
    return hex(c.digest, sizeof c.digest);
}

}  // namespace

std::string replay_outcome_json(const REPLAY_OUTCOME& o) {
    using JSON = nlohmann::ordered_json;
    JSON content = JSON::array();
    for (const REPLAY_EVENT& e : o.content) {
        char hash[17];
        std::snprintf(hash, sizeof hash, "%016llx", static_cast<unsigned long long>(e.hash));
        content.push_back(JSON{{"path", e.path}, {"size", e.size}, {"xxh3", hash}});
    }
    JSON games = JSON::array();
    for (const REPLAY_GAME& g : o.games) {
        const char* end = g.end == STAGE_GAME_OVER ? "game_over" : g.end == STAGE_ABANDONED ? "abandoned" : "cut";
        games.push_back(JSON{{"start_frame", g.start_frame},
                             {"end_frame", g.end_frame},
                             {"score", g.status.score},
                             {"level", g.status.level},
                             {"wraps", g.status.wraps},
                             {"lives", g.status.lives},
                             {"end", end},
                             {"fingerprint", hex128(g.fingerprint)},
                             {"opening", g.has_opening ? JSON(hex128(g.opening)) : JSON(nullptr)}});
    }
    JSON j{{"format", o.header.version},
           {"program", o.header.maker},
           {"content", content},
           {"seed", o.header.seed},
           {"frames", o.frames},
           {"end", end_name(o.end)},
           {"pace", o.pace},
           {"clock", o.clock},
           {"signed", o.is_signed},
           {"key", o.is_signed ? JSON(hex(o.key, sizeof o.key)) : JSON(nullptr)},
           {"fingerprint", hex128(o.fingerprint)},
           {"games", games}};
    // Paths come from the file: anything not valid UTF-8 is replaced, never thrown.
    return j.dump(-1, ' ', true, JSON::error_handler_t::replace);
}

int run_program_with_replays(int argc, char** argv, const char* name, const char* version, CPROCESS* (*create_main)()) {
    if (argc <= 1) return run_program(argc, argv, create_main);
    // What replays carry and --version prints: one string, so they always agree.
    std::string maker = std::string(name) + " " + version;
    const char* record_path = nullptr;
    const char* replay_path = nullptr;
    const char* video_path = nullptr;
    int video_scale = 0;
    long poster_frame = 0;
    bool verify = false, json = false, bad = false;
    for (int i = 1; i < argc; ++i) {
        std::string a = argv[i];
        if ((a == "--help" || a == "-h") && argc == 2) {
            std::printf(USAGE, name);
            return 0;
        }
        if (a == "--version" && argc == 2) {
            std::printf("%s\n", maker.c_str());
            return 0;
        }
        if (a == "--record" && i + 1 < argc && !record_path)
            record_path = argv[++i];
        else if (a == "--replay" && i + 1 < argc && !replay_path)
            replay_path = argv[++i];
        else if (a == "--verify" && !verify)
            verify = true;
        else if (a == "--json" && !json)
            json = true;
        else if (a == "--video" && i + 1 < argc && !video_path)
            video_path = argv[++i];
        else if (a == "--video-scale" && i + 1 < argc && !video_scale)
            video_scale = video_scale_option(argv[++i]);
        else if (a == "--video-poster" && i + 1 < argc && !poster_frame)
            poster_frame = frame_option(argv[++i]);
        else
            bad = true;
    }
    // A video is checked as it is rendered: --video verifies.
    verify = verify || video_path;
    if (bad || (record_path && (replay_path || verify)) || (verify && !replay_path) || (json && !verify) ||
        video_scale < 0 || (video_scale && !video_path) || poster_frame < 0 || (poster_frame && !video_path)) {
        std::fprintf(stderr, USAGE, name);
        return 2;
    }
    if (record_path) return record_program(record_path, name, maker.c_str(), create_main);
    if (!verify) return show_replay(replay_path, maker.c_str(), create_main);
    std::string message;
    REPLAY_OUTCOME outcome;
    int code = video_path ? render_replay_video(replay_path, maker.c_str(), create_main, video_path,
                                                video_scale ? video_scale : 1, uint32_t(poster_frame), message,
                                                &outcome)
                          : verify_replay_file(replay_path, maker.c_str(), create_main, message, &outcome);
    if (code) {
        std::fprintf(stderr, "%s\n", message.c_str());
        return code;
    }
    // With --json the standard output holds the object alone.
    std::fprintf(json ? stderr : stdout, "%s: %u frames match%s\n", replay_path, unsigned(outcome.frames),
                 outcome.end == REPLAY_CUT ? " (cut)" : "");
    if (json) std::printf("%s\n", replay_outcome_json(outcome).c_str());
    stop_runtime_headless();
    return 0;
}
