// The best score, kept in "dat/kelbix.dat" as 4 little-endian bytes.
#include <cerrno>
#include <cstdio>
#include <cstring>

#include "game/game.h"

static void encode_record(int32_t value, uint8_t bytes[4]) {
    uint32_t v = static_cast<uint32_t>(value);
    for (int i = 0; i < 4; i++) bytes[i] = static_cast<uint8_t>(v >> (8 * i));
}

static int32_t decode_record(const uint8_t bytes[4]) {
    uint32_t v = 0;
    for (int i = 0; i < 4; i++) v |= static_cast<uint32_t>(bytes[i]) << (8 * i);
    return static_cast<int32_t>(v);
}

// A missing or refused file (any length but 0 or 4) leaves the record as it
// is; an empty file reads nothing, so the buffer starts as the current value.
void load_record() {
    uint8_t bytes[4];
    encode_record(game_state.record, bytes);
    if (load_raw(RECORD_PATH, bytes, sizeof bytes)) game_state.record = decode_record(bytes);
}

// save_raw replaces the file atomically: a failed save keeps the old record.
// The player is told in one line; the run keeps the record in memory.
void save_record() {
    uint8_t bytes[4];
    encode_record(game_state.record, bytes);
    errno = 0;
    if (save_raw(RECORD_PATH, bytes, sizeof bytes)) return;
    int why = errno ? errno : EIO;
    std::fprintf(stderr, "kelbix: the best score %d could not be saved in %s: %s\n", int(game_state.record),
                 RECORD_PATH, std::strerror(why));
}
