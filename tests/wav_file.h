// Writes small sound files for the sound tests.
#pragma once

#include <cstdint>
#include <fstream>
#include <string>
#include <vector>

// A mono 8-bit PCM WAV file of `samples` samples at 22050 Hz: a square wave.
inline void write_wav(const std::string& path, uint32_t samples) {
    std::vector<uint8_t> b;
    auto tag = [&](const char* t) { b.insert(b.end(), t, t + 4); };
    auto u32 = [&](uint32_t v) {
        for (int i = 0; i < 4; ++i) b.push_back(uint8_t(v >> (8 * i)));
    };
    auto u16 = [&](uint16_t v) {
        b.push_back(uint8_t(v));
        b.push_back(uint8_t(v >> 8));
    };
    tag("RIFF");
    u32(36 + samples);
    tag("WAVE");
    tag("fmt ");
    u32(16);
    u16(1);  // PCM
    u16(1);  // mono
    u32(22050);
    u32(22050);  // bytes per second
    u16(1);      // bytes per sample frame
    u16(8);      // bits per sample
    tag("data");
    u32(samples);
    for (uint32_t i = 0; i < samples; ++i) b.push_back((i / 25) % 2 ? 200 : 56);
    std::ofstream(path, std::ios::binary).write(reinterpret_cast<const char*>(b.data()), std::streamsize(b.size()));
}
