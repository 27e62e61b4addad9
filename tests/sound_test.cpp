// Sound effects without a sound device: the game runs silent, loading and the
// id rules still hold. Playing through a device is in sound_x11_test.
#include <allegro.h>
#include <gtest/gtest.h>

#include <cstdint>
#include <fstream>
#include <string>
#include <vector>

#include "support/test_support.h"
#include "wav_file.h"

namespace {

class Silent : public ::testing::Test {
protected:
    void SetUp() override {
        start_headless_runtime_for_tests();
        wav = make_temp_dir("sound") + "/beep.wav";
        write_wav(wav, 2205);
    }
    std::string wav;
};

}  // namespace

TEST_F(Silent, NoDeviceAtAnyVoiceCountMeansSilence) {
    // The library finds no device under the null system: every count from 64
    // down to 1 is tried and refused.
    EXPECT_FALSE(init_sound(-1, -1));
    EXPECT_EQ(sound_ready, 0);
    EXPECT_EQ(digi_voices, 0);
    EXPECT_FALSE(init_sound(0, 0));

    int id = load_sound(wav.c_str(), 0);
    ASSERT_EQ(id, 1);  // loading still works
    EXPECT_EQ(play_sound(id, 128, 256), -1);
    EXPECT_EQ(play_sound_ex(id, 128, 128, 128), -1);
    EXPECT_FALSE(is_sound_playing(0));
    stop_sound(-1);
    stop_sound(id);
}

TEST_F(Silent, SoundIdsAreReusedAndNeverHandedOutTwice) {
    EXPECT_EQ(load_sound(nullptr, 0), 0);
    EXPECT_EQ(load_sound((wav + ".missing").c_str(), 0), 0);
    for (int i = 1; i <= 3; ++i) ASSERT_EQ(load_sound(wav.c_str(), 0), i);
    unload_sound(2);
    unload_sound(2);  // already empty: ignored
    unload_sound(0);
    unload_sound(MAX_SOUNDS + 1);
    EXPECT_EQ(load_sound(wav.c_str(), 1), 2);
    EXPECT_EQ(resources.sounds[1].loop, 1);
    EXPECT_EQ(load_sound(wav.c_str(), 0), 4);

    for (int i = 5; i <= MAX_SOUNDS; ++i) ASSERT_EQ(load_sound(wav.c_str(), 0), i);
    EXPECT_EQ(load_sound(wav.c_str(), 0), 0);  // every slot taken
    unload_sound(700);
    EXPECT_EQ(load_sound(wav.c_str(), 0), 700);
}
