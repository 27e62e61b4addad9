// Screen and palette, the part only tests use: the resets that let a test open
// a mode afresh. Reached through runtime/vexo_testing.h.
#pragma once

// Destroys every screen buffer and puts the video, palette and display state
// back to their start values.
void reset_screen_state();
// Palette, lock, flags and translucency back to their start values.
void reset_palette_state();
// Cleared, every translucency table is made afresh as before tables were
// kept: the benchmark's reference. Set again by reset_palette_state.
extern bool trans_tables_kept;
// The scaled and full-screen display's state back to its start values.
void reset_scale_state();

typedef void (*PRESENT_HOOK)(BITMAP* back);
// While set, the frame's picture goes to the hook instead of the screen.
void set_present_hook(PRESENT_HOOK hook);
