// Graphics, the part only tests use: starting afresh.
#include <cstring>

#include "graphics/graphics_local.h"
#include "graphics/graphics_testing.h"
#include "graphics/sprite_cache.h"

void reset_graphics_state() {
    release_all_resources();
    // All zero is the registry as at start-up.
    std::memset(static_cast<void*>(&resources), 0, sizeof resources);
    forget_loaded_files();
    use_control_point = 1;
    reset_sprite_cache();
}

void reset_text_state() {
    for (int id = 1; id <= MAX_FONTS; ++id) unload_fnt(id);
    clear_ids(resources.font_ids);
    resources.font_count = 0;
    clear_texts();
    text_pass_hook = nullptr;
    text_z = TEXT_Z_AT_START;
    set_text_colour(255, 255, 255);
}

void reset_sprite_cache() {
    clear_sprite_cache();
    cache() = sprite_cache_parts::CACHE{};
}
