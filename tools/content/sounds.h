// The game's seven sound effects, synthesised. The game plays every effect
// at 1992/1000 of its recorded rate, so each is written at 11025
// samples per second but composed for the speed it is heard at: times and
// pitches below are as heard, and the samples are laid out for playback at
// 11025 x 1.992 per second.
#pragma once

#include <algorithm>
#include <cstdint>
#include <string>
#include <vector>

#include "game/content.h"

namespace content::sounds {

constexpr int FILE_RATE = 11025;
// The runtime clamps a sound's frequency to 255 and plays it at frequency / 128
// of the recorded rate, counted in thousandths: 1992/1000 for the game's 256.
constexpr double PLAYBACK_SPEED = std::min(SOUND_FREQUENCY, 255) * 1000 / 128 / 1000.0;
constexpr double HEARD_RATE = FILE_RATE * PLAYBACK_SPEED;

struct Sound {
    std::string path;  // in the game folder
    std::vector<int16_t> samples;
};

std::vector<Sound> all();

}  // namespace content::sounds
