// Graphics, the part only tests use: the resets, in the test-support library.
// Reached through runtime/vexo_testing.h.
#pragma once

// Releases every resource and rebuilds the registry as at start-up, so a test
// can start afresh.
void reset_graphics_state();
// Unloads every font, deletes every text, removes the text hook and restores
// the initial text colour and depth.
void reset_text_state();
// Drops every picture and puts the switch, limit and counters back to their
// start values.
void reset_sprite_cache();
