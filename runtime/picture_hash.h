// The hash of a frame's picture, as replays hold it.
#pragma once

#include <cstddef>
#include <cstdint>

struct PICTURE {
    int w = 0, h = 0, depth = 0;
    size_t row = 0;                   // bytes a row; the rows lie one after another
    const uint8_t* pixels = nullptr;  // h * row bytes
    const uint8_t* colours = nullptr; // 256 RGB triples at depth 8, else null
};

// XXH3-64 of shape (w, h, depth as three little-endian int32), pixels and
// colours. `changed_rows` (h flags) names the rows changed since the last
// call; null means any may have. Blocks of unchanged rows are not read again.
uint64_t picture_hash(const PICTURE& pic, const uint8_t* changed_rows);
// The same value, every byte read through the library's streaming hash.
uint64_t picture_hash_whole(const PICTURE& pic);
// Drops what was kept, so the next call reads every block.
void forget_picture_hash();
// True: the portable code only, never the processor's vector code (tests
// check that both give the library's value).
extern bool picture_hash_plain;
