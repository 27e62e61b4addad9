// What the runtime adds to drawing and loading: the render pass over 16, 256
// and 1024 processes of a 32 x 32 graphic (half of them rotated) into the
// 640 x 480 8-bit back buffer, against a bare loop of the library's rotate
// call drawing the same sprites; and loading a 1 MB graphics collection
// against a plain read of the same file. The ratios are printed at the end.
// The machine is shared, so the pass and the bare loop are also run in one
// loop, one after the other, where any load falls on both alike: that ratio
// is the one to read.
//
// The interleaved runs cover four workloads for the sprite cache: still
// sprites (half turned, as above), half the sprites turning continuously,
// every sprite at an angle and size it never had before in every frame (the
// cache's worst case), and the first frame with nothing kept yet.
#include <allegro.h>
#include <benchmark/benchmark.h>

#include <algorithm>
#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <ctime>
#include <map>
#include <string>
#include <vector>

#include "bench/runtime_setup.h"
#include "bench/support.h"
#include "runtime/vexo_testing.h"

namespace {

// A 32 x 32 graphic with a transparent border, stored as graphic 1 of file 1.
BITMAP* make_sprite() {
    BITMAP* b = create_bitmap(32, 32);
    clear_bitmap(b);
    for (int y = 2; y < 30; ++y)
        for (int x = 2; x < 30; ++x) putpixel(b, x, y, 1 + (x ^ y) % 200);
    store_graphic(resources.files[0], 1, b, nullptr, 0);
    return b;
}

// Where sprite i goes; every second one is turned.
int sprite_x(int i) { return 16 + (i * 37) % 608; }
int sprite_y(int i) { return 16 + (i * 53) % 448; }
int sprite_angle(int i) { return i % 2 ? ((i * 7919) % 360) * 1000 : 0; }

void place_processes(int n) {
    for (int i = 0; i < n; ++i) {
        still* p = new still;
        p->graph = 1;
        p->x = sprite_x(i);
        p->y = sprite_y(i);
        p->z = i;
        p->angle = sprite_angle(i);
        link_to_father(p);
        add_process(p);
        run_flags(p) |= STARTED;
        p->frame_percent = 100;
        update_draw_geometry(p);
    }
    take_z_snapshot();
}

void BM_RenderPass(benchmark::State& state) {
    start_afresh();
    make_sprite();
    place_processes(int(state.range(0)));
    for (auto _ : state) render_processes();
    state.SetItemsProcessed(state.iterations() * state.range(0));
}

// The same sprites, drawn farthest first, with nothing but the library call.
struct CALL {
    int left, top;
    fixed angle;
};

std::vector<CALL> bare_calls(int n) {
    std::vector<CALL> calls;
    for (int i = n - 1; i >= 0; --i)
        calls.push_back(CALL{sprite_x(i) - 16, sprite_y(i) - 16, itofix(-(((sprite_angle(i) / 1000) * 32) / 45))});
    return calls;
}

void draw_bare(BITMAP* sprite, const std::vector<CALL>& calls) {
    set_clip_rect(screen_buffers.back_buffer, 0, 0, screen_buffers.back_buffer->w, screen_buffers.back_buffer->h);
    for (const CALL& c : calls)
        rotate_scaled_sprite(screen_buffers.back_buffer, sprite, c.left, c.top, c.angle, itofix(1));
}

void BM_BareRotateLoop(benchmark::State& state) {
    start_afresh();
    BITMAP* sprite = make_sprite();
    int n = int(state.range(0));
    std::vector<CALL> calls = bare_calls(n);
    for (auto _ : state) draw_bare(sprite, calls);
    state.SetItemsProcessed(state.iterations() * n);
}

enum WORKLOAD { STILL, TURNING, ALL_NEW, COLD };

// Sets every process for frame `f` of the workload; true when anything moved.
bool set_frame(const std::vector<CPROCESS*>& ps, WORKLOAD w, int f) {
    if (w == STILL || w == COLD) return false;
    for (size_t k = 0; k < ps.size(); ++k) {
        CPROCESS* p = ps[k];
        int i = int(k);
        if (w == TURNING) {
            // Every second sprite turns, 1 to 4 degrees a frame.
            if (i % 2) p->angle = (sprite_angle(i) + f * 1000 * (1 + (i / 2) % 4)) % 360000;
        } else {
            // Each (library angle, size) pair in turn: about 100 000 of them
            // before any comes back, far more than the cache holds.
            int64_t k = (int64_t(f) * int64_t(ps.size()) + i) % (256 * 391);
            int turn = int(k % 256);
            p->angle = -((turn * 45 + 31) / 32) * 1000;  // whole degrees giving that library angle
            p->size = 10 + int(k / 256);
        }
        update_draw_geometry(p);
    }
    return true;
}

// The bare loop's calls for the processes as they are now.
std::vector<CALL> calls_of(const std::vector<CPROCESS*>& ps, std::vector<fixed>& scales) {
    std::vector<CALL> calls;
    scales.clear();
    for (auto it = ps.rbegin(); it != ps.rend(); ++it) {
        const CPROCESS* p = *it;
        int half = (32 * p->size / 100) >> 1;
        calls.push_back(CALL{p->x - half, p->y - half, itofix(-(((p->angle / 1000) * 32) / 45))});
        scales.push_back(p->size == 100 ? itofix(1) : ftofix(p->size / 100.0));
    }
    return calls;
}

void draw_bare_scaled(BITMAP* sprite, const std::vector<CALL>& calls, const std::vector<fixed>& scales) {
    set_clip_rect(screen_buffers.back_buffer, 0, 0, screen_buffers.back_buffer->w, screen_buffers.back_buffer->h);
    for (size_t i = 0; i < calls.size(); ++i)
        rotate_scaled_sprite(screen_buffers.back_buffer, sprite, calls[i].left, calls[i].top, calls[i].angle,
                             scales[i]);
}

// One iteration is one render pass and then one bare loop over the same
// sprites; the time reported is the pass's, the counters hold both, and the
// memory the cache holds after the last pass.
void BM_RenderPassThenBareLoop(benchmark::State& state) {
    start_afresh();
    BITMAP* sprite = make_sprite();
    int n = int(state.range(0));
    WORKLOAD w = WORKLOAD(state.range(1));
    place_processes(n);
    std::vector<CPROCESS*> ps;
    for (int16_t s = process_table.snapshot_head; s != -1; s = process_table.snapshot_next[s])
        ps.push_back(process_table.slots[s]);
    // Farthest first is the order of z from high to low: process i has z i.
    std::sort(ps.begin(), ps.end(), [](CPROCESS* a, CPROCESS* b) { return a->z < b->z; });
    std::vector<fixed> scales;
    std::vector<CALL> calls = calls_of(ps, scales);
    // Warm: long enough for every turning sprite to come round once.
    int f = 0;
    if (w != COLD)
        for (; f < 400; ++f) {
            set_frame(ps, w, f);
            render_processes();
        }
    double pass = 0, bare = 0;
    SPRITE_CACHE_STATS first = sprite_cache_stats();
    for (auto _ : state) {
        if (set_frame(ps, w, f++)) calls = calls_of(ps, scales);
        if (w == COLD) reset_sprite_cache();
        double t0 = thread_seconds();
        render_processes();
        double t1 = thread_seconds();
        draw_bare_scaled(sprite, calls, scales);
        double t2 = thread_seconds();
        state.SetIterationTime(t1 - t0);
        pass += t1 - t0;
        bare += t2 - t1;
    }
    double runs = double(state.iterations());
    SPRITE_CACHE_STATS s = sprite_cache_stats();
    state.counters["pass_us"] = 1e6 * pass / runs;
    state.counters["bare_us"] = 1e6 * bare / runs;
    state.counters["ratio"] = pass / bare;
    state.counters["cache_kb"] = double(s.bytes) / 1024.0;
    state.counters["pictures"] = double(s.pictures);
    // Per pass over the measured ones (the cold runs start afresh each time).
    if (w != COLD) {
        state.counters["hits"] = double(s.hits - first.hits) / runs;
        state.counters["fills"] = double(s.fills - first.fills) / runs;
        state.counters["rests"] = double(s.rests - first.rests);
    }
}

BENCHMARK(BM_RenderPass)->Arg(16)->Arg(256)->Arg(1024)->Unit(benchmark::kMicrosecond);
BENCHMARK(BM_BareRotateLoop)->Arg(16)->Arg(256)->Arg(1024)->Unit(benchmark::kMicrosecond);
BENCHMARK(BM_RenderPassThenBareLoop)
    ->ArgsProduct({{16, 256, 1024}, {STILL}})
    ->ArgsProduct({{256, 1024}, {TURNING, ALL_NEW, COLD}})
    ->UseManualTime()
    ->Unit(benchmark::kMicrosecond);

// A collection of 250 graphics of 64 x 64 pixels: just over 1 MB.
const char* collection_path() {
    static std::string path;
    if (!path.empty()) return path.c_str();
    path = own_temp_folder("render-bench") + "/1mb.fpg";
    std::vector<uint8_t> bytes = {'f', 'p', 'g', 0x1a, '\r', '\n', 0, 0};
    for (int i = 0; i < 1344; ++i) bytes.push_back(i < 768 ? uint8_t((i / 3) & 63) : 0);
    for (int32_t code = 1; code <= 250; ++code) {
        int32_t header[16] = {code};
        header[13] = 64;  // width
        header[14] = 64;  // height
        const uint8_t* raw = reinterpret_cast<const uint8_t*>(header);
        bytes.insert(bytes.end(), raw, raw + sizeof header);
        for (int p = 0; p < 64 * 64; ++p) bytes.push_back(uint8_t((p + code) & 0xFF));
    }
    FILE* f = std::fopen(path.c_str(), "wb");
    if (!f || std::fwrite(bytes.data(), 1, bytes.size(), f) != bytes.size()) std::abort();
    std::fclose(f);
    return path.c_str();
}

void BM_LoadFpg1MB(benchmark::State& state) {
    start_afresh();
    const char* path = collection_path();
    for (auto _ : state) {
        int id = load_fpg(path);
        if (!id) state.SkipWithError("the collection did not load");
        unload_fpg(id);
    }
}

void BM_PlainRead1MB(benchmark::State& state) {
    const char* path = collection_path();
    std::vector<uint8_t> buffer(2 << 20);
    for (auto _ : state) {
        FILE* f = std::fopen(path, "rb");
        size_t got = std::fread(buffer.data(), 1, buffer.size(), f);
        std::fclose(f);
        benchmark::DoNotOptimize(got);
    }
}

BENCHMARK(BM_LoadFpg1MB)->Unit(benchmark::kMicrosecond);
BENCHMARK(BM_PlainRead1MB)->Unit(benchmark::kMicrosecond);

// Keeps each benchmark's processor time per iteration for the ratios (the
// build machine is shared, so wall time is noisier); with repetitions, the
// median.
class RATIO_REPORTER : public benchmark::ConsoleReporter {
public:
    std::map<std::string, double> times, medians;
    std::map<std::string, benchmark::UserCounters> counters, median_counters;
    void ReportRuns(const std::vector<Run>& runs) override {
        for (const Run& r : runs) {
            if (r.run_type == Run::RT_Iteration) {
                times[r.run_name.str()] = r.GetAdjustedCPUTime();
                counters[r.run_name.str()] = r.counters;
            }
            if (r.run_type == Run::RT_Aggregate && r.aggregate_name == "median") {
                medians[r.run_name.str()] = r.GetAdjustedCPUTime();
                median_counters[r.run_name.str()] = r.counters;
            }
        }
        ConsoleReporter::ReportRuns(runs);
    }
    // The ratio an interleaved run measured, its median with repetitions.
    void print_interleaved(const std::string& what, const std::string& run) const {
        auto m = median_counters.find(run);
        const benchmark::UserCounters* c = m != median_counters.end() ? &m->second : nullptr;
        if (!c) {
            auto i = counters.find(run);
            if (i == counters.end()) return;
            c = &i->second;
        }
        if (!c->count("pass_us") || !c->count("bare_us") || !c->count("ratio")) return;
        std::printf("%-40s %9.1f us vs %9.1f us (cpu)   ratio %.3f", what.c_str(), double(c->at("pass_us")),
                    double(c->at("bare_us")), double(c->at("ratio")));
        if (c->count("cache_kb"))
            std::printf("   cache %.0f KB, %.0f pictures", double(c->at("cache_kb")), double(c->at("pictures")));
        std::printf("\n");
    }
    double time_of(const std::string& name) const {
        auto m = medians.find(name);
        if (m != medians.end()) return m->second;
        auto t = times.find(name);
        return t != times.end() ? t->second : 0;
    }
    void print_ratio(const std::string& what, const std::string& of, const std::string& to) const {
        double a = time_of(of), b = time_of(to);
        if (a <= 0 || b <= 0) return;
        std::printf("%-40s %9.1f us vs %9.1f us (cpu)   ratio %.3f\n", what.c_str(), a, b, a / b);
    }
};

}  // namespace

