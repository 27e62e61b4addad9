// Records a long game for measuring what a long replay costs downstream (the
// score board's time from submission to verdict): the maze bot plays game
// after game headless for the minutes asked, then escape ends the game and,
// on the title, the program, so the replay ends as a player's would.
//
//   kelbix_long_replay OUT.kbr [MINUTES]    (default 10 minutes, 15000 frames)
//
// It plays in a copy of the game's folder, so the build's record file stays.
#include <unistd.h>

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

}  // namespace

int main(int argc, char** argv) {
    if (argc < 2 || argc > 3) {
        std::fprintf(stderr, "usage: %s OUT.kbr [MINUTES]\n", argv[0]);
        return 2;
    }
    double minutes = argc == 3 ? std::atof(argv[2]) : 10.0;
    if (!(minutes > 0 && minutes <= 120)) {
        std::fprintf(stderr, "%s: minutes from 0 to 120\n", argv[0]);
        return 2;
    }
    const int play_frames = int(minutes * 60 * 25);
    std::string out = fs::absolute(argv[1]).string();

    std::string copy = (fs::temp_directory_path() / "kelbix-long-replay-XXXXXX").string();
    if (!mkdtemp(copy.data())) return 1;
    fs::copy(KELBIX_GAME_DIR, copy, fs::copy_options::recursive | fs::copy_options::overwrite_existing);
    fs::remove(copy + "/dat/kelbix.dat");
    if (chdir(copy.c_str()) != 0 || !start_runtime_headless()) {
        std::fprintf(stderr, "%s: cannot start without a display in %s\n", argv[0], copy.c_str());
        return 1;
    }
    reset_runtime_for_tests();
    reset_game_state();
    if (!start_replay_recording(out.c_str(), 4242, "kelbix " KELBIX_VERSION)) return 1;
    new vexo_program();
    begin_frames();
    MAZE_BOT bot;
    int frame = 0, title_frames = 0;
    for (;; ++frame) {
        title_frames = on_title() ? title_frames + 1 : 0;
        if (frame < play_frames) {
            if (title_frames == 30) queue_key((KEY_SPACE << 8) | ' ');
        } else if (frame > play_frames + 60 * 25) {
            std::fprintf(stderr, "%s: the program did not end a minute after escape\n", argv[0]);
            return 1;
        } else {
            // Time is up: escape, pressed anew every half second until the
            // game takes it (not while a life is lost), ends the game, and on
            // the title the program.
            key[KEY_ESC] = title_frames == 0 && (frame - play_frames) % 12 == 0;
            if (title_frames == 20) queue_key((KEY_ESC << 8) | 27);
        }
        if (zumi* p = the_player()) bot.steer(p);
        if (run_frame(false) != FRAME_CONTINUE) break;
    }
    bool written = write_replay_recording(true);
    std::error_code e;
    fs::remove_all(copy, e);
    if (!written) return 1;
    std::printf("%s: %d frames played (%.1f minutes)\n", out.c_str(), frame, frame / 25.0 / 60.0);
    return 0;
}
