// Writes bot-played replays for load tests of the score board: game after
// game headless on the game's own content (a copy of its folder), each replay
// with its own seed and length, under the program name the real game records
// so a board verifies them as it would a player's.
//
// Usage: bot_replays DIR COUNT [MIN_SECONDS MAX_SECONDS [FIRST_SEED [TURN_SECONDS]]]
// Lengths are spread evenly on a log scale between the bounds (defaults 30 s
// and 10 min), shuffled by the seed, so short and long games mix. With
// TURN_SECONDS the bot plays as always until then and other play follows: a
// recording that starts exactly as the one of the same seed without it, as a
// copied run spliced onto new play would.
#include <algorithm>
#include <cmath>
#include <cstdio>
#include <cstdlib>
#include <filesystem>
#include <string>

#include "bench/bot_play.h"

namespace {

namespace fs = std::filesystem;

// Space on the title starts a game, the bot plays it; the recording is cut at
// `frames` and written whole.
bool record_game(const std::string& path, uint32_t seed, int frames, int turn) {
    fresh_game();
    if (!start_replay_recording(path.c_str(), seed, "kelbix " KELBIX_VERSION)) return false;
    play_bot_games(frames, turn);
    bool ok = write_replay_recording(true);
    fresh_game();
    return ok;
}

}  // namespace

int main(int argc, char** argv) {
    if (argc < 3) {
        std::fprintf(stderr, "usage: %s DIR COUNT [MIN_SECONDS MAX_SECONDS [FIRST_SEED [TURN_SECONDS]]]\n",
                     argv[0]);
        return 2;
    }
    fs::path out = fs::absolute(argv[1]);
    int count = std::atoi(argv[2]);
    double lo = argc > 3 ? std::atof(argv[3]) : 30.0, hi = argc > 4 ? std::atof(argv[4]) : 600.0;
    uint32_t first_seed = argc > 5 ? uint32_t(std::strtoul(argv[5], nullptr, 10)) : 1000;
    int turn = argc > 6 ? int(std::atof(argv[6]) * 25.0) : -1;
    if (count <= 0 || lo <= 0 || hi < lo) {
        std::fprintf(stderr, "%s: COUNT must be positive and 0 < MIN_SECONDS <= MAX_SECONDS\n", argv[0]);
        return 2;
    }
    fs::create_directories(out);

    if (!start_in_game_copy("bot-replays")) return 1;
    int failed = 0;
    for (int i = 0; i < count; ++i) {
        // Evenly on a log scale, visited in a stride order so lengths mix.
        int slot = count % 7919 ? int((int64_t(i) * 7919) % count) : i;
        double seconds = count == 1 ? lo : lo * std::pow(hi / lo, double(slot) / double(count - 1));
        int frames = std::max(1, int(seconds * 25.0));
        char name[64];
        std::snprintf(name, sizeof name, "bot-%04d.kbr", i);
        if (!record_game((out / name).string(), first_seed + uint32_t(i), frames, turn)) {
            std::fprintf(stderr, "%s: could not be written\n", name);
            ++failed;
            continue;
        }
        std::printf("%s %d frames\n", name, frames);
        std::fflush(stdout);
    }
    return failed ? 1 : 0;
}
