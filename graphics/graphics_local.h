// Declarations shared by the graphics sources only.
#pragma once

#include <allegro.h>

#include <cstdint>

// Forgets which graphics file ids are loaded (the registry was rebuilt).
void forget_loaded_files();

// Mirror 0 none, 1 horizontal, 2 vertical, 3 both; a0 and a180 are the
// library angles of the turn without and with an extra half turn.
void draw_sprite_mirrored(BITMAP* target, BITMAP* sprite, int left, int top, fixed a0, fixed a180,
                          fixed scale, int mirror);
// False when the library cannot draw the sprite at this place and scale
// without its fixed-point arithmetic overflowing, or at another depth.
bool library_can_draw(BITMAP* target, BITMAP* sprite, int64_t left, int64_t top, fixed scale);
