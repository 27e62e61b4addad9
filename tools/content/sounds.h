// The game's seven sound effects, synthesised. The game plays every effect
// at 1992/1000 of its recorded rate, so each is written at 11025
// samples per second but composed for the speed it is heard at: times and
// pitches below are as heard, and the samples are laid out for playback at
// 11025 x 1.992 per second.
#pragma once

#include <cstdint>
#include <string>
#include <vector>

namespace content::sounds {

constexpr int FILE_RATE = 11025;
constexpr double PLAYBACK_SPEED = 1.992;
constexpr double HEARD_RATE = FILE_RATE * PLAYBACK_SPEED;

struct Sound {
    std::string file;  // under wav/
    std::vector<int16_t> samples;
};

std::vector<Sound> all();

}  // namespace content::sounds