int main(int argc, char** argv) {
    benchmark::Initialize(&argc, argv);
    if (benchmark::ReportUnrecognizedArguments(argc, argv)) return 1;
    RATIO_REPORTER reporter;
    benchmark::RunSpecifiedBenchmarks(&reporter);
    std::printf("\n");
    for (const char* n : {"16", "256", "1024"})
        reporter.print_ratio(std::string("render pass / bare loop, ") + n, std::string("BM_RenderPass/") + n,
                             std::string("BM_BareRotateLoop/") + n);
    struct {
        const char* what;
        int workload;
        const char* sizes[3];
    } interleaved[] = {
        {"still, cache warm", STILL, {"16", "256", "1024"}},
        {"half turning, cache warm", TURNING, {"256", "1024"}},
        {"all new every frame (worst)", ALL_NEW, {"256", "1024"}},
        {"first frame, cache cold", COLD, {"256", "1024"}},
    };
    std::printf("\ninterleaved, pass / bare loop over the same sprites:\n");
    for (const auto& w : interleaved)
        for (const char* n : w.sizes)
            if (n)
                reporter.print_interleaved(std::string(w.what) + ", " + n,
                                           std::string("BM_RenderPassThenBareLoop/") + n + "/" +
                                               std::to_string(w.workload) + "/manual_time");
    std::printf("\n");
    reporter.print_ratio("load_fpg / plain read, 1 MB", "BM_LoadFpg1MB", "BM_PlainRead1MB");
    std::printf("goals (interleaved lines): warm at most 0.5 at 256 and 1024 processes; all new at most 1.05\n");
    benchmark::Shutdown();
    return 0;
}
