// Run-time maps and pixel primitives: blank graphics made while running,
// single pixels of graphics and of the background, pasting graphics onto
// each other or onto the background, recolouring, and raw files.
#include <allegro.h>
#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <climits>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <string>
#include <vector>

#include "base/file_write.h"
#include "graphics/graphics_local.h"
#include "graphics/sprite_cache.h"
#include "screen/screen_local.h"

namespace {

BITMAP* bitmap_if_ready(int file, int graph) { return video_state.video_ready ? graphic_bitmap(file, graph) : nullptr; }

bool inside(BITMAP* b, int x, int y) { return x >= 0 && y >= 0 && x < b->w && y < b->h; }

// The library sizes bitmaps with int arithmetic.
bool bitmap_size_fits(int width, int height) { return int64_t(width) * height * 4 <= INT_MAX; }

// masked_blit reads the source in the target's pixel format.
void paste_masked(BITMAP* source, BITMAP* target, int sx, int sy, int tx, int ty, int w, int h) {
    if (bitmap_color_depth(source) != bitmap_color_depth(target)) return;
    masked_blit(source, target, sx, sy, tx, ty, w, h);
}

// Centred on (x, y), no control points; flags of mirror bits only mirror,
// any other value draws plainly.
void draw_transformed(BITMAP* target, BITMAP* sprite, int x, int y, int angle, int size, int flags) {
    int64_t left = int64_t(x) - ((int64_t(sprite->w) * size / 100) >> 1);
    int64_t top = int64_t(y) - ((int64_t(sprite->h) * size / 100) >> 1);
    fixed scale = ftofix(size / 100.0);
    if (!library_can_draw(target, sprite, left, top, scale)) return;
    int64_t d = -int64_t(angle) / 1000;
    fixed a0 = fixed(uint32_t((d * 32) / 45) << 16);
    fixed a180 = fixed(uint32_t(((d + 180) * 32) / 45) << 16);
    draw_sprite_mirrored(target, sprite, int(left), int(top), a0, a180, scale,
                         flags >= FLAG_MIRROR_X && flags <= MIRROR_BITS ? flags : 0);
}

// Visits every pixel column by column.
template <typename F>
void recolour(BITMAP* b, F change) {
    for (int x = 0; x < b->w; ++x)
        for (int y = 0; y < b->h; ++y) {
            int c = getpixel(b, x, y);
            int n = change(c);
            if (n != c) putpixel(b, x, y, n);
        }
}

}  // namespace

// ---------------------------------------------------------------------------
// Maps

// A new blank graphic filled with colour, its hot spot at the centre given;
// the result is its code (1000 for the first), or 0.
int create_map(int width, int height, int centre_x, int centre_y, int colour) {
    int16_t cx = int16_t(centre_x), cy = int16_t(centre_y);
    if (!video_state.video_ready || width <= 0 || height <= 0 || cx < 0 || cx >= width || cy < 0 || cy >= height ||
        colour < 0 || !bitmap_size_fits(width, height))
        return 0;
    BITMAP* b = create_bitmap(width, height);
    if (!b) return 0;
    clear_to_color(b, colour);
    uint16_t* point = static_cast<uint16_t*>(std::malloc(4));
    if (!point) {
        destroy_bitmap(b);
        return 0;
    }
    point[0] = uint16_t(cx);
    point[1] = uint16_t(cy);
    if (uint16_t p = pop_free_id(resources.map_ids)) {
        if (store_graphic(resources.maps, p - 1u, b, point, 1)) return p + FIRST_MAP_CODE - 1;
    } else if (int c = append_graphic(resources.maps, b, point, 1)) {
        return c + FIRST_MAP_CODE - 1;
    }
    destroy_bitmap(b);
    std::free(point);
    return 0;
}

// ---------------------------------------------------------------------------
// Pixels

namespace {
// The game reads its maps a pixel at a time many times a frame: a memory
// bitmap's pixel is read in place, not through the library's call.
unsigned read_pixel(BITMAP* b, int x, int y) {
    if (is_memory_bitmap(b)) {
        switch (bitmap_color_depth(b)) {
            case 8: return b->line[y][x];
            case 15:
            case 16: return reinterpret_cast<const uint16_t*>(b->line[y])[x];
            default: break;
        }
    }
    return unsigned(getpixel(b, x, y));
}
}  // namespace

