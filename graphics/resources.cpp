// The registry's graphics as a program names them, and starting afresh.

#include "graphics/graphics_local.h"
#include "graphics/sprite_cache.h"

BITMAP* graphic_bitmap(int file, int graph) {
    CGRAPHIC* g = find_graphic(file, graph);
    return g ? g->bitmap : nullptr;
}
