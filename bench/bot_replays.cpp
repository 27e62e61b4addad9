// Writes bot-played replays for load tests of the score board: game after
// game headless on the game's own content (a copy of its folder), each replay
// with its own seed and length, under the program name the real game records
// so a board verifies them as it would a player's.
//
// Usage: bot_replays DIR COUNT [MIN_SECONDS MAX_SECONDS [FIRST_SEED]]
// Lengths are spread evenly on a log scale between the bounds (defaults 30 s
// and 10 min), shuffled by the seed, so short and long games mix.
#include <unistd.h>

#include <algorithm>
#include <cmath>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <filesystem>
#include <string>

#include "runtime/vexo_testing.h"
#include "tests/maze_bot.h"

namespace {

namespace fs = std::filesystem;

bool on_title() {
    for (int s = process_table.z_head; s != -1; s = process_table.z_next[s])
        if (std::strcmp(process_table.slots[s]->type_name, "titulo") == 0) return true;
    return false;
}

zumi* the_player() {
    for (int s = process_table.z_head; s != -1; s = process_table.z_next[s])
        if (std::strcmp(process_table.slots[s]->type_name, "zumi") == 0 &&
            process_table.slots[s]->status != STATUS_DEAD)
            return static_cast<zumi*>(process_table.slots[s]);
    return nullptr;
}

void fresh_game() {
    reset_runtime_for_tests();
    reset_game_state();
    for (int i = 0; i < KEY_MAX; ++i) key[i] = 0;
}

// Space on the title starts a game, the bot plays it; the recording is cut at
// `frames` and written whole.
bool record_game(const std::string& path, uint32_t seed, int frames) {
    fresh_game();
    if (!start_replay_recording(path.c_str(), seed, "kelbix " KELBIX_VERSION)) return false;
    new vexo_program();
    begin_frames();
    MAZE_BOT bot;
    int title_frames = 0;
    for (int f = 0; f < frames; ++f) {
        title_frames = on_title() ? title_frames + 1 : 0;
        if (title_frames == 30) queue_key((KEY_SPACE << 8) | ' ');
        if (zumi* p = the_player()) bot.steer(p);
        if (run_frame(false) != FRAME_CONTINUE) break;
    }
    bool ok = write_replay_recording(true);
    fresh_game();
    return ok;
}

}  // namespace

int main(int argc, char** argv) {
    if (argc < 3) {
        std::fprintf(stderr, "usage: %s DIR COUNT [MIN_SECONDS MAX_SECONDS [FIRST_SEED]]\n", argv[0]);
        return 2;
    }
    fs::path out = fs::absolute(argv[1]);
    int count = std::atoi(argv[2]);
    double lo = argc > 3 ? std::atof(argv[3]) : 30.0, hi = argc > 4 ? std::atof(argv[4]) : 600.0;
    uint32_t first_seed = argc > 5 ? uint32_t(std::strtoul(argv[5], nullptr, 10)) : 1000;
    if (count <= 0 || lo <= 0 || hi < lo) {
        std::fprintf(stderr, "%s: COUNT must be positive and 0 < MIN_SECONDS <= MAX_SECONDS\n", argv[0]);
        return 2;
    }
    fs::create_directories(out);

    std::string pattern = (fs::temp_directory_path() / "kelbix-bot-replays-XXXXXX").string();
    if (!mkdtemp(pattern.data())) return 1;
    fs::copy(KELBIX_GAME_DIR, pattern, fs::copy_options::recursive | fs::copy_options::overwrite_existing);
    // A record file left by a player would change what the games read.
    fs::remove(pattern + "/dat/kelbix.dat");
    if (chdir(pattern.c_str()) != 0 || !start_runtime_headless()) {
        std::fprintf(stderr, "%s: cannot start the game headless in %s\n", argv[0], pattern.c_str());
        return 1;
    }
    int failed = 0;
    for (int i = 0; i < count; ++i) {
        // Evenly on a log scale, visited in a stride order so lengths mix.
        int slot = count % 7919 ? int((int64_t(i) * 7919) % count) : i;
        double seconds = count == 1 ? lo : lo * std::pow(hi / lo, double(slot) / double(count - 1));
        int frames = std::max(1, int(seconds * 25.0));
        char name[64];
        std::snprintf(name, sizeof name, "bot-%04d.kbr", i);
        if (!record_game((out / name).string(), first_seed + uint32_t(i), frames)) {
            std::fprintf(stderr, "%s: could not be written\n", name);
            ++failed;
            continue;
        }
        std::printf("%s %d frames\n", name, frames);
        std::fflush(stdout);
    }
    std::error_code e;
    fs::remove_all(pattern, e);
    return failed ? 1 : 0;
}
