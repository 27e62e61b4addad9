// Replays of the real program in a real window: a game played with keys sent
// by xdotool and recorded with --record verifies with --verify (no display),
// is refused with one line on other content or a damaged copy, and plays back
// in the window to its end; a signal ends a recording with a whole replay.
#include <gtest/gtest.h>
#include <signal.h>
#include <sys/stat.h>

#include <chrono>
#include <cstdio>
#include <filesystem>
#include <fstream>
#include <string>
#include <thread>

#include "support/child_process.h"
#include "support/game_window.h"

namespace {

namespace fs = std::filesystem;
using namespace std::chrono_literals;

class ReplayInWindow : public ::testing::Test, protected GAME_IN_XVFB {
protected:
    std::string window;

    void SetUp() override {
        if (!have_program("Xvfb") || !have_program("xdotool")) GTEST_SKIP() << "needs Xvfb and xdotool";
        if (!fs::exists(fs::path(KELBIX_GAME_DIR) / "fpg/kelbix.fpg")) GTEST_SKIP() << "no game content built";
        ASSERT_TRUE(prepare(141, 190, "x11-replay")) << "Xvfb did not start";
        fs::create_directories(game_dir + "/dat");
        std::ofstream(home + "/.asoundrc") << "pcm.!default { type null }\n";
    }
    void TearDown() override { finish(); }

    std::string start(const std::vector<std::string>& args) {
        std::vector<std::string> argv = {game_dir + "/kelbix"};
        argv.insert(argv.end(), args.begin(), args.end());
        game = spawn(argv,
                     {"DISPLAY=" + display, "HOME=" + home, std::string("PATH=") + getenv("PATH"),
                      "ASAN_OPTIONS=detect_leaks=0", "KELBIX_SCALE=1"},
                     game_dir, true);
        if (game <= 0) return "";
        window = shell("DISPLAY=" + display +
                       " timeout 20 xdotool search --sync --onlyvisible --name Kelbix 2>/dev/null | head -1");
        return window;
    }

    void xdotool(const std::string& what, const std::string& keys) {
        shell("DISPLAY=" + display + " xdotool " + what + " --window " + window + " " + keys + " 2>/dev/null");
    }
    // Held across a few frames, as a player does: the key table sees it.
    void hold(const std::string& k, std::chrono::milliseconds how_long) {
        xdotool("keydown", k);
        std::this_thread::sleep_for(how_long);
        xdotool("keyup", k);
    }

    // The program's one line of output, and its exit code in `code`.
    std::string verify(const std::string& dir, const std::string& file, int& code) {
        std::string out = shell("cd '" + dir + "' && { env -u DISPLAY '" + dir + "/kelbix' --replay '" + file +
                                "' --verify 2>&1; echo \"rc=$?\"; } | tr '\\n' '|'");
        size_t rc = out.rfind("rc=");
        code = rc == std::string::npos ? -1 : std::atoi(out.c_str() + rc + 3);
        return rc == std::string::npos || rc == 0 ? out : out.substr(0, rc - 1);
    }
};

TEST_F(ReplayInWindow, RecordedGameVerifiesFailsOnOtherContentAndPlaysBack) {
    std::string file = game_dir + "/game.kbr";
    ASSERT_NE(start({"--record", file}), "");
    std::this_thread::sleep_for(2s);
    xdotool("key", "space");
    std::this_thread::sleep_for(3500ms);
    for (const char* k : {"Left", "Up", "Right", "Down", "Left"}) hold(k, 600ms);
    hold("Escape", 300ms);  // ends the game
    std::this_thread::sleep_for(4s);
    hold("Escape", 300ms);  // quits from the title
    ASSERT_EQ(wait_exit(game, 20s), 0);

    int code = -1;
    std::string line = verify(game_dir, file, code);
    EXPECT_EQ(code, 0) << line;
    EXPECT_NE(line.find(" frames match"), std::string::npos) << line;
    // The first recording made the player's key, private, in the player's folder.
    struct stat key, folder;
    ASSERT_EQ(stat((home + "/.local/share/kelbix/player.key").c_str(), &key), 0);
    ASSERT_EQ(stat((home + "/.local/share/kelbix").c_str(), &folder), 0);
    EXPECT_EQ(key.st_mode & 0777, 0600u);
    EXPECT_EQ(folder.st_mode & 0777, 0700u);

    // Other content: one sound file changed in a copy of the folder.
    std::string other = make_temp_dir("x11-replay-other");
    fs::copy(game_dir, other, fs::copy_options::recursive | fs::copy_options::overwrite_existing);
    std::ofstream(other + "/wav/muerto.wav", std::ios::app) << 'x';
    line = verify(other, file, code);
    EXPECT_EQ(code, 1);
    EXPECT_EQ(line, file + ": other content: wav/muerto.wav is not the file recorded") << line;
    fs::remove_all(other);

    // A damaged copy: one byte flipped.
    std::string damaged = game_dir + "/damaged.kbr";
    fs::copy_file(file, damaged);
    {
        std::fstream f(damaged, std::ios::in | std::ios::out | std::ios::binary);
        f.seekp(200);
        f.put('\x5a');
    }
    line = verify(game_dir, damaged, code);
    EXPECT_EQ(code, 1);
    EXPECT_EQ(line, damaged + ": the signature does not match");

    // Back in the window: it runs to its end and exits 0, writing no record.
    fs::remove(game_dir + "/dat/kelbix.dat");
    ASSERT_NE(start({"--replay", file}), "");
    EXPECT_EQ(wait_exit(game, 60s), 0);
    EXPECT_FALSE(fs::exists(game_dir + "/dat/kelbix.dat"));
}

TEST_F(ReplayInWindow, SignalEndsARecordingWithAWholeReplay) {
    std::string file = game_dir + "/signal.kbr";
    ASSERT_NE(start({"--record", file}), "");
    std::this_thread::sleep_for(2s);
    kill(game, SIGTERM);
    EXPECT_EQ(wait_exit(game, 20s), 0);
    int code = -1;
    std::string line = verify(game_dir, file, code);
    EXPECT_EQ(code, 0) << line;
}

// Killed outright past its first ten seconds, a recording leaves the
// checkpoint written while it ran: it verifies, as cut.
TEST_F(ReplayInWindow, KilledRecordingLeavesACutReplay) {
    std::string file = game_dir + "/killed.kbr";
    ASSERT_NE(start({"--record", file}), "");
    std::this_thread::sleep_for(11s);
    kill(game, SIGKILL);
    wait_exit(game, 20s);
    int code = -1;
    std::string line = verify(game_dir, file, code);
    EXPECT_EQ(code, 0) << line;
    EXPECT_NE(line.find(" frames match (cut)"), std::string::npos) << line;
}

}  // namespace
