// Pictures drawn by the runtime itself, without a display, so a tool's preview
// shows what the game shows. Part of the tools, not of vexo_formats: it links
// the runtime.
#pragma once

#include <string>

#include "formats/formats.h"

struct BITMAP;

namespace canvas {

// Starts the runtime without a display and opens a memory-only mode of the
// given colour depth (8 or 16); false when the library cannot start.
bool start(int depth);
// An RGB picture of an 8-bit bitmap through the palette, or of a 16-bit one.
formats::Picture picture_of(BITMAP* bitmap, const formats::Palette& palette);
// A cleared bitmap (pixel value 0 everywhere) of the given depth; none when too large.
BITMAP* new_sheet(int depth, int width, int height);
void free_sheet(BITMAP* bitmap);
int width_of(const BITMAP* bitmap);
int height_of(const BITMAP* bitmap);
// Draws a graphic the way the runtime draws sprites: pixel value 0 (8-bit)
// or the mask colour is transparent.
void draw(BITMAP* sheet, BITMAP* graphic, int x, int y);
// Releases everything the runtime loaded and shuts the library down.
void stop();

}  // namespace canvas
