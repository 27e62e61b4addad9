// Replays: how fast a replay is verified without a display (with and without
// its fingerprints), what the picture hash adds to a frame, how large a
// replay grows per minute of play, and what its checkpoints write each
// second at minute 1, 10 and 60 of an hour's bot game.
//
// A bot plays five minutes of the game headless with the recorder armed (the
// game's own content, a copy of its folder); the replay it leaves is then
// verified as `kelbix --replay FILE --verify` does it, and the same frames are
// run once more without any replay as the reference.
#include <benchmark/benchmark.h>

#include <cstdio>
#include <filesystem>
#include <string>
#include <vector>

#include "bench/bot_play.h"
#include "bench/support.h"

namespace {

namespace fs = std::filesystem;

constexpr int PLAY_FRAMES = 5 * 60 * 25;

std::string replay_path;

CPROCESS* make_main() { return new vexo_program(); }

// Game after game for PLAY_FRAMES frames: space on the title, the bot in play.
// `record` arms the recorder; the frames run.
int play(bool record) {
    fresh_game();
    if (record) {
        if (!start_replay_recording(replay_path.c_str(), 4242, "kelbix bench")) return 0;
    } else {
        seed_random(4242);
    }
    int frames = play_bot_games(PLAY_FRAMES);
    if (record) write_replay_recording(true);
    fresh_game();
    return frames;
}

bool prepare() {
    static bool ready = false;
    if (ready) return true;
    if (!fs::exists(fs::path(KELBIX_GAME_DIR) / "fpg/kelbix.fpg")) return false;
    if (!start_in_game_copy("replay-bench")) return false;
    replay_path = (fs::current_path() / "bench.kbr").string();
    if (play(true) != PLAY_FRAMES) return false;
    ready = true;
    return true;
}

// The bot's run itself, without (0) and with (1) the recorder armed.
void BM_Play(benchmark::State& state) {
    if (!prepare()) return state.SkipWithError("build the game's content first");
    int64_t frames = 0;
    for (auto _ : state) frames += play(state.range(0) != 0);
    state.counters["frames/s"] = benchmark::Counter(double(frames), benchmark::Counter::kIsRate);
}
BENCHMARK(BM_Play)->Arg(0)->Arg(1)->Unit(benchmark::kMillisecond)->Iterations(3);

// Verifies `path` once; the frames it ran, or -1 with the message.
int64_t verify_once(const std::string& path, bool by_rows, std::string& message, bool fingerprints = true) {
    fresh_game();
    runtime_testing.replay_without_fingerprints = !fingerprints;
    runtime_testing.picture_hash_by_rows = by_rows;
    trans_tables_kept = !by_rows;
    damage_tracking = !by_rows;
    REPLAY_OUTCOME outcome;
    int code = verify_replay_file(path.c_str(), nullptr, make_main, message, &outcome);
    fresh_game();
    return code == 0 ? int64_t(outcome.frames) : -1;
}

// Arg 0: as verify ran before (the whole back buffer restored from the
// background and hashed row by row every frame, every translucency table
// made afresh); arg 1: as it runs now; arg 2: as now, without fingerprints
// (their cost is arg 1 against arg 2).
// The bot's five minutes, then the golden replays together.
void BM_Verify(benchmark::State& state) {
    if (!prepare()) return state.SkipWithError("build the game's content first");
    int64_t frames = 0;
    for (auto _ : state) {
        std::string message;
        int64_t n = verify_once(replay_path, state.range(0) == 0, message, state.range(0) != 2);
        if (n < 0) return state.SkipWithError(message.c_str());
        frames += n;
    }
    state.counters["frames/s"] = benchmark::Counter(double(frames), benchmark::Counter::kIsRate);
}
BENCHMARK(BM_Verify)->ArgName("whole")->Arg(0)->Arg(1)->Arg(2)->Unit(benchmark::kMillisecond)->Iterations(3);

// Fingerprints on (1) and off (0), runs taken in turn so the machine's load
// falls on both alike.
void BM_VerifyFingerprints(benchmark::State& state) {
    if (!prepare()) return state.SkipWithError("build the game's content first");
    int64_t frames = 0;
    for (auto _ : state) {
        std::string message;
        int64_t n = verify_once(replay_path, false, message, state.range(0) != 0);
        if (n < 0) return state.SkipWithError(message.c_str());
        frames += n;
    }
    state.counters["frames/s"] = benchmark::Counter(double(frames), benchmark::Counter::kIsRate);
}
BENCHMARK(BM_VerifyFingerprints)
    ->ArgName("fingerprints")
    ->Arg(0)
    ->Arg(1)
    ->Arg(0)
    ->Arg(1)
    ->Arg(0)
    ->Arg(1)
    ->Unit(benchmark::kMillisecond)
    ->Iterations(3);

// What the checkpoints write per second of play, over the minute that ends
// at minute 1, 10 and 60 of an hour of bot games; beside it, what a whole
// rewrite of the file each second (the earlier writer) would have written.
struct MINUTE_COST {
    int minute;
    double bytes, seconds, whole_file;
};
std::vector<MINUTE_COST> checkpoint_costs;

void BM_CheckpointCost(benchmark::State& state) {
    if (!prepare()) return state.SkipWithError("build the game's content first");
    for (auto _ : state) {
        checkpoint_costs.clear();
        std::string path = (fs::current_path() / "hour.kbr").string();
        fresh_game();
        if (!start_replay_recording(path.c_str(), 4242, "kelbix bench")) return state.SkipWithError("cannot record");
        BOT_GAMES games;
        int played = 0;
        for (int minute : {1, 10, 60}) {
            played += games.play((minute - 1) * 60 * 25 - played);
            uint64_t bytes_before = replay_bytes_written();
            double seconds_before = replay_seconds_writing();
            played += games.play(60 * 25);
            double whole = double(fs::file_size(path));
            checkpoint_costs.push_back({minute, double(replay_bytes_written() - bytes_before) / 60.0,
                                        (replay_seconds_writing() - seconds_before) / 60.0, whole});
        }
        write_replay_recording(true);
        fresh_game();
        fs::remove(path);
    }
    for (const MINUTE_COST& c : checkpoint_costs) {
        std::string m = "m" + std::to_string(c.minute);
        state.counters[m + " B/s"] = c.bytes;
        state.counters[m + " ms/s"] = c.seconds * 1000.0;
    }
}
BENCHMARK(BM_CheckpointCost)->Unit(benchmark::kSecond)->Iterations(1);

void BM_VerifyGolden(benchmark::State& state) {
    if (!prepare()) return state.SkipWithError("build the game's content first");
    std::vector<std::string> golden;
    for (const auto& e : fs::directory_iterator(fs::path(KELBIX_SOURCE_DIR) / "tests/replays"))
        if (e.path().extension() == ".kbr") golden.push_back(e.path().string());
    if (golden.empty()) return state.SkipWithError("no golden replays");
    int64_t frames = 0;
    for (auto _ : state) {
        for (const std::string& g : golden) {
            std::string message;
            int64_t n = verify_once(g, state.range(0) == 0, message);
            if (n < 0) {
                state.SkipWithError(message.c_str());
                break;
            }
            frames += n;
        }
    }
    state.counters["frames/s"] = benchmark::Counter(double(frames), benchmark::Counter::kIsRate);
}
BENCHMARK(BM_VerifyGolden)->ArgName("whole")->Arg(0)->Arg(1)->Unit(benchmark::kMillisecond)->Iterations(5);

void BM_PictureHash(benchmark::State& state) {
    if (!prepare()) return state.SkipWithError("build the game's content first");
    if (!set_mode(8)) return state.SkipWithError("no mode");
    runtime_testing.picture_hash_by_rows = state.range(0) == 0;
    for (auto _ : state) benchmark::DoNotOptimize(hash_back_buffer());
    fresh_game();
}
BENCHMARK(BM_PictureHash)->ArgName("whole")->Arg(0)->Arg(1)->Unit(benchmark::kMicrosecond);

void summary() {
    if (replay_path.empty()) return;
    std::error_code e;
    auto bytes = fs::file_size(replay_path, e);
    if (e) return;
    double minutes = PLAY_FRAMES / 25.0 / 60.0;
    std::printf("\nreplay of %d frames (%.1f minutes of play): %ju bytes, %.1f kB per minute of play\n", PLAY_FRAMES,
                minutes, uintmax_t(bytes), double(bytes) / 1024.0 / minutes);
    for (const MINUTE_COST& c : checkpoint_costs)
        std::printf("checkpoints at minute %2d: %.0f bytes and %.2f ms writing per second of play "
                    "(a whole rewrite each second: %.0f bytes)\n",
                    c.minute, c.bytes, c.seconds * 1000.0, c.whole_file);
    if (checkpoint_costs.size() == 3)
        std::printf("minute 60 against minute 1: %.2fx the bytes, %.2fx the time\n",
                    checkpoint_costs[2].bytes / checkpoint_costs[0].bytes,
                    checkpoint_costs[2].seconds / checkpoint_costs[0].seconds);
    std::printf("load average %s\n", load_average().c_str());
}

}  // namespace

int main(int argc, char** argv) {
    benchmark::Initialize(&argc, argv);
    benchmark::RunSpecifiedBenchmarks();
    summary();
    benchmark::Shutdown();
    return 0;
}
