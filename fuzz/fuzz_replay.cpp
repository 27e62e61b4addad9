// Replay files are outside input: any bytes must be refused with a fault or
// read whole, and a replay read whole must walk to its last frame again.
// Each input is also read with its checksum made right, so the frames
// themselves are reached, not only the checksum's refusal.
#include <xxhash.h>

#include <cstdint>
#include <cstdlib>
#include <vector>

#include "runtime/vexo_testing.h"

static void check(const uint8_t* data, size_t size) {
    REPLAY replay;
    if (!parse_replay(data, size, replay).empty()) return;
    REPLAY_READER reader(replay);
    REPLAY_FRAME frame;
    std::string fault;
    while (reader.next(frame, fault)) {
    }
    if (!fault.empty() || reader.frames_read() != replay.header.frame_count) std::abort();
}

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
    check(data, size);
    if (size < 8 || size > MOST_REPLAY_BYTES) return 0;
    std::vector<uint8_t> sealed(data, data + size);
    uint64_t sum = XXH64(sealed.data(), size - 8, 0);
    for (int i = 0; i < 8; ++i) sealed[size - 8 + size_t(i)] = uint8_t(sum >> (8 * i));
    check(sealed.data(), size);
    return 0;
}
