// Records a long game for measuring what a long replay costs downstream (the
// score board's time from submission to verdict): the maze bot plays game
// after game headless for the minutes asked, then escape ends the game and,
// on the title, the program, so the replay ends as a player's would.
//
//   kelbix_long_replay OUT.kbr [MINUTES]    (default 10 minutes, 15000 frames)
//
// It plays in a copy of the game's folder, so the build's record file stays.
#include <cstdio>
#include <cstdlib>
#include <filesystem>
#include <string>

#include "bench/bot_play.h"

namespace fs = std::filesystem;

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

    if (!start_in_game_copy("long-replay")) return 1;
    fresh_game();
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
    if (!write_replay_recording(true)) return 1;
    std::printf("%s: %d frames played (%.1f minutes)\n", out.c_str(), frame, frame / 25.0 / 60.0);
    return 0;
}
