// Costs of the per-frame queries and of the text layer: a pixel-exact
// collision between two overlapping 32 x 32 processes, alone and at the end
// of a full process table, a full text pass of 32 live text objects, and type
// lookups that walk a full process table.
#include <allegro.h>
#include <benchmark/benchmark.h>

#include <cerrno>
#include <cstdio>
#include <cstdlib>

#include "bench/runtime_setup.h"
#include "runtime/vexo_testing.h"

namespace {

// A process in the table at depth z, drawn last frame with graphic `graph`
// at (x, y).
CPROCESS* drawn(const char* type, int x, int y, int graph, int z = 0) {
    CPROCESS* p = new still(type);
    p->z = z;
    spawn_pass();
    p->x = x;
    p->y = y;
    p->graph = graph;
    frame_point(p);
    on_resume(p);
    return p;
}

// Two 32 x 32 processes 8 pixels apart each way, so the pixel test works on
// a 25 x 25 overlap. Solid pictures touch at the first pixel; pictures that
// are opaque only in opposite corners never touch, so every pixel is read.
void collision(benchmark::State& state, bool touching) {
    start_afresh();
    int a = create_map(32, 32, 16, 16, touching ? 5 : 0);
    int b = create_map(32, 32, 16, 16, touching ? 6 : 0);
    if (!touching) {
        for (int y = 0; y < 8; ++y)
            for (int x = 0; x < 8; ++x) {
                graphic_put_pixel(0, a, x, y, 5);
                graphic_put_pixel(0, b, 31 - x, 31 - y, 6);
            }
    }
    CPROCESS* caller = drawn("zumi", 200, 200, a);
    drawn("fantasma", 208, 208, b);
    for (auto _ : state) {
        collision_cursor(caller) = -1;
        benchmark::DoNotOptimize(find_collision(caller, "fantasma"));
    }
    collision_cursor(caller) = -1;
    if ((find_collision(caller, "fantasma") != nullptr) != touching) state.SkipWithError("unexpected result");
}

void BM_CollisionPixelExactTouching(benchmark::State& state) { collision(state, true); }
void BM_CollisionPixelExactApart(benchmark::State& state) { collision(state, false); }
BENCHMARK(BM_CollisionPixelExactTouching);
BENCHMARK(BM_CollisionPixelExactApart);

// The touching pair in a full table: 1022 processes of another type lie
// ahead of the ghost in the walk (it is the nearest, so the last).
void BM_CollisionPixelExactLastOf1024(benchmark::State& state) {
    start_afresh();
    int a = create_map(32, 32, 16, 16, 5);
    int b = create_map(32, 32, 16, 16, 6);
    for (int i = 0; i < MAX_PROCESSES - 2; ++i) drawn("idler", 16 + (i * 37) % 608, 16 + (i * 53) % 448, a);
    CPROCESS* caller = drawn("zumi", 200, 200, a);
    CPROCESS* ghost = drawn("fantasma", 208, 208, b, -1);
    for (auto _ : state) {
        collision_cursor(caller) = -1;
        benchmark::DoNotOptimize(find_collision(caller, "fantasma"));
    }
    collision_cursor(caller) = -1;
    if (find_collision(caller, "fantasma") != ghost) state.SkipWithError("the ghost was not found");
    state.counters["processes"] = process_table.live_count;
}
BENCHMARK(BM_CollisionPixelExactLastOf1024);

// The game's font when it has been built, else the built-in one.
void BM_TextPass32(benchmark::State& state) {
    start_afresh();
    int font_id = load_fnt(KELBIX_GAME_DIR "/fnt/kelbix.fnt");
    static int32_t numbers[16];
    static const char* words[] = {"PUNTOS", "RECORD", "NIVEL", "VIDAS", "PULSA UNA TECLA", "FIN DEL JUEGO"};
    for (int i = 0; i < 16; ++i) {
        numbers[i] = 1000 * i + 7;
        write_text(font_id, 20 + 30 * i, 10 + 25 * i, i % 9, words[i % 6]);
        write_int(font_id, 600 - 30 * i, 20 + 25 * i, 2, &numbers[i]);
    }
    for (auto _ : state) {
        uint8_t pending = 1;
        text_pass(pending);
        benchmark::ClobberMemory();
    }
    state.counters["texts"] = text_count;
    state.counters["loaded_font"] = font_id != 0;
}
BENCHMARK(BM_TextPass32);

// 1024 processes in the table; the one looked for lies at the far end of
// the walk, or is not there at all (the walk then ends in the spawn list).
void lookup(benchmark::State& state, const char* wanted) {
    start_afresh();
    for (int i = 0; i < MAX_PROCESSES - 1; ++i) new still("idler");
    new still("target");
    spawn_pass();
    // Processes of one frame keep their creation order: the target is last.
    CPROCESS* caller = process_table.slots[process_table.z_head];
    CPROCESS* found = find_process(caller, wanted);
    if (found && !type_matches(found, "target", 1)) state.SkipWithError("the walk found the wrong process");
    for (auto _ : state) {
        lookup_cursor(caller) = -1;
        benchmark::DoNotOptimize(find_process(caller, wanted));
    }
    state.counters["processes"] = process_table.live_count;
}

void BM_FindProcessLastOf1024(benchmark::State& state) { lookup(state, "target"); }
void BM_FindProcessNoneOf1024(benchmark::State& state) { lookup(state, "fantasma"); }
BENCHMARK(BM_FindProcessLastOf1024);
BENCHMARK(BM_FindProcessNoneOf1024);

}  // namespace

BENCHMARK_MAIN();
