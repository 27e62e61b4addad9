// Sound effects through a real driver. The library loads its ALSA driver only
// with a desktop system driver, so this runs under an X server, with ALSA's
// null device as the default output: samples play and their positions move
// without any sound card.
#include <allegro.h>
#include <gtest/gtest.h>
#include <unistd.h>

#include <chrono>
#include <cstdint>
#include <cstdlib>
#include <fstream>
#include <string>
#include <thread>
#include <vector>

#include "support/test_support.h"
#include "wav_file.h"

namespace {

// Sanitizer builds only: the library's ALSA driver keeps a few small blocks
// for good. Allocations made while the leak checker is off are not reported.
extern "C" void __lsan_disable() __attribute__((weak));
extern "C" void __lsan_enable() __attribute__((weak));
bool start_sound(int digi, int midi) {
    if (__lsan_disable) __lsan_disable();
    bool ok = init_sound(digi, midi);
    if (__lsan_enable) __lsan_enable();
    return ok;
}

void wait_ms(int ms) { std::this_thread::sleep_for(std::chrono::milliseconds(ms)); }

bool library_started = false;
std::string content_dir;

class Sound : public ::testing::Test {
protected:
    static void SetUpTestSuite() {
        if (!std::getenv("DISPLAY") || library_started) return;
        // ALSA reads its configuration from HOME when the driver first opens.
        std::string home = make_temp_dir("alsa-home");
        std::ofstream(home + "/.asoundrc") << "pcm.!default { type null }\n";
        setenv("HOME", home.c_str(), 1);
        library_started = allegro_init() == 0;
        content_dir = make_temp_dir("sound");
        write_wav(content_dir + "/long.wav", 22050);  // one second
        write_wav(content_dir + "/short.wav", 2205);  // a tenth of a second
    }
    void SetUp() override {
        if (!std::getenv("DISPLAY")) GTEST_SKIP() << "needs an X server (DISPLAY is not set)";
        ASSERT_TRUE(library_started);
        reset_sound_state();
        if (!sound_ready) { ASSERT_TRUE(start_sound(-1, -1)) << allegro_error; }
    }
    int load(const char* name, int8_t loop) { return load_sound((content_dir + "/" + name).c_str(), loop); }
};

}  // namespace

TEST_F(Sound, AnEffectPlaysAndItsPositionAdvances) {
    EXPECT_EQ(digi_voices, 64);
    int id = load("long.wav", 0);
    ASSERT_NE(id, 0);
    int voice = play_sound(id, 128, 128);
    ASSERT_GE(voice, 0);
    EXPECT_TRUE(is_sound_playing(voice));
    EXPECT_EQ(voice_get_frequency(voice), 22050);  // 128: the recorded speed
    int before = voice_get_position(voice);
    wait_ms(250);
    EXPECT_GT(voice_get_position(voice), before);
}

TEST_F(Sound, VolumeFrequencyAndPanReachTheLibrary) {
    int id = load("long.wav", 0);
    struct CASE {
        const char* what;
        int volume, frequency;
        int got_volume, got_frequency;
    } cases[] = {
        {"volume above 255 is clamped", 300, 128, 255, 22050},
        {"half speed", 128, 64, 128, 11025},
        {"fastest: 255", 100, 256, 100, 22050 * 1992 / 1000},
    };
    for (const CASE& c : cases) {
        SCOPED_TRACE(c.what);
        int voice = play_sound(id, c.volume, c.frequency);
        ASSERT_GE(voice, 0);
        EXPECT_EQ(voice_get_volume(voice), c.got_volume);
        EXPECT_NEAR(voice_get_frequency(voice), c.got_frequency, 1);
        EXPECT_EQ(voice_get_pan(voice), 128);
    }
    int voice = play_sound_ex(id, 90, 128, 0);
    ASSERT_GE(voice, 0);
    EXPECT_EQ(voice_get_pan(voice), 0);
    stop_sound(-1);

    EXPECT_EQ(play_sound(id, 128, 0), -1);
    EXPECT_EQ(play_sound(id, 0, 128), -1);
    EXPECT_EQ(play_sound_ex(id, 0, 128, 128), -1);
    EXPECT_EQ(play_sound(id + 1, 128, 128), -1);  // nothing loaded there
    EXPECT_EQ(play_sound(0, 128, 128), -1);
    EXPECT_EQ(play_sound(MAX_SOUNDS + 1, 128, 128), -1);
    EXPECT_FALSE(is_sound_playing(-1));
    EXPECT_FALSE(is_sound_playing(100000));
}

TEST_F(Sound, StoppingAllStopsALoopingEffect) {
    int looping = load("short.wav", 1);
    int once = load("short.wav", 0);
    int loop_voice = play_sound(looping, 128, 128);
    int once_voice = play_sound(once, 128, 128);
    ASSERT_GE(loop_voice, 0);
    ASSERT_GE(once_voice, 0);
    wait_ms(400);  // four times the effects' length
    EXPECT_TRUE(is_sound_playing(loop_voice));
    EXPECT_FALSE(is_sound_playing(once_voice));  // ended by itself
    stop_sound(0);
    stop_sound(MAX_SOUNDS + 1);
    EXPECT_TRUE(is_sound_playing(loop_voice));
    stop_sound(-1);
    EXPECT_FALSE(is_sound_playing(loop_voice));

    loop_voice = play_sound(looping, 128, 128);
    ASSERT_GE(loop_voice, 0);
    stop_sound(looping);
    EXPECT_FALSE(is_sound_playing(loop_voice));
    // Unloading a playing effect stops it first.
    loop_voice = play_sound(looping, 128, 128);
    unload_sound(looping);
    EXPECT_FALSE(is_sound_playing(loop_voice));
}

TEST_F(Sound, WithoutADeviceEveryPlayFails) {
    int id = load("long.wav", 0);
    EXPECT_FALSE(start_sound(0, 0));  // no driver asked for
    EXPECT_EQ(play_sound(id, 128, 128), -1);
    EXPECT_EQ(play_sound_ex(id, 128, 128, 128), -1);
    EXPECT_FALSE(is_sound_playing(0));
    EXPECT_TRUE(start_sound(-1, -1));  // and back
    EXPECT_GE(play_sound(id, 128, 128), 0);
}
