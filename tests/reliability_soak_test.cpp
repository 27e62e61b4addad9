// Long play: a bot plays game after game for KELBIX_SOAK_FRAMES frames
// (100000 unless the environment says otherwise) with the ghosts loose, so it
// dies, loses games and starts new ones; every third game starts at level 10
// with the ghosts kept away until the bot has cleared it and the levels wrapped
// to 1, and every fifth ends by escape at a moment that moves from game to
// game (in a pause, a death, a ghost being eaten). The number of live processes stays bounded and the memory in use at
// the end is what it was after the first game.
//
// Under AddressSanitizer the resident size grows by design: freed blocks wait
// in its quarantine and it records a stack for every allocation. There the
// bytes the program holds on the heap are compared, and the resident sizes
// are only printed; a build without it compares the resident sizes.
#include <unistd.h>

#include <chrono>
#include <cstdio>
#include <cstdlib>

#include "reliability_support.h"

#if defined(__SANITIZE_ADDRESS__)
#define KELBIX_ASAN 1
#elif defined(__has_feature)
#if __has_feature(address_sanitizer)
#define KELBIX_ASAN 1
#endif
#endif
#ifdef KELBIX_ASAN
extern "C" size_t __sanitizer_get_current_allocated_bytes();
#endif

namespace {

using namespace reliability;

long heap_in_use_kb() {
#ifdef KELBIX_ASAN
    return long(__sanitizer_get_current_allocated_bytes() / 1024);
#else
    return 0;
#endif
}

long resident_kb() {
    long pages = 0, resident = 0;
    if (FILE* f = std::fopen("/proc/self/statm", "r")) {
        if (std::fscanf(f, "%ld %ld", &pages, &resident) != 2) resident = 0;
        std::fclose(f);
    }
    return resident * (sysconf(_SC_PAGESIZE) / 1024);
}

long soak_frames() {
    const char* s = std::getenv("KELBIX_SOAK_FRAMES");
    long n = s ? std::atol(s) : 0;
    return n > 0 ? n : 100000;
}

struct TALLY {
    long frames = 0, games = 0, deaths = 0, game_overs = 0, wraps = 0, escapes = 0, frames_without_ghosts = 0;
    long most_processes = 0, most_texts = 0;
    long resident_after_first_game = 0, heap_after_first_game = 0;
};

class Soak : public CopiedGameTest {
protected:
    Soak() : CopiedGameTest("soak") {}
};

TEST_F(Soak, GamesAfterGamesKeepProcessesAndMemoryBounded) {
    const long total = soak_frames();
    TALLY t;
    MAZE_BOT bot;
    bool wrap_game = false, was_on_title = false;
    int title_frames = 0, lives_before = 0, level_before = 1, play_frames = 0, escape_at = -1;
    auto started = std::chrono::steady_clock::now();

    new vexo_program();
    for (; t.frames < total; t.frames++) {
        bool title = on_title();
        if (title && !was_on_title && t.games > 0) {
            t.game_overs++;
            if (t.game_overs == 1) {
                t.resident_after_first_game = resident_kb();
                t.heap_after_first_game = heap_in_use_kb();
            }
        }
        was_on_title = title;
        title_frames = title ? title_frames + 1 : 0;
        if (title_frames == 30) {
            press(KEY_SPACE, ' ');
            t.games++;
            wrap_game = t.games % 3 == 0;
            if (wrap_game) game_state.level = 10;
            escape_at = t.games % 5 == 4 ? 100 + int(t.games * 397 % 1500) : -1;
        }
        play_frames = title ? 0 : play_frames + 1;

        auto* me = static_cast<zumi*>(first_live("zumi"));
        if (me) bot.steer(me);
        else release_keys();
        key[KEY_ESC] = play_frames == escape_at;
        t.escapes += key[KEY_ESC];
        // A wrap game keeps the ghosts away until the level has wrapped to 1.
        if (wrap_game && game_state.level == 10 && !title) {
            signal_type("fantasma", STATUS_DEAD);
            t.frames_without_ghosts++;
        }

        if (!title && game_state.lives < lives_before) t.deaths++;
        lives_before = game_state.lives;
        if (game_state.level == 1 && level_before == 10) t.wraps++;
        level_before = game_state.level;

        ASSERT_EQ(run_frame(false), FRAME_CONTINUE) << "frame " << t.frames;
        t.most_processes = std::max<long>(t.most_processes, process_table.live_count);
        t.most_texts = std::max<long>(t.most_texts, text_count);
    }
    const long resident_end = resident_kb();
    [[maybe_unused]] const long heap_end = heap_in_use_kb();  // read only with AddressSanitizer
    double seconds = std::chrono::duration<double>(std::chrono::steady_clock::now() - started).count();

    std::printf("soak: %ld frames in %.1f s (%.0f frames/s); %ld games, %ld deaths, %ld game overs (%ld by escape),"
                " %ld level wraps; %ld frames with the ghosts kept away\n",
                t.frames, seconds, t.frames / seconds, t.games, t.deaths, t.game_overs, t.escapes, t.wraps,
                t.frames_without_ghosts);
    std::printf("soak: at most %ld live processes and %ld text objects; resident memory %ld kB after the first"
                " game, %ld kB at the end (%+.2f%%)\n",
                t.most_processes, t.most_texts, t.resident_after_first_game, resident_end,
                100.0 * (resident_end - t.resident_after_first_game) / std::max(1L, t.resident_after_first_game));
#ifdef KELBIX_ASAN
    std::printf("soak: heap in use %ld kB after the first game, %ld kB at the end\n", t.heap_after_first_game,
                heap_end);
#endif

    EXPECT_GE(t.game_overs, 2);
    EXPECT_GE(t.deaths, 3 * (t.game_overs - t.escapes));
    if (total >= 100000) { EXPECT_GE(t.wraps, 1); }
    // The game's own processes: main program, blinkers, icons, player,
    // ghosts or eyes, fruit, the pause and the title logo.
    EXPECT_LE(t.most_processes, 40);
    EXPECT_LE(t.most_texts, 16);
    ASSERT_GT(t.resident_after_first_game, 0);
#ifdef KELBIX_ASAN
    EXPECT_LE(heap_end, t.heap_after_first_game * 105 / 100) << "the heap grew by more than 5%";
#else
    EXPECT_LE(resident_end, t.resident_after_first_game * 105 / 100) << "resident memory grew by more than 5%";
#endif

    release_keys();
    if (!on_title()) { ASSERT_TRUE(end_game_with_escape()); }
    quit_from_title();
}

}  // namespace
