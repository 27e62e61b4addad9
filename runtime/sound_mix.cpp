// The offline sound mix of a rendered video: the voices the game started,
// mixed as the library's own mixer plays them (VIDEO.md lists what follows
// which rule of the library's).
#include <allegro.h>

#include <algorithm>

#include "runtime/video_local.h"

namespace {

constexpr uint64_t ONE = uint64_t(1) << 32;

// One source sample as a signed 16-bit value: the library keeps every sample
// unsigned, 8 or 16 bits, channels interleaved.
int source_value(const SAMPLE* s, uint64_t i, int channel) {
    uint64_t at = i * uint64_t(s->stereo ? 2 : 1) + uint64_t(s->stereo ? channel : 0);
    if (s->bits == 8) return (int(static_cast<const uint8_t*>(s->data)[at]) - 128) << 8;
    return int(static_cast<const uint16_t*>(s->data)[at]) - 32768;
}

// Where a voice's loop starts and ends; the library takes a loop end past the
// sample's length, or at 0, as its length.
uint64_t loop_end(const SAMPLE* s) { return s->loop_end > 0 && s->loop_end <= s->len ? s->loop_end : s->len; }
uint64_t loop_start(const SAMPLE* s) { return s->loop_start < loop_end(s) ? s->loop_start : 0; }

// The sample after `i` for interpolation: a loop goes back to its start, a
// single play ends in silence.
bool next_index(const SAMPLE* s, bool loop, uint64_t i, uint64_t& next) {
    next = i + 1;
    if (loop && next >= loop_end(s)) next = loop_start(s);
    return next < s->len;
}

}  // namespace

void SOUND_MIX::play(const SAMPLE* sample, int volume, int pan, int frequency, int loop) {
    if (!sample || !sample->data || sample->len == 0 || frequency <= 0 || sample->freq <= 0) return;
    volume = std::clamp(volume, 0, 255);
    pan = std::clamp(pan, 0, 255);
    // Centred plays both sides at the voice's full volume; towards a side the
    // other one fades to silence.
    int left = std::min(255, (255 - pan) * 255 / 127), right = std::min(255, pan * 255 / 128);
    uint64_t rate = uint64_t(sample->freq) * uint64_t(frequency);
    playing.push_back(VOICE{sample, volume * left, volume * right, (rate << 32) / (uint64_t(MIX_RATE) * 1000), 0,
                            loop != 0});
}

void SOUND_MIX::stop(const SAMPLE* sample) {
    std::erase_if(playing, [sample](const VOICE& v) { return !sample || v.sample == sample; });
}

void SOUND_MIX::mix(int16_t* out, int count) {
    sum.assign(size_t(count) * 2, 0);
    for (VOICE& v : playing) {
        const SAMPLE* s = v.sample;
        uint64_t end = v.loop ? loop_end(s) : s->len;
        for (int n = 0; n < count; ++n) {
            uint64_t i = v.at >> 32;
            if (i >= end) {
                if (!v.loop) break;
                // Past the loop's end by as much as the step took it.
                uint64_t length = end - loop_start(s);
                v.at = ((loop_start(s) + (i - end) % length) << 32) | (v.at & (ONE - 1));
                i = v.at >> 32;
            }
            int64_t frac = int64_t(v.at & (ONE - 1)) >> 16;
            uint64_t j;
            bool more = next_index(s, v.loop, i, j);
            for (int c = 0; c < 2; ++c) {
                int a = source_value(s, i, c), b = more ? source_value(s, j, c) : 0;
                int64_t value = a + (int64_t(b - a) * frac >> 16);
                sum[size_t(n) * 2 + size_t(c)] += int32_t(value * (c ? v.right : v.left) / 65025);
            }
            v.at += v.step;
        }
    }
    std::erase_if(playing, [](const VOICE& v) { return !v.loop && (v.at >> 32) >= v.sample->len; });
    for (size_t k = 0; k < sum.size(); ++k) out[k] = int16_t(std::clamp(sum[k], -32768, 32767));
}
