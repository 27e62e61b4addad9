// Graphics collections: files of numbered graphics with control points, in
// 8-bit palette or 16-bit direct colour, loaded whole into one registry slot
// and brought to the depth of the mode in force.
//
// The files are outside input, read through the format library's lenient
// reader: it checks every count and size against the file's length before
// anything is allocated, and reads every field byte by byte, little-endian.
#include <allegro.h>

#include <climits>
#include <cstdio>
#include <cstdlib>
#include <cstring>

#include "base/formats.h"
#include "graphics/graphics_local.h"
#include "screen/screen_local.h"

namespace {

// Which slots hold a loaded file, so that an unload of anything else does
// nothing (an id pushed twice would later be handed out twice).
uint8_t slot_in_use[MAX_FILES];

enum class RECORD { STORED, END, FAILED };

// The point array, as x, y pairs in the machine's order; none without points.
bool read_points(formats::FpgReader& r, int32_t n, uint16_t*& out) {
    out = nullptr;
    if (n == 0) return true;
    out = static_cast<uint16_t*>(std::malloc(size_t(n) * 2 * sizeof(uint16_t)));
    if (out && r.read_points(out)) return true;
    std::free(out);
    out = nullptr;
    return false;
}

// A bitmap of the file's depth filled from the file.
BITMAP* read_pixels(formats::FpgReader& r, int kind, int32_t w, int32_t h) {
    // The library sizes bitmaps with int arithmetic.
    if (uint64_t(w) * uint64_t(h) * uint64_t(kind) > uint64_t(INT_MAX)) return nullptr;
    BITMAP* b = create_bitmap_ex(8 * kind, w, h);
    if (!b) return nullptr;
    BITMAP_ROWS rows(b);
    if (r.read_pixels(rows)) return b;
    destroy_bitmap(b);
    return nullptr;
}

// The file keeps red in the high bits; this library's 16-bit format keeps it
// in the low ones, so each colour is rebuilt from its fields.
void reencode_bgr16(BITMAP* b) {
    for (int y = 0; y < b->h; ++y) {
        uint16_t* row = reinterpret_cast<uint16_t*>(b->line[y]);
        for (int x = 0; x < b->w; ++x) {
            unsigned c = row[x];
            row[x] = uint16_t(makecol16(int(c >> 11) << 3, int((c >> 5) & 63) << 2, int(c & 31) << 3));
        }
    }
}

// Brings a freshly read graphic to the mode's depth and colours.
bool adapt_to_mode(BITMAP*& b, int kind, const uint8_t* file_palette) {
    if (kind == FPG_16BIT && video_state.current_depth > 8 && video_state.bgr16) reencode_bgr16(b);
    if (8 * kind != video_state.current_depth && !convert_bitmap_depth(b)) return false;
    if (palette_state.palette_locked && video_state.current_depth == 8 && kind == FPG_8BIT)
        remap_to_palette(b, file_palette);
    return true;
}

// A graphic whose points or pixels the file does not hold whole is stored
// with the rest zero; the next record then finds the end of the file.
RECORD load_record(formats::FpgReader& r, int kind, CGRAPHIC_FILE& table) {
    formats::FpgRecord h;
    formats::FpgReader::Step step = r.next(h);
    if (step != formats::FpgReader::GRAPHIC) return step == formats::FpgReader::END ? RECORD::END : RECORD::FAILED;
    uint16_t* points = nullptr;
    if (!read_points(r, h.point_count, points)) return RECORD::FAILED;
    BITMAP* b = read_pixels(r, kind, h.width, h.height);
    if (!b || !adapt_to_mode(b, kind, r.palette().data())) {
        if (b) destroy_bitmap(b);
        std::free(points);
        return RECORD::FAILED;
    }
    // Codes outside 0..1023 are refused by the table; the graphic is dropped.
    if (!store_graphic(table, unsigned(h.code), b, points, h.point_count)) {
        destroy_bitmap(b);
        std::free(points);
    }
    return RECORD::STORED;
}

// The slot the next load goes to, or -1 when ids 1..999 are all taken.
int choose_slot() {
    if (uint16_t id = pop_free_id(resources.file_ids)) return id - 1;
    return resources.file_count < MAX_FILES ? resources.file_count : -1;
}

// An 8-bit file whose palette block is cut short ends there: an empty
// collection, and the palette stays as it was.
int load_records(formats::FpgReader& r, int kind) {
    int slot = choose_slot();
    if (slot < 0) return 0;
    if (kind == FPG_8BIT && r.has_palette()) set_palette_from_rgb3(r.palette().data());
    CGRAPHIC_FILE& table = resources.files[slot];
    RECORD result;
    while ((result = load_record(r, kind, table)) == RECORD::STORED) {
    }
    if (result == RECORD::FAILED) {
        // A failed load keeps no graphics: a later load into this slot must
        // not show them under its own id.
        release_graphics(table);
        return 0;
    }
    if (slot == resources.file_count) resources.file_count += 1;
    slot_in_use[slot] = 1;
    return slot + 1;
}

int kind_of(formats::Depth depth) { return depth == formats::Depth::bits8 ? FPG_8BIT : FPG_16BIT; }

}  // namespace

// 0 not a collection (or unreadable), 1 8-bit, 2 16-bit.
int detect_fpg_kind(const char* path) {
    if (!path) return FPG_NONE;
    FILE* f = open_regular_file(path);
    if (!f) return FPG_NONE;
    uint8_t head[FILE_SIGNATURE_SIZE];
    formats::Source source(f);
    uint64_t got = source.read_some(head, sizeof head);
    std::fclose(f);
    formats::Depth depth;
    return formats::fpg_depth_of(head, size_t(got), depth) ? kind_of(depth) : FPG_NONE;
}

// The new file id (1..999), or 0. A graphic with an impossible size or point
// count fails the whole load; one cut short by the end of the file is stored
// and ends the collection. An 8-bit file's palette is taken over first.
int load_fpg(const char* path) {
    if (detect_fpg_kind(path) == FPG_NONE) return 0;
    FILE* f = open_regular_file(path);
    if (!f) return 0;
    formats::Source source(f);
    formats::FpgReader r(source, formats::Reading::lenient);
    int id = r.start() ? load_records(r, kind_of(r.depth())) : 0;
    std::fclose(f);
    return id;
}

// Unloading an id that is not loaded does nothing.
void unload_fpg(int id) {
    if (id < 1 || id > MAX_FILES || !slot_in_use[id - 1]) return;
    release_graphics(resources.files[id - 1]);
    push_free_id(resources.file_ids, uint16_t(id - 1));
    slot_in_use[id - 1] = 0;
}

void forget_loaded_files() { std::memset(slot_in_use, 0, sizeof slot_in_use); }
