// The real program in a window of its own virtual X server, started from a
// copy of its folder with damaged content, with no sound device or with one
// that plays the damaged sounds: a key starts a game, the arrows move the
// player, escape ends the game and escape on the title quits with code 0.
#include <gtest/gtest.h>
#include <signal.h>
#include <sys/wait.h>
#include <unistd.h>

#include <algorithm>
#include <chrono>
#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <functional>
#include <iterator>
#include <string>
#include <thread>
#include <vector>

#include "support/game_window.h"
#include "support/test_support.h"

namespace {

namespace fs = std::filesystem;
using namespace std::chrono_literals;

std::vector<uint8_t> file_bytes(const std::string& path) {
    std::ifstream in(path, std::ios::binary);
    return {std::istreambuf_iterator<char>(in), std::istreambuf_iterator<char>()};
}

void write_file(const std::string& path, const std::vector<uint8_t>& bytes) {
    std::ofstream(path, std::ios::binary | std::ios::trunc)
        .write(reinterpret_cast<const char*>(bytes.data()), std::streamsize(bytes.size()));
}

struct DAMAGE {
    const char* what;
    std::function<void(const std::string& dir)> apply;
    // With ALSA's null device the sounds really play; without, there is none.
    bool sound_device;
    // Without its font or graphics the game only says why and a key quits.
    bool content_loads = true;
};

class DamagedGameInWindow : public ::testing::TestWithParam<DAMAGE>, protected GAME_IN_XVFB {
protected:
    void SetUp() override {
        if (!have_program("Xvfb") || !have_program("xdotool")) GTEST_SKIP() << "needs Xvfb and xdotool";
        if (!fs::exists(fs::path(KELBIX_GAME_DIR) / "fpg/kelbix.fpg")) GTEST_SKIP() << "no game content built";
        ASSERT_TRUE(prepare(151, 200, "x11-damaged")) << "Xvfb did not start";
        if (GetParam().sound_device)
            std::ofstream(home + "/.asoundrc") << "pcm.!default { type null }\n";
        else  // the default sound device names a card that is not there
            std::ofstream(home + "/.asoundrc") << "pcm.!default { type hw card 37 }\nctl.!default { type hw card 37 }\n";
    }

    void TearDown() override { finish(); }

    void send(const std::string& window, const std::string& action, const std::string& key) {
        shell("DISPLAY=" + display + " xdotool " + action + " --window " + window + " " + key + " 2>/dev/null");
    }
};

TEST_P(DamagedGameInWindow, AKeyStartsAGameEscapeEndsItAndEscapeQuits) {
    GetParam().apply(game_dir);
    // The X and sound libraries' own blocks are not the game's leaks; the
    // frame-stepped tests look for those. A sound claiming gigabytes makes the
    // library ask for them and cope with a refusal, as with the C library.
    game = spawn({game_dir + "/kelbix"},
                 {"DISPLAY=" + display, "HOME=" + home, std::string("PATH=") + getenv("PATH"),
                  "ASAN_OPTIONS=detect_leaks=0:allocator_may_return_null=1"},
                 game_dir);
    ASSERT_GT(game, 0);
    std::string window = shell("DISPLAY=" + display +
                               " timeout 20 xdotool search --sync --onlyvisible --name '[Kk]elbix' 2>/dev/null");
    ASSERT_FALSE(window.empty()) << "no game window";
    std::this_thread::sleep_for(1500ms);
    ASSERT_EQ(wait_exit(game, 0ms), -1) << "the program ended on its title";
    if (!GetParam().content_loads) {
        send(window, "key", "space");
        EXPECT_EQ(wait_exit(game, 15s), 1) << "a key quits the message with code 1";
        return;
    }

    send(window, "key", "space");
    std::this_thread::sleep_for(4s);  // the pause before the first life lasts 2.8 s
    for (const char* arrow : {"Left", "Up", "Right"}) {
        send(window, "keydown", arrow);
        std::this_thread::sleep_for(500ms);
        send(window, "keyup", arrow);
    }
    // Play reads the key table once a frame: escape is held for a few frames.
    send(window, "keydown", "Escape");
    std::this_thread::sleep_for(300ms);
    send(window, "keyup", "Escape");
    std::this_thread::sleep_for(3s);  // game over text, then the title again
    ASSERT_EQ(wait_exit(game, 0ms), -1) << "escape during play must end the game, not the program";

    send(window, "key", "Escape");
    EXPECT_EQ(wait_exit(game, 15s), 0) << "escape on the title ends the program with code 0";
}

void cut_to_half(const std::string& path) {
    std::vector<uint8_t> b = file_bytes(path);
    b.resize(b.size() / 2);
    write_file(path, b);
}

// Sets the length of a sound's data chunk (the game's sounds have the plain
// 44-byte header) and keeps `keep` bytes of the file.
void lie_about_samples(const std::string& path, uint32_t length, size_t keep) {
    std::vector<uint8_t> b = file_bytes(path);
    for (int i = 0; i < 4; i++) b[40 + size_t(i)] = uint8_t(length >> (8 * i));
    b.resize(std::min(keep, b.size()));
    write_file(path, b);
}

INSTANTIATE_TEST_SUITE_P(
    Content, DamagedGameInWindow,
    ::testing::Values(DAMAGE{"collection_cut_in_half", [](const std::string& d) { cut_to_half(d + "/fpg/kelbix.fpg"); },
                             false},
                      DAMAGE{"empty_font_missing_sounds_collection_without_graphics",
                             [](const std::string& d) {
                                 write_file(d + "/fnt/kelbix.fnt", {});
                                 fs::remove(d + "/wav/tambor2.wav");
                                 fs::remove(d + "/wav/comienzo.wav");
                                 std::vector<uint8_t> b = file_bytes(d + "/fpg/kelbix.fpg");
                                 b.resize(1352);
                                 write_file(d + "/fpg/kelbix.fpg", b);
                             },
                             false, false},
                      DAMAGE{"sounds_that_lie_played_through_a_device",
                             [](const std::string& d) {
                                 lie_about_samples(d + "/wav/tambor2.wav", 0, 44);  // loops, holds nothing
                                 lie_about_samples(d + "/wav/comienzo.wav", 0xFFFFFFFF, SIZE_MAX);
                                 cut_to_half(d + "/wav/comecoco.wav");
                             },
                             true}),
    [](const ::testing::TestParamInfo<DAMAGE>& info) { return std::string(info.param.what); });

}  // namespace
