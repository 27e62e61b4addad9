// The replay file format, all little-endian: version 1 (a header, the frame
// stream and a checksum, read only) and version 2 (a header, two commit
// slots, the appended stream and a signature block). Reading checks every bound before it reserves anything, and
// walks every frame once before a replay is played, so a damaged file is
// refused as a whole rather than part of the way through.
#include <sodium.h>
#include <xxhash.h>

#include <allegro.h>

#include <algorithm>
#include <cstring>

#include "runtime/replay_local.h"

namespace {


void put8(std::vector<uint8_t>& out, uint8_t v) { out.push_back(v); }
void put16(std::vector<uint8_t>& out, uint16_t v) {
    for (int i = 0; i < 2; ++i) out.push_back(uint8_t(v >> (8 * i)));
}
void put32(std::vector<uint8_t>& out, uint32_t v) {
    for (int i = 0; i < 4; ++i) out.push_back(uint8_t(v >> (8 * i)));
}
void put64(std::vector<uint8_t>& out, uint64_t v) {
    for (int i = 0; i < 8; ++i) out.push_back(uint8_t(v >> (8 * i)));
}
void put_text(std::vector<uint8_t>& out, const std::string& s) {
    put16(out, uint16_t(s.size()));
    out.insert(out.end(), s.begin(), s.end());
}

// Reads within [pos, end); every read fails once one went past the end.
struct CURSOR {
    const uint8_t* data;
    size_t end, pos = 0;
    bool ok = true;

    bool has(size_t n) {
        if (!ok || end - pos < n) ok = false;
        return ok;
    }
    uint64_t get(int bytes) {
        if (!has(size_t(bytes))) return 0;
        uint64_t v = 0;
        for (int i = 0; i < bytes; ++i) v |= uint64_t(data[pos + size_t(i)]) << (8 * i);
        pos += size_t(bytes);
        return v;
    }
    uint8_t u8() { return uint8_t(get(1)); }
    uint16_t u16() { return uint16_t(get(2)); }
    uint32_t u32() { return uint32_t(get(4)); }
    uint64_t u64() { return get(8); }
    bool text(std::string& s, size_t most) {
        size_t n = u16();
        if (n > most || !has(n)) return ok = false;
        s.assign(reinterpret_cast<const char*>(data + pos), n);
        pos += n;
        return true;
    }
};

// Frame head: bit 7 the picture's hash is the previous one's, bit 6 no
// picture, bits 0..5 the number of blocks (63: a 16-bit count follows).
constexpr uint8_t SAME_HASH = 0x80, NO_PICTURE = 0x40, MANY_BLOCKS = 63;

}  // namespace

size_t replay_state_size(uint8_t source) {
    switch (source) {
    case SOURCE_KEYS:
        return KEY_MAX;
    case SOURCE_BUFFERED_KEY:
        return 4;
    case SOURCE_MOUSE:
        return 17;
    case SOURCE_JOYSTICKS:
        return 1 + 4 * JOYSTICK_STATE;
    case SOURCE_FOCUS:
        return 5;
    case SOURCE_CLOCK:
        return 4;
    case SOURCE_FPS:
        return 4;
    case SOURCE_EXIT:
        return 1;
    case SOURCE_GAMEPADS:
        return GAMEPAD_SLOTS * GAMEPAD_STATE + 4;
    default:
        return 0;
    }
}

// ---------------------------------------------------------------------------
// Writing

// Changed bytes as runs: a count, then per run its offset, length and bytes.
void REPLAY_WRITER::source(uint8_t s, const uint8_t* state) {
    size_t n = replay_state_size(s);
    if (n == 0) return;
    std::vector<uint8_t>& was = last[s];
    if (was.empty()) was.assign(n, 0);
    std::vector<uint8_t> runs;
    uint8_t count = 0;
    for (size_t i = 0; i < n;) {
        if (state[i] == was[i]) {
            ++i;
            continue;
        }
        size_t j = i;
        while (j < n && state[j] != was[j]) ++j;
        put8(runs, uint8_t(i));
        put8(runs, uint8_t(j - i));
        runs.insert(runs.end(), state + i, state + j);
        ++count;
        i = j;
    }
    if (count == 0) return;
    std::memcpy(was.data(), state, n);
    put8(pending, s);
    put8(pending, count);
    pending.insert(pending.end(), runs.begin(), runs.end());
    ++pending_blocks;
}

