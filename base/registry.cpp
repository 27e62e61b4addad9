// The resource registry: graphics files, the table of maps, fonts, sounds and
// songs, all by number.
#include "base/registry.h"

#include <allegro.h>

#include <cstdlib>
#include <cstring>

// All zero is the empty registry: it needs no constructor, so it is ready
// before any other static object is built, and gone after the last.
CRESOURCES resources;

// Registry settings: for the whole run; tests reset them.
uint8_t use_control_point = 1;

namespace {

// The graphics' change counts: the last one handed out, and how often it wrapped.
struct CCHANGE_COUNTS {
    uint32_t last = 0;
    uint32_t wraps = 0;
};
CCHANGE_COUNTS change_counts;

void empty_entry(CGRAPHIC& e) {
    if (e.bitmap) destroy_bitmap(e.bitmap);
    std::free(e.points);
    e = CGRAPHIC{nullptr, nullptr, 0, 0};
}

void initialise_if_needed(CGRAPHIC_FILE& t) {
    if (t.initialised) return;
    std::memset(t.entries, 0, sizeof t.entries);
    t.initialised = 1;
}

// The table owns what it stores; a graphic stored over another replaces it.
void put_entry(CGRAPHIC& e, BITMAP* bitmap, uint16_t* points, int32_t point_count) {
    if (e.bitmap && e.bitmap != bitmap) destroy_bitmap(e.bitmap);
    if (e.points != points) std::free(e.points);
    if (point_count == 0 || !points) {
        std::free(points);
        points = nullptr;
        point_count = 0;
    }
    e = CGRAPHIC{bitmap, points, point_count, new_change_count()};
}

}  // namespace

// ---------------------------------------------------------------------------
// Change counts

uint32_t new_change_count() {
    if (++change_counts.last == 0) {
        change_counts.wraps += 1;
        change_counts.last = 1;
    }
    return change_counts.last;
}

uint32_t change_count_wraps() { return change_counts.wraps; }

// ---------------------------------------------------------------------------
// Tables of graphics

int clear_table(CGRAPHIC_FILE& t) {
    t.count = 0;
    t.initialised = 0;
    return 0;
}

// 1 when stored; 0 (nothing stored, the caller keeps the bitmap and points)
// for an index above 1023, no bitmap or a negative point count.
int store_graphic(CGRAPHIC_FILE& t, unsigned index, BITMAP* bitmap, uint16_t* points, int32_t point_count) {
    if (index >= unsigned(GRAPHICS_PER_TABLE) || !bitmap || point_count < 0) return 0;
    initialise_if_needed(t);
    put_entry(t.entries[index], bitmap, points, point_count);
    return 1;
}

// The new 1-based position, or 0 when the table is full or the graphic bad.
int append_graphic(CGRAPHIC_FILE& t, BITMAP* bitmap, uint16_t* points, int32_t point_count) {
    if (t.count >= unsigned(GRAPHICS_PER_TABLE) || !bitmap || point_count < 0) return 0;
    initialise_if_needed(t);
    put_entry(t.entries[t.count], bitmap, points, point_count);
    t.count += 1;
    return int(t.count);
}

void release_graphics(CGRAPHIC_FILE& t) {
    if (!t.initialised) return;
    for (CGRAPHIC& e : t.entries) empty_entry(e);
    t.count = 0;
}

// ---------------------------------------------------------------------------
// The registry

// Codes 1..999 name a graphic of the file; FIRST_MAP_CODE onwards a map,
// whatever the file.
CGRAPHIC* find_graphic(int file, int graph) {
    if (graph <= 0) return nullptr;
    if (graph >= FIRST_MAP_CODE) {
        if (!resources.maps.initialised || graph >= FIRST_MAP_CODE + MAX_MAPS) return nullptr;
        return &resources.maps.entries[graph - FIRST_MAP_CODE];
    }
    if (file <= 0 || file > MAX_FILES) return nullptr;
    CGRAPHIC_FILE& f = resources.files[file - 1];
    return f.initialised ? &f.entries[graph] : nullptr;
}

// Shutdown teardown. Released references are emptied too, so a second call
// (tests start afresh this way) never releases anything twice.
void release_all_resources() {
    stop_midi();
    for (CSONG& s : resources.songs) {
        if (s.midi) destroy_midi(s.midi);
        s.midi = nullptr;
    }
    if (resources.maps.initialised) release_graphics(resources.maps);
    for (CGRAPHIC_FILE& f : resources.files)
        if (f.initialised) release_graphics(f);
    for (CFONT& f : resources.fonts) {
        if (!f.loaded) continue;
        for (BITMAP*& g : f.glyphs) {
            if (g) destroy_bitmap(g);
            g = nullptr;
        }
    }
    for (CSOUND& s : resources.sounds) {
        if (s.sample) destroy_sample(s.sample);
        s.sample = nullptr;
    }
}
