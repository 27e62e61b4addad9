// The mouse pointer on the game area: the device's position brought from the
// display to the game's pixels, the hot spot of the pointer's graphic, and
// the pointer drawn like a process.
#include <allegro.h>

#include "devices/devices_local.h"
#include "graphics/graphics_local.h"
#include "screen/screen_local.h"

namespace {

// The pointer's top-left corner relative to (x, y) once the graphic's hot
// spot, its size and its angle are applied.
void place_pointer_hot_spot(const CGRAPHIC& g) {
    CMOUSE& m = mouse;
    if (!use_control_point || g.point_count < 1 || !g.points) {
        m.hot_x = m.hot_y = 0;
        return;
    }
    int px = g.points[0], py = g.points[1];
    int cx = (m.flags == FLAG_MIRROR_X || m.flags == FLAG_MIRROR_Y) ? m.x - (g.bitmap->w - px) : m.x - px;
    int cy = m.y - py;
    if (m.size != 100) {
        cx = int((int64_t(cx) * m.size + int64_t(100 - m.size) * m.x) / 100);
        cy = int((int64_t(cy) * m.size + int64_t(100 - m.size) * m.y) / 100);
    }
    int a = m.angle / 1000;
    if (m.flags == FLAG_MIRROR_Y || m.flags == MIRROR_BITS) a += 180;
    int t = a % 360;
    if (a < 0) t += 360;
    if (t != 0 && t != 360) {
        double s = sin_table[t], c = cos_table[t];
        double ox = cx, oy = cy, x = m.x, y = m.y;
        cx = int(ox * c - oy * s + x * (1 - c) + y * s + 0.5);
        cy = int(ox * s + oy * c + y * (1 - c) - x * s + 0.5);
    }
    m.hot_x = cx - m.x;
    m.hot_y = cy - m.y;
}

}  // namespace

void update_mouse() {
    CMOUSE& m = mouse;
    if (devices.mouse_ready) {
        poll_mouse();
        if (m.x != m.device_x || m.y != m.device_y) {
            int px = m.x, py = m.y;
            game_to_display(px, py);
            position_mouse(px, py);
        }
        if (m.speed != m.applied_speed) set_mouse_speed(m.speed, m.speed);
    }
    m.applied_speed = m.speed;
    int dx = mouse_x, dy = mouse_y;
    display_to_game(dx, dy);
    m.x = m.device_x = dx;
    m.y = m.device_y = dy;
    m.left = uint8_t(mouse_b & 1);
    m.right = uint8_t(mouse_b & 2);
    m.middle = uint8_t(mouse_b & 4);
    const CGRAPHIC* g = find_graphic(m.file, m.graph);
    if (g && g->bitmap) place_pointer_hot_spot(*g);
}

// The pointer's graphic with its hot spot on the mouse position (worked out
// by update_mouse), mirrored by its flags like a process.
void draw_mouse_pointer(CMOUSE& m, BITMAP* target) {
    BITMAP* b = graphic_bitmap(m.file, m.graph);
    if (!b || !target) return;
    // A graphic of another depth (loaded before a mode change) would be read
    // with the wrong pixel size: processes skip such graphics too.
    if (bitmap_color_depth(b) != bitmap_color_depth(target)) return;
    clip_to_region(target, m.region);
    int x = m.x + m.hot_x, y = m.y + m.hot_y;
    fixed scale = ftofix(m.size / 100.0);
    damage_turned_rows(target, b, y, scale);
    int64_t a = -int64_t(m.angle) / 1000;
    switch (m.flags) {
    case MIRROR_BITS:
        rotate_scaled_sprite(target, b, x, y, library_angle(a + 180), scale);
        break;
    case FLAG_MIRROR_X:
        rotate_scaled_sprite_v_flip(target, b, x, y, library_angle(a + 180), scale);
        break;
    case FLAG_MIRROR_Y:
        rotate_scaled_sprite_v_flip(target, b, x, y, library_angle(a), scale);
        break;
    default:
        rotate_scaled_sprite(target, b, x, y, library_angle(a), scale);
        break;
    }
}