void REPLAY_WRITER::event(const REPLAY_EVENT& e) {
    put8(pending, e.kind);
    ++pending_blocks;
    if (e.kind == EVENT_OUTSIDE) {
        put8(pending, e.channel);
        put32(pending, uint32_t(e.bytes.size()));
        pending.insert(pending.end(), e.bytes.begin(), e.bytes.end());
        return;
    }
    put_text(pending, e.path.size() > MOST_REPLAY_PATH ? e.path.substr(0, MOST_REPLAY_PATH) : e.path);
    if (e.kind == EVENT_CONTENT) {
        put64(pending, e.size);
        put64(pending, e.hash);
    } else {
        put8(pending, e.result);
        put32(pending, uint32_t(e.bytes.size()));
        pending.insert(pending.end(), e.bytes.begin(), e.bytes.end());
    }
}

void REPLAY_WRITER::end_frame(bool drawn, uint32_t hash) {
    uint8_t head = 0;
    if (!drawn)
        head |= NO_PICTURE;
    else if (have_hash && hash == last_hash)
        head |= SAME_HASH;
    uint32_t blocks = pending_blocks > 0xFFFF ? 0xFFFF : pending_blocks;
    head |= uint8_t(blocks < MANY_BLOCKS ? blocks : MANY_BLOCKS);
    put8(stream, head);
    if (blocks >= MANY_BLOCKS) put16(stream, uint16_t(blocks));
    if (drawn && !(head & SAME_HASH)) put32(stream, hash);
    stream.insert(stream.end(), pending.begin(), pending.end());
    if (drawn) {
        last_hash = hash;
        have_hash = true;
    }
    pending.clear();
    pending_blocks = 0;
    ++header.frame_count;
}

std::vector<uint8_t> replay_head(const REPLAY_HEADER& h) {
    std::vector<uint8_t> out(REPLAY_MAGIC, REPLAY_MAGIC + sizeof REPLAY_MAGIC);
    put16(out, REPLAY_VERSION);
    put32(out, h.seed);
    put_text(out, h.maker.substr(0, MOST_REPLAY_MAKER));
    return out;
}

void replay_slot(uint8_t out[REPLAY_SLOT_BYTES], uint32_t sequence, uint32_t frames, uint8_t end,
                 uint64_t stream_length, uint64_t file_hash) {
    std::vector<uint8_t> s;
    put32(s, sequence);
    put32(s, frames);
    put8(s, end);
    s.insert(s.end(), 3, 0);
    put64(s, stream_length);
    put64(s, file_hash);
    s.insert(s.end(), 4, 0);
    put64(s, XXH64(s.data(), s.size(), 0));
    std::memcpy(out, s.data(), REPLAY_SLOT_BYTES);
}

std::vector<uint8_t> REPLAY_WRITER::file(uint8_t end) const {
    std::vector<uint8_t> out = replay_head(header);
    size_t head = out.size();
    XXH64_state_t* sum = XXH64_createState();
    XXH64_reset(sum, 0);
    XXH64_update(sum, out.data(), head);
    XXH64_update(sum, stream.data(), stream.size());
    out.resize(head + 2 * REPLAY_SLOT_BYTES, 0);
    replay_slot(out.data() + head, 1, header.frame_count, end, stream.size(), XXH64_digest(sum));
    XXH64_freeState(sum);
    out.insert(out.end(), stream.begin(), stream.end());
    return out;
}

std::vector<uint8_t> replay_signature(const std::vector<uint8_t>& file, const PLAYER_KEY& key) {
    std::vector<uint8_t> block(SIGNATURE_MAGIC, SIGNATURE_MAGIC + sizeof SIGNATURE_MAGIC);
    block.insert(block.end(), key.public_key, key.public_key + 32);
    block.resize(SIGNATURE_BLOCK_BYTES);
    if (sodium_init() < 0 ||
        crypto_sign_detached(block.data() + 40, nullptr, file.data(), file.size(), key.secret_key) != 0)
        return {};
    return block;
}

// ---------------------------------------------------------------------------
// Reading

