// Outside values: posted from any thread, taken by process bodies, and kept
// in a replay at the frame the frame loop took them in (event kind 66).
#include <cstring>
#include <deque>
#include <mutex>

#include "runtime/replay_local.h"
#include "runtime/runtime.h"

namespace {

struct VALUE {
    uint8_t channel;
    std::vector<uint8_t> bytes;
};

// Posted, waiting for the next frame's sampling: any thread, under the lock.
std::mutex posted_lock;
std::deque<VALUE> posted;
// Taken in by the frame loop, waiting for a process body: the frame's thread.
std::deque<VALUE> arrived;

}  // namespace

int post_outside_value(int channel, const void* bytes, size_t size) {
    if (channel < 0 || channel > 255 || size > MOST_OUTSIDE_BYTES || (size && !bytes)) return 0;
    const uint8_t* b = static_cast<const uint8_t*>(bytes);
    std::lock_guard<std::mutex> hold(posted_lock);
    posted.push_back(VALUE{uint8_t(channel), std::vector<uint8_t>(b, b + size)});
    return 1;
}

long take_outside_value(int channel, void* buffer, size_t capacity) {
    for (auto it = arrived.begin(); it != arrived.end(); ++it) {
        if (it->channel != channel) continue;
        long size = long(it->bytes.size());
        if (it->bytes.size() > capacity) return size;
        if (size) std::memcpy(buffer, it->bytes.data(), it->bytes.size());
        arrived.erase(it);
        return size;
    }
    return -1;
}

void replay_take_outside_values() {
    std::deque<VALUE> now;
    {
        std::lock_guard<std::mutex> hold(posted_lock);
        now.swap(posted);
    }
    if (replay_mode == REPLAY_PLAYING) {
        const REPLAY_EVENT* e;
        while ((e = replay_next_outside_value()))
            arrived.push_back(VALUE{e->channel, e->bytes});
        return;
    }
    for (VALUE& v : now) {
        if (replay_mode == REPLAY_RECORDING) {
            REPLAY_EVENT e;
            e.kind = EVENT_OUTSIDE;
            e.channel = v.channel;
            e.bytes = v.bytes;
            replay_record_event(e);
        }
        arrived.push_back(std::move(v));
    }
}

void forget_outside_values() {
    std::lock_guard<std::mutex> hold(posted_lock);
    posted.clear();
    arrived.clear();
}
