// Bot-played games for the programs that record replays: the game's own
// content in a copy of its folder, space on the title, the maze bot in play.
#pragma once

#include <unistd.h>

#include <cstdio>
#include <cstring>
#include <filesystem>
#include <string>

#include "bench/support.h"
#include "runtime/vexo_testing.h"
#include "tests/maze_bot.h"

inline bool on_title() {
    for (int s = process_table.z_head; s != -1; s = process_table.z_next[s])
        if (std::strcmp(process_table.slots[s]->type_name, "titulo") == 0) return true;
    return false;
}

inline zumi* the_player() {
    for (int s = process_table.z_head; s != -1; s = process_table.z_next[s])
        if (std::strcmp(process_table.slots[s]->type_name, "zumi") == 0 &&
            process_table.slots[s]->status != STATUS_DEAD)
            return static_cast<zumi*>(process_table.slots[s]);
    return nullptr;
}

// No process, no game state and no key held from the game before.
inline void fresh_game() {
    reset_runtime_for_tests();
    reset_game_state();
    for (int i = 0; i < KEY_MAX; ++i) key[i] = 0;
}

// Moves into a copy of the game's folder (removed when the program ends) and
// starts the runtime there without a display, so the build's own record file
// stays as it is. False, said on stderr, when the runtime does not start.
inline bool start_in_game_copy(const char* tag) {
    namespace fs = std::filesystem;
    const std::string& copy = own_temp_folder(tag);
    fs::copy(KELBIX_GAME_DIR, copy, fs::copy_options::recursive | fs::copy_options::overwrite_existing);
    // A record file left by a player would change what the games read.
    fs::remove(copy + "/dat/kelbix.dat");
    if (chdir(copy.c_str()) == 0 && start_runtime_headless()) return true;
    std::fprintf(stderr, "cannot start the game without a display in %s\n", copy.c_str());
    return false;
}

// The program started, then game after game a stretch of frames at a time:
// space once the title has shown for 30 frames, the bot steering the player.
// From frame `turn` on (when not negative) the player is steered to the
// maze's top left corner instead: the same start, then other play.
struct BOT_GAMES {
    MAZE_BOT bot;
    int title_frames = 0;
    int turn = -1, played = 0;
    BOT_GAMES() {
        new vexo_program();
        begin_frames();
    }
    // Up to `frames` frames; those run before the program ended, if it did.
    int play(int frames) {
        int f = 0;
        for (; f < frames; ++f) {
            title_frames = on_title() ? title_frames + 1 : 0;
            if (title_frames == 30) queue_key((KEY_SPACE << 8) | ' ');
            if (zumi* p = the_player()) {
                if (turn >= 0 && played >= turn)
                    bot.steer_to(p, 94, 0);
                else
                    bot.steer(p);
            }
            ++played;
            if (run_frame(false) != FRAME_CONTINUE) break;
        }
        return f;
    }
};

// Starts the program and plays game after game for up to `frames` frames,
// turning to other play at frame `turn` when it is not negative.
inline int play_bot_games(int frames, int turn = -1) {
    BOT_GAMES games;
    games.turn = turn;
    return games.play(frames);
}