namespace {

// Every frame walked once, and their number against the header's.
std::string walk_frames(REPLAY& out) {
    REPLAY_READER walk(out);
    REPLAY_FRAME f;
    std::string fault;
    while (walk.next(f, fault)) {
    }
    if (!fault.empty()) return fault;
    if (walk.frames_read() != out.header.frame_count) return "damaged (frame count)";
    return "";
}

// Version 1: header, stream, checksum of all before it.
std::string parse_whole(const uint8_t* data, size_t size, REPLAY& out) {
    CURSOR c{data, size, sizeof REPLAY_MAGIC + 2};
    REPLAY_HEADER h;
    h.version = 1;
    h.seed = c.u32();
    h.frame_count = c.u32();
    h.end = c.u8();
    c.text(h.maker, MOST_REPLAY_MAKER);
    uint32_t stream_size = c.u32();
    if (!c.ok) return "cut short";
    // The stream and the checksum must be there before the stream is copied.
    if (size - c.pos < 8 || size - c.pos - 8 < stream_size) return "cut short";
    if (size - c.pos - 8 > stream_size) return "damaged (bytes after the end)";
    CURSOR sum{data, size, c.pos + stream_size};
    if (sum.u64() != XXH64(data, c.pos + stream_size, 0)) return "damaged (checksum)";
    if (h.end > REPLAY_STOPPED) return "damaged (header)";
    // Every frame takes a byte at least; a run cut off before its first
    // frame was kept has none.
    if (h.frame_count > stream_size) return "damaged (frame count)";
    out.header = h;
    out.stream.assign(data + c.pos, data + c.pos + stream_size);
    return walk_frames(out);
}

struct SLOT {
    uint32_t sequence = 0, frames = 0;
    uint8_t end = 0;
    uint64_t length = 0, file_hash = 0;
};

// A slot whose own hash is right and that was written; torn or never
// written, none.
bool read_slot(const uint8_t* at, SLOT& s) {
    CURSOR c{at, REPLAY_SLOT_BYTES};
    s.sequence = c.u32();
    s.frames = c.u32();
    s.end = c.u8();
    c.get(3);
    s.length = c.u64();
    s.file_hash = c.u64();
    c.get(4);
    return s.sequence != 0 && c.u64() == XXH64(at, 32, 0);
}

// Version 2: header, two commit slots, the stream the newer valid slot
// commits, then nothing, a signature block, or (cut only) a torn append.
std::string parse_appended(const uint8_t* data, size_t size, REPLAY& out) {
    CURSOR c{data, size, sizeof REPLAY_MAGIC + 2};
    REPLAY_HEADER h;
    h.version = 2;
    h.seed = c.u32();
    c.text(h.maker, MOST_REPLAY_MAKER);
    if (!c.ok || !c.has(2 * REPLAY_SLOT_BYTES)) return "cut short";
    const size_t head = c.pos, stream_at = head + 2 * REPLAY_SLOT_BYTES;
    SLOT a, b, slot;
    bool has_a = read_slot(data + head, a), has_b = read_slot(data + head + REPLAY_SLOT_BYTES, b);
    if (has_a || has_b) {
        slot = has_a && (!has_b || a.sequence > b.sequence) ? a : b;
    } else {
        // Never committed (a run stopped before its first second, perhaps
        // in its first commit: one slot still never written) reads as no
        // frame; two slots that hold anything else are damage.
        auto never_written = [&](size_t at) {
            return std::all_of(data + at, data + at + REPLAY_SLOT_BYTES, [](uint8_t b) { return b == 0; });
        };
        if (!never_written(head) && !never_written(head + REPLAY_SLOT_BYTES)) return "damaged (commit slots)";
    }
    if (size - stream_at < slot.length) return "cut short";
    // A signature block sits right after the committed stream; it covers
    // every byte before it and is checked before the rest is believed. A
    // block further on belongs to a final write a kill cut off: torn.
    size_t after = size - stream_at - size_t(slot.length);
    const uint8_t* block = data + stream_at + slot.length;
    bool is_signed = (has_a || has_b) && after == SIGNATURE_BLOCK_BYTES &&
                     std::memcmp(block, SIGNATURE_MAGIC, sizeof SIGNATURE_MAGIC) == 0;
    if (is_signed && (sodium_init() < 0 || crypto_sign_verify_detached(block + 40, data, size - SIGNATURE_BLOCK_BYTES,
                                                                       block + 8) != 0))
        return "the signature does not match";
    XXH64_state_t* sum = XXH64_createState();
    XXH64_reset(sum, 0);
    XXH64_update(sum, data, head);
    XXH64_update(sum, data + stream_at, size_t(slot.length));
    bool sound = XXH64_digest(sum) == slot.file_hash;
    XXH64_freeState(sum);
    if ((has_a || has_b) && !sound) return "damaged (checksum)";
    if (slot.end > REPLAY_STOPPED) return "damaged (header)";
    if (!is_signed && after != 0 && slot.end != REPLAY_CUT) return "damaged (bytes after the end)";
    if (slot.frames > slot.length) return "damaged (frame count)";
    h.frame_count = slot.frames;
    h.end = slot.end;
    out.header = h;
    out.stream.assign(data + stream_at, data + stream_at + slot.length);
    out.is_signed = is_signed;
    if (is_signed) std::memcpy(out.key, block + 8, 32);
    return walk_frames(out);
}

}  // namespace

