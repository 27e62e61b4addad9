// Loaded pictures (graphics and glyphs) brought to the mode in force: its
// depth, and in 8 bits the stored palette's colours.
#include <allegro.h>

#include "graphics/graphics_local.h"
#include "graphics/sprite_cache.h"
#include "screen/screen_local.h"

namespace {

// Palette components are 6-bit. Files are outside input: the higher bits are
// dropped so the library's colour tables are never indexed past their end.
uint8_t six_bits(uint8_t v) { return v & 63; }

}  // namespace

// Recolours the nonzero pixels of an 8-bit bitmap, drawn with the file's
// palette, to the nearest colours of the stored palette; 0 stays transparent.
void remap_to_palette(BITMAP* bitmap, const uint8_t* file_palette) {
    if (!bitmap || !file_palette || bitmap_color_depth(bitmap) != 8) return;
    uint8_t map[PALETTE_SIZE];
    select_palette(stored_palette());
    for (int i = 0; i < PALETTE_SIZE; ++i) {
        const uint8_t* c = file_palette + i * 3;
        map[i] = uint8_t(makecol8(six_bits(c[0]) * 4, six_bits(c[1]) * 4, six_bits(c[2]) * 4));
    }
    unselect_palette();
    map[0] = 0;
    forget_pictures_of(bitmap);
    for (int y = 0; y < bitmap->h; ++y) {
        uint8_t* row = bitmap->line[y];
        for (int x = 0; x < bitmap->w; ++x) row[x] = map[row[x]];
    }
}

// Replaces the bitmap by a copy at the mode's depth; transparent pixels stay
// transparent. 0 (bitmap unchanged) when the copy cannot be made.
int convert_bitmap_depth(BITMAP*& bitmap) {
    if (!bitmap) return 0;
    BITMAP* copy = create_bitmap(bitmap->w, bitmap->h);
    if (!copy) return 0;
    clear_to_color(copy, video_state.mask_colour);
    set_color_conversion(COLORCONV_KEEP_TRANS);
    blit(bitmap, copy, 0, 0, 0, 0, bitmap->w, bitmap->h);
    forget_pictures_of(bitmap);
    destroy_bitmap(bitmap);
    bitmap = copy;
    set_color_conversion(COLORCONV_TOTAL);
    return 1;
}
