// The clock, random numbers and the small maths helpers.
#include <allegro.h>

#include <climits>
#include <cmath>
#include <cstdlib>
#include <ctime>

#include "devices/devices_local.h"

std::atomic<int> frame_gate{1};
std::atomic<int> pending_ticks{0};
std::atomic<int> fps_ticks{0};
int32_t timers[TIMER_COUNT];
float fps = 0.0f;

namespace {
// The main thread's side of the clock: the timer callbacks' installation
// (for the run, never reset: the callbacks stay installed) and the frames
// drawn since fps was last measured.
struct CFRAME_CLOCK {
    bool running = false;
    int frames_counted = 0;
};
CFRAME_CLOCK frame_clock;
}  // namespace

// Timer-thread callbacks: one atomic store or increment each, nothing else,
// apart from waking a main thread that sleeps on the gate.
void frame_tick() {
    frame_gate.store(0, std::memory_order_release);
    frame_gate.notify_one();
}
END_OF_FUNCTION(frame_tick)

void centisecond_tick() {
    fps_ticks.fetch_add(1, std::memory_order_relaxed);
    pending_ticks.fetch_add(1, std::memory_order_relaxed);
}
END_OF_FUNCTION(centisecond_tick)

void start_clock() {
    install_int(centisecond_tick, 10);
    install_int_ex(frame_tick, 47727);
    frame_gate = 1;
    frame_clock.running = true;
}

void stop_clock() {
    if (!frame_clock.running) return;
    remove_int(centisecond_tick);
    remove_int(frame_tick);
    frame_clock.running = false;
}

void set_fps(int frames_per_second) {
    long n = frames_per_second > 0 ? 1193181L / frames_per_second : 1193L;
    if (frame_clock.running) install_int_ex(frame_tick, n);
}

int take_elapsed_ticks() { return pending_ticks.exchange(0, std::memory_order_relaxed); }

void advance_timers_by(int ticks) {
    if (focus.timers_held) return;
    for (int32_t& t : timers) t += ticks;
}

void advance_timers() { advance_timers_by(take_elapsed_ticks()); }

void measure_frame_rate() {
    ++frame_clock.frames_counted;
    int ticks = fps_ticks.load(std::memory_order_relaxed);
    if (ticks > 100) {
        fps = float(frame_clock.frames_counted * 100.0 / ticks);
        fps_ticks.store(0, std::memory_order_relaxed);
        frame_clock.frames_counted = 0;
    }
}

// One rest(1) as before (a frame slower than the period still waits just
// that), then a sleep on the gate until the tick opens it: waking every
// millisecond to look at it cost about 1 % of a core in kernel time alone.
void wait_frame_tick() {
    rest(1);
    frame_gate.wait(1, std::memory_order_acquire);
    frame_gate.store(1, std::memory_order_relaxed);
}

namespace {
// A permuted congruential generator (64-bit state, 32-bit output, one fixed
// stream): small, fast, and defined bit for bit, so a replay draws the same
// numbers whatever C library or platform plays it.
struct CRANDOM {
    uint64_t state = 0;
    static constexpr uint64_t MULTIPLIER = 6364136223846793005ull;
    static constexpr uint64_t INCREMENT = 1442695040888963407ull;

    uint32_t next() {
        uint64_t old = state;
        state = old * MULTIPLIER + INCREMENT;
        uint32_t xorshifted = uint32_t(((old >> 18) ^ old) >> 27);
        uint32_t rot = uint32_t(old >> 59);
        return (xorshifted >> rot) | (xorshifted << ((32 - rot) & 31));
    }
    void seed(uint32_t s) {
        state = 0;
        next();
        state += s;
        next();
    }
};
CRANDOM random_numbers;
}  // namespace

// The high bits are the generator's best.
int random_bits() { return int(random_numbers.next() >> 17); }

// The span is worked out on 64 bits: min..max may cover every int.
int rand_range(int min, int max) {
    int r = random_bits();
    int64_t span = int64_t(max) - min + 1;
    return int(min + int64_t(double(r) * double(span) / 32768.0));
}

void seed_random(int seed) { random_numbers.seed(uint32_t(seed)); }

// Differences are worked out on 64 bits; a distance past the int range
// gives INT_MAX.
int approx_distance(int x1, int y1, int x2, int y2) {
    int64_t dx = std::llabs(int64_t(x2) - x1), dy = std::llabs(int64_t(y2) - y1);
    int64_t m = dx < dy ? dx : dy;
    int64_t d = dx + dy - (m >> 1) - (m >> 2) + (m >> 3) + (m >> 4);
    return d > INT_MAX ? INT_MAX : int(d);
}