std::string parse_replay(const uint8_t* data, size_t size, REPLAY& out) {
    if (size > MOST_REPLAY_BYTES) return "too large for a replay";
    if (size < sizeof REPLAY_MAGIC || std::memcmp(data, REPLAY_MAGIC, sizeof REPLAY_MAGIC) != 0) return "not a replay";
    CURSOR c{data, size, sizeof REPLAY_MAGIC};
    uint16_t version = c.u16();
    if (!c.ok) return "cut short";
    if (version == 1) return parse_whole(data, size, out);
    if (version == 2) return parse_appended(data, size, out);
    return "replay version " + std::to_string(version) + ", this program reads versions 1 and 2";
}

REPLAY_READER::REPLAY_READER(const REPLAY& r) : replay(r) {
    for (uint8_t s = 1; s < SOURCE_COUNT; ++s) states[s].assign(replay_state_size(s), 0);
}

bool REPLAY_READER::next(REPLAY_FRAME& f, std::string& fault) {
    fault.clear();
    if (pos >= replay.stream.size() || frames >= replay.header.frame_count) {
        if (pos < replay.stream.size()) fault = "damaged (bytes after the last frame)";
        return false;
    }
    auto bad = [&](const char* what) {
        fault = "damaged (frame " + std::to_string(frames) + ": " + what + ")";
        return false;
    };
    CURSOR c{replay.stream.data(), replay.stream.size(), pos};
    uint8_t head = c.u8();
    uint32_t blocks = head & MANY_BLOCKS;
    if (blocks == MANY_BLOCKS) blocks = c.u16();
    f.drawn = !(head & NO_PICTURE);
    if ((head & NO_PICTURE) && (head & SAME_HASH)) return bad("head");
    if (f.drawn) {
        if (head & SAME_HASH) {
            if (frames == 0) return bad("head");
            f.hash = last_hash;
        } else {
            f.hash = c.u32();
        }
    }
    f.events.clear();
    for (uint32_t b = 0; b < blocks && c.ok; ++b) {
        uint8_t kind = c.u8();
        size_t n = replay_state_size(kind);
        if (n > 0) {
            uint8_t runs = c.u8();
            if (runs == 0) return bad("empty change");
            for (uint8_t r = 0; r < runs && c.ok; ++r) {
                size_t at = c.u8(), len = c.u8();
                if (len == 0 || at + len > n) return bad("change out of range");
                if (!c.has(len)) break;
                std::memcpy(states[kind].data() + at, replay.stream.data() + c.pos, len);
                c.pos += len;
            }
        } else if (kind == EVENT_OUTSIDE && replay.header.version >= 2) {
            REPLAY_EVENT e;
            e.kind = kind;
            e.channel = c.u8();
            uint32_t len = c.u32();
            if (len > MOST_OUTSIDE_BYTES) return bad("outside value too large");
            if (!c.has(len)) break;
            e.bytes.assign(replay.stream.data() + c.pos, replay.stream.data() + c.pos + len);
            c.pos += len;
            f.events.push_back(std::move(e));
        } else if (kind == EVENT_CONTENT || kind == EVENT_RAW_LOAD) {
            REPLAY_EVENT e;
            e.kind = kind;
            if (!c.text(e.path, MOST_REPLAY_PATH)) break;
            if (kind == EVENT_CONTENT) {
                e.size = c.u64();
                e.hash = c.u64();
            } else {
                e.result = c.u8();
                uint32_t len = c.u32();
                if (len > MOST_RAW_BYTES) return bad("raw file too large");
                if (!c.has(len)) break;
                e.bytes.assign(replay.stream.data() + c.pos, replay.stream.data() + c.pos + len);
                c.pos += len;
            }
            if (c.ok) f.events.push_back(std::move(e));
        } else {
            return bad("unknown block");
        }
    }
    if (!c.ok) return bad("cut short");
    if (f.drawn) last_hash = f.hash;
    pos = c.pos;
    ++frames;
    return true;
}
