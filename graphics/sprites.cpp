// Sprites as the library draws them: turned, scaled and mirrored, and where
// its fixed-point arithmetic can place them.
#include <allegro.h>

#include <climits>
#include <cmath>

#include "graphics/graphics_local.h"
#include "screen/screen_local.h"

fixed library_angle(int64_t degrees) { return library_turn((degrees * 32) / 45); }

bool library_can_place(int64_t v) { return v >= -32768 && v <= 32767; }

// The library's angle in 256ths of a turn as a fixed-point value. It only
// looks at the angle modulo a turn, so the value may wrap.
int32_t library_turn(int64_t a) { return fixed(uint32_t(uint64_t(a)) << 16); }

// The library only flips vertically: a horizontal mirror is that flip plus a
// half turn, and both mirrors are a half turn alone.
void draw_sprite_mirrored(BITMAP* target, BITMAP* sprite, int left, int top, fixed a0, fixed a180,
                          fixed scale, int mirror) {
    switch (mirror) {
        case FLAG_MIRROR_X: rotate_scaled_sprite_v_flip(target, sprite, left, top, a180, scale); break;
        case FLAG_MIRROR_Y: rotate_scaled_sprite_v_flip(target, sprite, left, top, a0, scale); break;
        case MIRROR_BITS: rotate_scaled_sprite(target, sprite, left, top, a180, scale); break;
        default: rotate_scaled_sprite(target, sprite, left, top, a0, scale); break;
    }
}

// False when the library cannot draw the sprite at this place and scale
// without its fixed-point arithmetic overflowing, or at another depth.
bool library_can_draw(BITMAP* target, BITMAP* sprite, int64_t left, int64_t top, fixed scale) {
    if (bitmap_color_depth(sprite) != bitmap_color_depth(target)) return false;
    if (!library_can_place(left) || !library_can_place(top)) return false;
    int64_t scale_w = int64_t(sprite->w) * scale, scale_h = int64_t(sprite->h) * scale;
    return scale_w <= INT_MAX && scale_h <= INT_MAX && scale_w >= -INT_MAX && scale_h >= -INT_MAX;
}

void damage_turned_rows(BITMAP* target, BITMAP* sprite, int64_t top, fixed scale) {
    double sw = std::fabs(double(sprite->w) * fixtof(scale)), sh = std::fabs(double(sprite->h) * fixtof(scale));
    double centre = double(top) + sh / 2, reach = std::sqrt(sw * sw + sh * sh) / 2 + 2;
    damage_rows(target, int64_t(std::floor(centre - reach)), int64_t(std::ceil(centre + reach)));
}
