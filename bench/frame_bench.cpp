// One whole frame of the game, stepped without waiting or presenting, against
// its floor: the one copy of the background into a 640 x 480 bitmap plus the
// bare library calls that draw the very sprites and glyphs the frame drew.
//
// The game runs for real (title screen, then play with a bot at the arrow
// keys). After every measured frame the floor's calls are read off the live
// state the frame has just drawn (the z snapshot, the text objects) and run
// into a bitmap of their own, so frame and floor always show the same
// picture; the first frames of each scene check that pixel for pixel.
// Times are the thread's processor time, so the shared machine's other work
// counts less. The summary at the end prints both figures and their ratio.
#include <allegro.h>
#include <benchmark/benchmark.h>
#include <unistd.h>

#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <ctime>
#include <filesystem>
#include <map>
#include <random>
#include <string>
#include <utility>
#include <vector>

#include "bench/support.h"
#include "game/game_testing.h"
#include "runtime/vexo_testing.h"

namespace {

namespace fs = std::filesystem;

// ---------------------------------------------------------------------------
// The game, started once per program run in a copy of its folder (a game
// that beats the record writes the record file).

std::string game_copy;

void remove_game_copy() {
    std::error_code ignored;
    if (!game_copy.empty()) fs::remove_all(game_copy, ignored);
}

bool start_game_program() {
    static bool started = false;
    if (started) return true;
    if (!fs::exists(fs::path(KELBIX_GAME_DIR) / "fpg/kelbix.fpg")) return false;
    std::string pattern = (fs::temp_directory_path() / "kelbix-frame-bench-XXXXXX").string();
    if (!mkdtemp(pattern.data())) return false;
    game_copy = pattern;
    std::atexit(remove_game_copy);
    fs::copy(KELBIX_GAME_DIR, game_copy, fs::copy_options::recursive | fs::copy_options::overwrite_existing);
    fs::create_directories(game_copy + "/dat");
    fs::remove(game_copy + "/dat/kelbix.dat");
    if (chdir(game_copy.c_str()) != 0 || !start_runtime_headless()) return false;
    reset_runtime_for_tests();
    set_mode(8);
    reset_game_state();
    seed_random(12345);
    begin_frames();
    new vexo_program();
    // The title's processes enter the table and start within a few frames.
    for (int i = 0; i < 10; ++i)
        if (run_frame(false) != FRAME_CONTINUE) return false;
    started = true;
    return true;
}

bool on_title() {
    for (int s = process_table.z_head; s != -1; s = process_table.z_next[s])
        if (std::strcmp(process_table.slots[s]->type_name, "titulo") == 0) return true;
    return false;
}

// Holds one arrow key at a time, a new random one every 12 frames, so the
// player wanders the maze eating dots; between lives it keeps pressing space,
// which starts a new game once the title is back.
struct BOT {
    std::minstd_rand random{7};
    int frame = 0;

    void step() {
        ++frame;
        if (frame % 12 == 0) {
            static const int ARROWS[4] = {KEY_LEFT, KEY_RIGHT, KEY_UP, KEY_DOWN};
            for (int k : ARROWS) key[k] = 0;
            key[ARROWS[random() % 4]] = 1;
        }
        if (!game_state.player && frame % 25 == 0) queue_key((KEY_SPACE << 8) | ' ');
    }
};
BOT bot;

// ---------------------------------------------------------------------------
// The floor: the library calls the frame's picture needs, nothing else.

struct FLOOR_OP {
    enum KIND : uint8_t { CLIP, SPRITE, TRANSLUCENT, GLYPH } kind;
    uint8_t mirror;      // 0 none, 1 horizontal, 2 vertical, 3 both
    int left, top;       // where the sprite or glyph goes; CLIP: first corner
    int right, bottom;   // CLIP: second corner; TRANSLUCENT: where the blend goes
    fixed angle0, angle180, scale;
    BITMAP* bitmap;
    BITMAP* scratch;     // TRANSLUCENT: a bitmap of exactly the blended size
};

struct FLOOR {
    std::vector<FLOOR_OP> ops;
    BITMAP* target = nullptr;
    std::map<std::pair<int, int>, BITMAP*> scratches;
    int clip[4] = {-1, -1, -1, -1};
    int sprites = 0, glyphs = 0;

