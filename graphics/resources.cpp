// The registry's graphics as a program names them, and starting afresh.
#include <cstring>
#include <new>

#include "graphics/graphics_local.h"
#include "graphics/graphics_testing.h"
#include "graphics/sprite_cache.h"

BITMAP* graphic_bitmap(int file, int graph) {
    CGRAPHIC* g = find_graphic(file, graph);
    return g ? g->bitmap : nullptr;
}

// ---------------------------------------------------------------------------
// Test support

void reset_graphics_state() {
    release_all_resources();
    // Every record to zero first: fields the constructor leaves alone (glyph
    // tables, graphic entries) must not carry over between tests.
    std::memset(static_cast<void*>(&resources), 0, sizeof resources);
    new (&resources) CRESOURCES();
    forget_loaded_files();
    use_control_point = 1;
    reset_sprite_cache();
}