// 0 both for a failed check and for a pixel of colour 0.
unsigned graphic_get_pixel(int file, int graph, int x, int y) {
    BITMAP* b = bitmap_if_ready(file, graph);
    return b && inside(b, x, y) ? read_pixel(b, x, y) : 0;
}

// Never creates the background.
unsigned background_get_pixel(int x, int y) {
    if (!screen_buffers.background_buffer || !video_state.video_ready ||
        !inside(screen_buffers.background_buffer, x, y))
        return 0;
    return read_pixel(screen_buffers.background_buffer, x, y);
}

void graphic_put_pixel(int file, int graph, int x, int y, int colour) {
    BITMAP* b = bitmap_if_ready(file, graph);
    if (colour < 0 || !b || !inside(b, x, y)) return;
    putpixel(b, x, y, colour);
    graphic_changed(file, graph);
}

void background_put_pixel(int x, int y, int colour) {
    if (!video_state.video_ready || !ensure_background() || !inside(screen_buffers.background_buffer, x, y)) return;
    putpixel(screen_buffers.background_buffer, x, y, colour);
    damage_rows(screen_buffers.background_buffer, y, y);
}

// ---------------------------------------------------------------------------
// The background

// The background's clip stays on the region afterwards and limits later
// drawing on it.
void draw_graphic_on_background(int file, int graph, int x, int y, int angle, int size, int flags, int region) {
    if (size <= 0) return;
    BITMAP* sprite = bitmap_if_ready(file, graph);
    if (!sprite || !ensure_background()) return;
    clip_to_region(screen_buffers.background_buffer, int8_t(region));
    draw_transformed(screen_buffers.background_buffer, sprite, x, y, angle, size, flags);
    // Turned and scaled about a control point: rare enough to mark it all.
    damage_rows(screen_buffers.background_buffer, 0, screen_buffers.background_buffer->h - 1);
}

// An opaque copy with control point 0 (or the centre) on (x, y).
void stamp_graphic_on_background(int file, int graph, int x, int y) {
    if (!video_state.video_ready) return;
    CGRAPHIC* g = find_graphic(file, graph);
    if (!g || !g->bitmap || !ensure_background()) return;
    BITMAP* b = g->bitmap;
    int left = x - (b->w >> 1), top = y - (b->h >> 1);
    if (g->point_count >= 1 && g->points && use_control_point) {
        left = x - g->points[0];
        top = y - g->points[1];
    }
    blit(b, screen_buffers.background_buffer, 0, 0, left, top, b->w, b->h);
    damage_rows(screen_buffers.background_buffer, top, int64_t(top) + b->h - 1);
}

void clear_background() {
    if (!video_state.video_ready) return;
    if (screen_buffers.background_buffer) {
        clear_bitmap(screen_buffers.background_buffer);
        damage_rows(screen_buffers.background_buffer, 0, screen_buffers.background_buffer->h - 1);
    }
    if (screen) clear_bitmap(screen);
}

// A graphic of the game's size covers the background; any other is centred.
void set_background_graphic(int file, int graph) {
    BITMAP* b = bitmap_if_ready(file, graph);
    if (!b || !ensure_background()) return;
    int left = (video_state.game_width - b->w) >> 1, top = (video_state.game_height - b->h) >> 1;
    blit(b, screen_buffers.background_buffer, 0, 0, left, top, b->w, b->h);
    damage_rows(screen_buffers.background_buffer, top, int64_t(top) + b->h - 1);
}

// The block at the region's corner of the back buffer lands at (x, y).
void capture_to_graphic(int region, int file, int graph, int x, int y, int width, int height) {
    int8_t r = int8_t(region);
    if (width <= 0 || height <= 0 || r < 0 || r >= REGION_COUNT) return;
    BITMAP* b = bitmap_if_ready(file, graph);
    if (!b || !screen_buffers.back_buffer) return;
    blit(screen_buffers.back_buffer, b, regions[r].x1, regions[r].y1, x, y, width, height);
    graphic_changed(file, graph);
}

