// The sprite cache: pictures of graphics already turned, scaled and mirrored
// by the library, kept so that later frames place them with a plain sprite
// copy instead of turning them again. What it draws is pixel for pixel what
// the library's own call would draw.
#pragma once

#include <allegro.h>

#include <cstddef>
#include <cstdint>

#include "graphics/graphics.h"

struct CGRAPHIC;

// The memory the pictures may take until a test sets another limit.
constexpr size_t SPRITE_CACHE_DEFAULT_BYTES = size_t(32) << 20;

// ---------------------------------------------------------------------------
// Hooks for the runtime's own sources

// Draws the graphic's bitmap as draw_sprite_mirrored(target, bitmap, left,
// top, a0, a180, scale, mirror) would, from a kept picture when it can. The
// caller has checked library_can_draw.
void draw_sprite_cached(BITMAP* target, const CGRAPHIC* graphic, int left, int top, fixed a0, fixed a180,
                        fixed scale, int mirror);

// A frame's drawing starts: whether pictures were reused last frame decides
// whether new ones are made.
void sprite_cache_frame_starts();

// Gives the graphic a change count no kept picture was made from.
// (graphic_changed(file, graph), the public form, is in graphics.h.)
void graphic_changed(CGRAPHIC* graphic);
// Drops the pictures made from a bitmap whose pixels or depth are changed in
// place or which is about to be replaced.
void forget_pictures_of(BITMAP* bitmap);
// Drops every picture (a mode change, shutdown).
void clear_sprite_cache();

