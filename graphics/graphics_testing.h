// Graphics, the part only tests and benchmarks use: the resets and the sprite
// cache's switch, limit and counters. Reached through runtime/vexo_testing.h.
#pragma once

#include <cstddef>
#include <cstdint>

// On (the default) or off. Off draws through the library's turning call
// every time; the pictures already made are kept for when it is on again.
void set_sprite_cache(bool on);
// The memory the pictures may take; the least recently drawn go first. With
// 0 every picture is freed and every draw goes through the library's call.
void set_sprite_cache_limit(size_t bytes);

struct SPRITE_CACHE_STATS {
    size_t bytes;       // memory the pictures take now
    size_t pictures;    // pictures kept now
    uint64_t hits;      // draws from a kept picture
    uint64_t fills;     // pictures made (each also drawn)
    uint64_t direct;    // turned draws that went to the library instead
    uint64_t plain;     // draws that needed no turning at all
    uint64_t rests;     // times filling stopped because pictures were not reused
    bool filling;       // new pictures are being made now
};
SPRITE_CACHE_STATS sprite_cache_stats();

// Releases every resource and rebuilds the registry as at start-up, so a test
// can start afresh.
void reset_graphics_state();
// Unloads every font, deletes every text, removes the text hook and restores
// the initial text colour and depth.
void reset_text_state();
// Drops every picture and puts the switch, limit and counters back to their
// start values.
void reset_sprite_cache();