    void begin() {
        ops.clear();
        clip[0] = clip[1] = clip[2] = clip[3] = -1;
        sprites = glyphs = 0;
        if (!target) target = create_bitmap(screen_buffers.back_buffer->w, screen_buffers.back_buffer->h);
    }

    // A clip call only where the clip changes, as hand-written code would.
    void clip_to(int n) {
        CREGION r = n >= 0 && n < REGION_COUNT ? regions[n] : CREGION{0, 0, target->w, target->h};
        if (r.x1 == clip[0] && r.y1 == clip[1] && r.x2 == clip[2] && r.y2 == clip[3]) return;
        clip[0] = r.x1, clip[1] = r.y1, clip[2] = r.x2, clip[3] = r.y2;
        ops.push_back(FLOOR_OP{FLOOR_OP::CLIP, 0, r.x1, r.y1, r.x2, r.y2, 0, 0, 0, nullptr, nullptr});
    }

    BITMAP* scratch(int w, int h) {
        BITMAP*& b = scratches[{w, h}];
        if (!b) b = create_bitmap(w, h);
        return b;
    }

    void add_texts();
    void add_process(const CPROCESS* p);
    void record();
    void run() const;
};

void FLOOR::add_texts() {
    for (int i = 0; i < text_count; ++i) {
        const CTEXT& t = texts[i];
        if (!t.in_use || !t.data || t.font < 1 || t.font > MAX_FONTS || !resources.fonts[t.font - 1].loaded) continue;
        const CFONT& f = resources.fonts[t.font - 1];
        char buf[64];
        const char* s = buf;
        if (t.kind == 0)
            std::snprintf(buf, sizeof buf, "%d", *static_cast<const int32_t*>(t.data));
        else if (t.kind == 2)
            std::snprintf(buf, sizeof buf, "%.2f", double(*static_cast<const float*>(t.data)));
        else
            s = static_cast<const char*>(t.data);
        int w = 0, h = 0;
        measure_text_spaced(t.font, s, t.spacing, w, h);
        int x = t.x, y = t.y;
        if (t.align == 1 || t.align == 4 || t.align == 7) x -= w >> 1;
        if (t.align == 2 || t.align == 5 || t.align == 8) x -= w;
        if (t.align >= 3 && t.align <= 5) y -= h >> 1;
        if (t.align >= 6 && t.align <= 8) y -= h;
        clip_to(t.region);
        for (const unsigned char* c = reinterpret_cast<const unsigned char*>(s); *c; ++c) {
            if (BITMAP* g = f.glyphs[*c]) {
                ops.push_back(FLOOR_OP{FLOOR_OP::GLYPH, 0, x, y + f.y_offsets[*c], 0, 0, 0, 0, 0, g, nullptr});
                x += g->w;
                ++glyphs;
            }
            if (*c == ' ') x += f.widths[32];
            x += t.spacing;
        }
    }
}

void FLOOR::add_process(const CPROCESS* p) {
    BITMAP* b = graphic_bitmap(p->file, p->graph);
    if (!b || p->angle_graphs || p->coord_space != 0 || p->flags < 0 || p->flags > 7) return;
    int sw = b->w * p->size / 100, sh = b->h * p->size / 100;
    int d = p->angle / 1000;
    fixed a0 = itofix(-((d * 32) / 45)), a180 = itofix(-(((d + 180) * 32) / 45));
    fixed scale = ftofix(p->size / 100.0);
    uint8_t mirror = uint8_t(p->flags & 3);
    clip_to(p->region);
    ++sprites;
    if (p->flags < 4) {
        ops.push_back(FLOOR_OP{FLOOR_OP::SPRITE, mirror, p->x - (sw >> 1) + p->draw_offset_x,
                               p->y - (sh >> 1) + p->draw_offset_y, 0, 0, a0, a180, scale, b, nullptr});
        return;
    }
    // The library has no turned translucent sprite: turn it into a cleared
    // bitmap of the blended size, then blend that.
    int w = p->box_right - p->box_left + 1, h = p->box_bottom - p->box_top + 1;
    ops.push_back(FLOOR_OP{FLOOR_OP::TRANSLUCENT, mirror, (w >> 1) - (sw >> 1), (h >> 1) - (sh >> 1),
                           p->x - (w >> 1) + p->draw_offset_x, p->y - (h >> 1) + p->draw_offset_y, a0, a180,
                           scale, b, scratch(w, h)});
}

// Reads the calls off the state the last frame drew: processes farthest
// first with the text layer at its depth, as the frame placed them.
void FLOOR::record() {
    begin();
    bool text_pending = text_pass_hook != nullptr;
    const CPROCESS_TABLE& t = process_table;
    for (int16_t s = t.snapshot_head; s != -1; s = t.snapshot_next[s]) {
        const CPROCESS* p = t.slots[s];
        if (!p || p->coord_space == 2 || p->coord_space == 3) continue;
        if (text_pending && text_z >= p->z) {
            add_texts();
            text_pending = false;
        }
        if (!(run_flags(p) & STARTED) || p->frame_percent < 100 || p->status == STATUS_SLEEPING) continue;
        add_process(p);
    }
    if (text_pending) add_texts();
}

void draw_turned(BITMAP* target, const FLOOR_OP& o, int left, int top) {
    switch (o.mirror) {
        case 1: rotate_scaled_sprite_v_flip(target, o.bitmap, left, top, o.angle180, o.scale); break;
        case 2: rotate_scaled_sprite_v_flip(target, o.bitmap, left, top, o.angle0, o.scale); break;
        case 3: rotate_scaled_sprite(target, o.bitmap, left, top, o.angle180, o.scale); break;
        default: rotate_scaled_sprite(target, o.bitmap, left, top, o.angle0, o.scale); break;
    }
}

void FLOOR::run() const {
    blit(screen_buffers.background_buffer, target, 0, 0, 0, 0, target->w, target->h);
    for (const FLOOR_OP& o : ops) {
        switch (o.kind) {
        case FLOOR_OP::CLIP:
            set_clip_rect(target, o.left, o.top, o.right, o.bottom);
            break;
        case FLOOR_OP::SPRITE:
            draw_turned(target, o, o.left, o.top);
            break;
        case FLOOR_OP::TRANSLUCENT:
            clear_to_color(o.scratch, video_state.mask_colour);
            draw_turned(o.scratch, o, o.left, o.top);
            draw_trans_sprite(target, o.scratch, o.right, o.bottom);
            break;
        case FLOOR_OP::GLYPH:
            draw_sprite(target, o.bitmap, o.left, o.top);
            break;
        }
    }
}

FLOOR floor_calls;

bool same_picture(BITMAP* a, BITMAP* b) {
    for (int y = 0; y < a->h; ++y)
        if (std::memcmp(a->line[y], b->line[y], size_t(a->w)) != 0) return false;
    return true;
}

// ---------------------------------------------------------------------------
// The two scenes

enum SCENE { TITLE, PLAY };

// Runs unmeasured frames until the next frame is one of the scene: the
// title screen with its logo, or a game with a player on the board.
bool reach(SCENE scene) {
    for (int i = 0; i < 5000; ++i) {
        if (scene == TITLE ? on_title() : game_state.player != nullptr) return true;
        if (scene == PLAY) bot.step();
        if (run_frame(false) != FRAME_CONTINUE) return false;
    }
    return false;
}

void measure(benchmark::State& state, SCENE scene) {
    if (!start_game_program()) {
        state.SkipWithError("no game content: build the target kelbix_content_files");
        return;
    }
    if (scene == TITLE && !on_title()) {
        state.SkipWithError("the title screen is gone (run the title first)");
        return;
    }
    double frame_total = 0, floor_total = 0;
    int64_t frames = 0, sprites = 0, glyphs = 0, compared = 0, matched = 0;
    for (auto _ : state) {
        if (!reach(scene)) {
            state.SkipWithError("the game left the scene");
            break;
        }
        if (scene == PLAY) bot.step();
        double t0 = thread_seconds();
        FRAME_RESULT r = run_frame(false);
        double t1 = thread_seconds();
        if (r != FRAME_CONTINUE) {
            state.SkipWithError("the loop ended");
            break;
        }
        floor_calls.record();
        double t2 = thread_seconds();
        floor_calls.run();
        double t3 = thread_seconds();
        if (compared < 100) {
            ++compared;
            matched += same_picture(screen_buffers.back_buffer, floor_calls.target);
        }
        state.SetIterationTime(t1 - t0);
        frame_total += t1 - t0;
        floor_total += t3 - t2;
        sprites += floor_calls.sprites;
        glyphs += floor_calls.glyphs;
        ++frames;
    }
    if (frames == 0) return;
    state.counters["frame_us"] = 1e6 * frame_total / double(frames);
    state.counters["floor_us"] = 1e6 * floor_total / double(frames);
    state.counters["ratio"] = frame_total / floor_total;
    state.counters["sprites"] = double(sprites) / double(frames);
    state.counters["glyphs"] = double(glyphs) / double(frames);
    state.counters["same_picture"] = compared ? double(matched) / double(compared) : 0;
}

void BM_TitleFrame(benchmark::State& state) { measure(state, TITLE); }
void BM_PlayFrame(benchmark::State& state) { measure(state, PLAY); }
// Title first: play never goes back to it for long.
BENCHMARK(BM_TitleFrame)->UseManualTime()->Unit(benchmark::kMicrosecond)->MinTime(1.0);
BENCHMARK(BM_PlayFrame)->UseManualTime()->Unit(benchmark::kMicrosecond)->MinTime(2.0);

// Keeps each run's counters; with repetitions, the medians.
class SUMMARY_REPORTER : public benchmark::ConsoleReporter {
public:
    std::map<std::string, benchmark::UserCounters> last, medians;
    void ReportRuns(const std::vector<Run>& runs) override {
        for (const Run& r : runs) {
            if (r.run_type == Run::RT_Iteration) last[r.run_name.function_name] = r.counters;
            if (r.run_type == Run::RT_Aggregate && r.aggregate_name == "median")
                medians[r.run_name.function_name] = r.counters;
        }
        ConsoleReporter::ReportRuns(runs);
    }
    void print(const char* what, const std::string& name) const {
        auto m = medians.find(name);
        const benchmark::UserCounters* c = m != medians.end() ? &m->second : nullptr;
        if (!c) {
            auto l = last.find(name);
            if (l == last.end()) return;
            c = &l->second;
        }
        auto v = [c](const char* k) {
            auto i = c->find(k);
            return i == c->end() ? 0.0 : double(i->second);
        };
        std::printf("%-6s frame %8.1f us   floor %8.1f us   ratio %.3f   (%.1f sprites, %.1f glyphs; "
                    "same picture in %.0f%% of checked frames)\n",
                    what, v("frame_us"), v("floor_us"), v("ratio"), v("sprites"), v("glyphs"),
                    100 * v("same_picture"));
    }
};

}  // namespace

int main(int argc, char** argv) {
    benchmark::Initialize(&argc, argv);
    if (benchmark::ReportUnrecognizedArguments(argc, argv)) return 1;
    std::string load_before = load_average();
    SUMMARY_REPORTER reporter;
    benchmark::RunSpecifiedBenchmarks(&reporter);
    std::printf("\nprocessor time of the benchmark thread per frame (load average %s before, %s after):\n",
                load_before.c_str(), load_average().c_str());
    reporter.print("title", "BM_TitleFrame");
    reporter.print("play", "BM_PlayFrame");
    std::printf("goal: a frame of play at most 1.5 x its floor\n");
    benchmark::Shutdown();
    return 0;
}
