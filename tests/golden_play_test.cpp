// The whole game, frame for frame: the real main program runs headless for
// FRAMES frames while a script plays it (a bot steers, keys start games,
// pause and end them, random numbers from a fixed seed), and every frame's
// picture and counters are compared with tests/golden_play.txt. Any change
// that moves a pixel or a point shows here, naming the first frame it touches.
//
// KELBIX_GOLDEN_WRITE=1 rewrites the file from this run instead of comparing;
// do that only for a change meant to alter the game, and say so in its commit.
//
// The file has one line per frame: the picture's hash in hexadecimal and, when
// they changed since the line before (always on the first), the score, lives,
// level and items eaten.
#include <cinttypes>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <fstream>
#include <sstream>
#include <string>
#include <vector>

#include "reliability_support.h"

namespace {

using namespace reliability;

constexpr int FRAMES = 16000;
const std::string GOLDEN_PATH = std::string(KELBIX_SOURCE_DIR) + "/tests/golden_play.txt";

struct FRAME_STATE {
    uint32_t picture = 0;
    int32_t score = 0, lives = 0, level = 0, items = 0;

    bool same_counters(const FRAME_STATE& o) const {
        return score == o.score && lives == o.lives && level == o.level && items == o.items;
    }
};

// 64 bits at a time, folded to 32: the picture is hashed each frame, so this
// must stay cheap under the sanitizers.
uint32_t picture_hash(BITMAP* b) {
    const size_t row_bytes = size_t(b->w) * size_t((bitmap_color_depth(b) + 7) / 8);
    uint64_t h = 0x9e3779b97f4a7c15ull;
    for (int y = 0; y < b->h; y++) {
        const uint8_t* row = b->line[y];
        size_t i = 0;
        for (; i + 8 <= row_bytes; i += 8) {
            uint64_t v;
            std::memcpy(&v, row + i, 8);
            h = (h ^ v) * 0x100000001b3ull;
            h ^= h >> 29;
        }
        for (; i < row_bytes; i++) h = (h ^ row[i]) * 0x100000001b3ull;
    }
    return uint32_t(h ^ (h >> 32));
}

std::string describe(const FRAME_STATE& s) {
    char line[96];
    std::snprintf(line, sizeof line, "picture %08" PRIx32 ", score %d, lives %d, level %d, items %d", s.picture,
                  s.score, s.lives, s.level, s.items);
    return line;
}

void write_golden(const std::vector<FRAME_STATE>& frames) {
    std::ofstream out(GOLDEN_PATH, std::ios::trunc);
    for (size_t i = 0; i < frames.size(); i++) {
        char line[96];
        int n = std::snprintf(line, sizeof line, "%08" PRIx32, frames[i].picture);
        if (i == 0 || !frames[i].same_counters(frames[i - 1]))
            std::snprintf(line + n, sizeof line - size_t(n), " %d %d %d %d", frames[i].score, frames[i].lives,
                          frames[i].level, frames[i].items);
        out << line << '\n';
    }
}

// The stored frames, or an empty list (with a failure) when a line is malformed.
std::vector<FRAME_STATE> read_golden() {
    std::ifstream in(GOLDEN_PATH);
    std::vector<FRAME_STATE> frames;
    FRAME_STATE s;
    std::string line;
    while (std::getline(in, line)) {
        std::istringstream fields(line);
        std::string hex;
        fields >> hex;
        if (hex.size() != 8) {
            ADD_FAILURE() << GOLDEN_PATH << " line " << frames.size() + 1 << ": " << line;
            return {};
        }
        s.picture = uint32_t(std::stoul(hex, nullptr, 16));
        int32_t c[4];
        if (fields >> c[0] >> c[1] >> c[2] >> c[3])
            s.score = c[0], s.lives = c[1], s.level = c[2], s.items = c[3];
        else if (frames.empty()) {
            ADD_FAILURE() << GOLDEN_PATH << ": the first line needs every counter";
            return {};
        }
        frames.push_back(s);
    }
    return frames;
}

// What the script made happen, so a change to the game that stops the script
// from reaching a part fails here rather than leaving that part untested.
struct TALLY {
    int games = 0, deaths = 0, levels_cleared = 0, fruits_eaten = 0, pauses = 0, escapes = 0, game_overs = 0;
};

class GoldenPlay : public CopiedGameTest {
protected:
    GoldenPlay() : CopiedGameTest("golden") {}
};

TEST_F(GoldenPlay, EveryFrameMatchesTheStoredRun) {
    MAZE_BOT bot;
    TALLY t;
    std::vector<FRAME_STATE> frames;
    frames.reserve(FRAMES);
    int title_frames = 0, play_frames = 0, lives_before = 0, level_before = 1;
    bool was_on_title = false, fruit_was_eaten = false;

    new vexo_program();
    for (int frame = 0; frame < FRAMES; frame++) {
        const bool title = on_title();
        if (title && !was_on_title && t.games > 0) t.game_overs++;
        was_on_title = title;
        title_frames = title ? title_frames + 1 : 0;
        if (title_frames == 40) {
            press(KEY_SPACE, ' ');
            t.games++;
        }
        play_frames = title ? 0 : play_frames + 1;

        // The second game keeps the ghosts away through level 1, so the bot
        // clears it and goes for the fruit; the third is paused for a while
        // and ended by escape.
        auto* me = static_cast<zumi*>(first_live("zumi"));
        auto* fruit = static_cast<fruta*>(first_live("fruta"));
        if (me && fruit && fruit->life_timer >= 0 && t.games == 2)
            bot.steer_to(me, fruit->x, fruit->y);
        else if (me)
            bot.steer(me);
        else
            release_keys();
        if (t.games == 2 && game_state.level == 1 && !title) signal_type("fantasma", STATUS_DEAD);
        if (t.games == 3 && (play_frames == 900 || play_frames == 960)) {
            press(KEY_P, 'p');
            t.pauses += play_frames == 900;
        }
        key[KEY_ESC] = t.games == 3 && play_frames == 1500;
        t.escapes += key[KEY_ESC];

        ASSERT_EQ(run_frame(false), FRAME_CONTINUE) << "frame " << frame;

        if (!title && game_state.lives < lives_before) t.deaths++;
        lives_before = game_state.lives;
        if (game_state.level == level_before + 1) t.levels_cleared++;
        level_before = game_state.level;
        fruit = static_cast<fruta*>(first_live("fruta"));
        bool eaten = fruit && fruit->life_timer < 0;
        if (eaten && !fruit_was_eaten) t.fruits_eaten++;
        fruit_was_eaten = eaten;

        frames.push_back(FRAME_STATE{picture_hash(screen_buffers.back_buffer), game_state.score, game_state.lives,
                                     game_state.level, game_state.items_eaten});
    }
    release_keys();
    std::printf(
        "golden play: %d frames; %d games, %d game overs (%d by escape), %d deaths, %d levels cleared,"
        " %d fruits eaten, %d pauses\n",
        FRAMES, t.games, t.game_overs, t.escapes, t.deaths, t.levels_cleared, t.fruits_eaten, t.pauses);
    EXPECT_GE(t.games, 4);
    EXPECT_GE(t.game_overs, 3);
    EXPECT_EQ(t.escapes, 1);
    EXPECT_GE(t.deaths, 6);
    EXPECT_GE(t.levels_cleared, 1);
    EXPECT_GE(t.fruits_eaten, 1);
    EXPECT_EQ(t.pauses, 1);

    const char* write = std::getenv("KELBIX_GOLDEN_WRITE");
    if (write && std::strcmp(write, "1") == 0) {
        write_golden(frames);
        std::printf("golden play: wrote %s\n", GOLDEN_PATH.c_str());
        return;
    }
    const std::vector<FRAME_STATE> golden = read_golden();
    ASSERT_EQ(golden.size(), frames.size()) << GOLDEN_PATH << " (KELBIX_GOLDEN_WRITE=1 rewrites it)";
    for (size_t i = 0; i < frames.size(); i++) {
        if (frames[i].picture == golden[i].picture && frames[i].same_counters(golden[i])) continue;
        FAIL() << "frame " << i << " differs from the stored run\n  stored: " << describe(golden[i])
               << "\n  now:    " << describe(frames[i]);
    }
}

}  // namespace