// ---------------------------------------------------------------------------
// Graphics onto graphics (both of the same file)

void copy_graphic_block(int file, int target_graph, int target_x, int target_y, int source_graph, int source_x,
                        int source_y, int width, int height) {
    if (width <= 0 || height <= 0) return;
    BITMAP* target = bitmap_if_ready(file, target_graph);
    BITMAP* source = bitmap_if_ready(file, source_graph);
    if (target && source) paste_masked(source, target, source_x, source_y, target_x, target_y, width, height);
    graphic_changed(file, target_graph);
}

// The source's top-left corner at (x, y).
void paste_graphic(int file, int target_graph, int source_graph, int x, int y) {
    BITMAP* target = bitmap_if_ready(file, target_graph);
    BITMAP* source = bitmap_if_ready(file, source_graph);
    if (target && source) paste_masked(source, target, 0, 0, x, y, source->w, source->h);
    graphic_changed(file, target_graph);
}

void paste_graphic_transformed(int file, int target_graph, int source_graph, int x, int y, int angle, int size,
                               int flags) {
    if (size <= 0) return;
    BITMAP* target = bitmap_if_ready(file, target_graph);
    BITMAP* source = bitmap_if_ready(file, source_graph);
    if (target && source) draw_transformed(target, source, x, y, angle, size, flags);
    graphic_changed(file, target_graph);
}

// ---------------------------------------------------------------------------
// Recolouring (works without a mode too)

void replace_colour(int file, int graph, int from, int to) {
    BITMAP* b = graphic_bitmap(file, graph);
    if (b) recolour(b, [&](int c) { return c == from ? to : c; });
    graphic_changed(file, graph);
}

void swap_colours(int file, int graph, int a, int b) {
    BITMAP* bmp = graphic_bitmap(file, graph);
    if (bmp) recolour(bmp, [&](int c) { return c == a ? b : c == b ? a : c; });
    graphic_changed(file, graph);
}

// The table has 256 entries; in deeper modes pixels beyond it stay as they are.
void remap_colours(int file, int graph, const uint8_t* table) {
    BITMAP* b = graphic_bitmap(file, graph);
    if (b && table) recolour(b, [&](int c) { return c >= 0 && c <= 255 ? int(table[c]) : c; });
    graphic_changed(file, graph);
}

// ---------------------------------------------------------------------------
// Raw files

RAW_LOAD_HOOK raw_load_hook = nullptr;
RAW_SAVE_HOOK raw_save_hook = nullptr;

int load_raw(const char* path, void* buffer, size_t capacity) {
    if (!path || !buffer) return 0;
    return raw_load_hook ? raw_load_hook(path, buffer, capacity) : load_raw_file(path, buffer, capacity);
}

// Reads the whole file when its size is a multiple of 4 and fits the buffer.
// The buffer is only written once the whole file has been read.
int load_raw_file(const char* path, void* buffer, size_t capacity) {
    if (!path || !buffer) return 0;
    FILE* f = open_regular_file(path);
    if (!f) return 0;
    struct stat st;
    bool ok = fstat(fileno(f), &st) == 0 && st.st_size >= 0 && st.st_size % 4 == 0 &&
              uint64_t(st.st_size) <= capacity;
    std::vector<char> data;
    if (ok) {
        data.resize(size_t(st.st_size));
        ok = std::fread(data.data(), 1, data.size(), f) == data.size();
    }
    std::fclose(f);
    if (!ok) return 0;
    if (!data.empty()) std::memcpy(buffer, data.data(), data.size());
    return 1;
}

// Written whole beside the target and put in its place once on disk, so a
// crash or a full disk never loses the old contents; errno says why a save
// failed.
int save_raw(const char* path, const void* data, size_t length) {
    if (!path || !data || length == 0) return 0;
    if (raw_save_hook) return raw_save_hook(path, data, length);
    files::Replacement file;
    return file.open(path) && file.write(data, length) && file.commit() ? 1 : 0;
}
