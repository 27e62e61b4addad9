// Graphics collections: files of numbered graphics with control points, in
// 8-bit palette or 16-bit direct colour, loaded whole into one registry slot
// and brought to the depth of the mode in force.
//
// The files are outside input: every count and size in them is checked
// against the file's length before anything is allocated, and every field is
// read byte by byte, little-endian, whatever the machine's order.
#include <allegro.h>
#include <sys/stat.h>

#include <climits>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <vector>

#include "graphics/graphics_local.h"
#include "base/file_formats.h"
#include "screen/screen_local.h"

namespace {

// Which slots hold a loaded file, so that an unload of anything else does
// nothing (an id pushed twice would later be handed out twice).
uint8_t slot_in_use[MAX_FILES];

// A file read with its real size known, so no read can be asked to go past it.
struct FPG_READER {
    FILE* file;
    uint64_t size;
    uint64_t offset;

    uint64_t left() const { return size - offset; }
    bool read(void* out, uint64_t n) {
        if (n > left() || std::fread(out, 1, n, file) != n) return false;
        offset += n;
        return true;
    }
    // Reads what the file still holds of n bytes; how many were read.
    uint64_t read_some(void* out, uint64_t n) {
        uint64_t k = n < left() ? n : left();
        k = std::fread(out, 1, k, file);
        offset += k;
        return k;
    }
};

struct FPG_HEADER {
    int32_t code, width, height, point_count;
};

enum class RECORD { STORED, END, FAILED };

bool open_reader(const char* path, FPG_READER& r) {
    r.file = open_regular_file(path);
    if (!r.file) return false;
    struct stat st;
    if (fstat(fileno(r.file), &st) != 0 || st.st_size < 0) {
        std::fclose(r.file);
        return false;
    }
    r.size = uint64_t(st.st_size);
    r.offset = 0;
    return true;
}

// False at the end of the collection: a header cut short is ignored.
bool read_header(FPG_READER& r, FPG_HEADER& h) {
    uint8_t raw[FPG_RECORD_HEADER];
    if (!r.read(raw, sizeof raw)) return false;
    h = FPG_HEADER{read_le32_signed(raw), read_le32_signed(raw + FPG_WIDTH_AT), read_le32_signed(raw + FPG_HEIGHT_AT),
                   read_le32_signed(raw + FPG_POINTS_AT)};
    return true;
}

// A graphic cut short by the end of the file is still stored, but no claim
// reserves more than the whole file is long: a few damaged bytes cannot ask
// for gigabytes. Beyond that the graphic is dropped and the collection ends.
bool claim_fits(const FPG_READER& r, uint64_t bytes) { return bytes <= r.left() || bytes <= r.size; }

// The point array, as x, y pairs in the machine's order. A negative count
// fails the load; points the file does not hold are zero. No points: out
// stays none.
RECORD read_points(FPG_READER& r, int32_t n, uint16_t*& out) {
    out = nullptr;
    if (n < 0) return RECORD::FAILED;
    uint64_t bytes = uint64_t(n) * FPG_POINT_SIZE;
    if (!claim_fits(r, bytes)) return RECORD::END;
    if (n == 0) return RECORD::STORED;
    std::vector<uint8_t> raw(bytes, 0);
    if (r.read_some(raw.data(), bytes) < bytes && std::ferror(r.file)) return RECORD::FAILED;
    out = static_cast<uint16_t*>(std::malloc(size_t(bytes)));
    if (!out) return RECORD::FAILED;
    for (uint64_t i = 0; i < uint64_t(n) * 2; ++i) out[i] = read_le16(&raw[2 * i]);
    return RECORD::STORED;
}

// A bitmap of the file's depth filled from the file, row by row; pixels the
// file does not hold are zero. A size that is not positive fails the load.
RECORD read_pixels(FPG_READER& r, int kind, int32_t w, int32_t h, BITMAP*& out) {
    out = nullptr;
    if (w <= 0 || h <= 0) return RECORD::FAILED;
    uint64_t row = uint64_t(w) * uint64_t(kind);
    uint64_t bytes = row * uint64_t(h);
    if (!claim_fits(r, bytes)) return RECORD::END;
    // The library sizes bitmaps with int arithmetic.
    if (bytes > uint64_t(INT_MAX)) return RECORD::FAILED;
    BITMAP* b = create_bitmap_ex(8 * kind, w, h);
    if (!b) return RECORD::FAILED;
    std::vector<uint8_t> raw(size_t(row), 0);
    for (int32_t y = 0; y < h; ++y) {
        uint64_t got = r.read_some(raw.data(), row);
        if (got < row) {
            if (std::ferror(r.file)) {
                destroy_bitmap(b);
                return RECORD::FAILED;
            }
            std::memset(raw.data() + got, 0, size_t(row - got));
        }
        if (kind == FPG_8BIT) {
            std::memcpy(b->line[y], raw.data(), size_t(row));
        } else {
            uint16_t* line = reinterpret_cast<uint16_t*>(b->line[y]);
            for (int32_t x = 0; x < w; ++x) line[x] = read_le16(&raw[2 * size_t(x)]);
        }
    }
    out = b;
    return RECORD::STORED;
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
    if (kind == FPG_16BIT && current_depth > 8 && bgr16) reencode_bgr16(b);
    if (8 * kind != current_depth && !convert_bitmap_depth(b)) return false;
    if (palette_locked && current_depth == 8 && kind == FPG_8BIT) remap_to_palette(b, file_palette);
    return true;
}

RECORD load_record(FPG_READER& r, int kind, const uint8_t* file_palette, CGRAPHIC_FILE& table) {
    FPG_HEADER h;
    if (!read_header(r, h)) return RECORD::END;
    uint16_t* points = nullptr;
    RECORD got = read_points(r, h.point_count, points);
    if (got != RECORD::STORED) return got;
    BITMAP* b = nullptr;
    got = read_pixels(r, kind, h.width, h.height, b);
    if (got == RECORD::STORED && !adapt_to_mode(b, kind, file_palette)) got = RECORD::FAILED;
    if (got != RECORD::STORED) {
        if (b) destroy_bitmap(b);
        std::free(points);
        return got;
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

// An 8-bit file whose palette block is cut short (no file_palette) ends
// there: an empty collection, and the palette stays as it was.
int load_records(FPG_READER& r, int kind, const uint8_t* file_palette) {
    int slot = choose_slot();
    if (slot < 0) return 0;
    if (kind == FPG_8BIT && file_palette) set_palette_from_rgb3(file_palette);
    CGRAPHIC_FILE& table = resources.files[slot];
    RECORD result = RECORD::END;
    if (kind != FPG_8BIT || file_palette)
        while ((result = load_record(r, kind, file_palette, table)) == RECORD::STORED) {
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

}  // namespace

// 0 not a collection (or unreadable), 1 8-bit, 2 16-bit.
int detect_fpg_kind(const char* path) {
    if (!path) return FPG_NONE;
    FILE* f = open_regular_file(path);
    if (!f) return FPG_NONE;
    uint8_t head[FILE_SIGNATURE_SIZE];
    size_t got = std::fread(head, 1, sizeof head, f);
    std::fclose(f);
    if (got < 7) return FPG_NONE;
    if (has_file_signature(head, got, FPG8_SIGNATURE)) return FPG_8BIT;
    if (has_file_signature(head, got, FPG16_SIGNATURE)) return FPG_16BIT;
    return FPG_NONE;
}

// The new file id (1..999), or 0. A graphic with an impossible size or point
// count fails the whole load; one cut short by the end of the file is stored
// and ends the collection. An 8-bit file's palette is
// taken over first.
int load_fpg(const char* path) {
    int kind = detect_fpg_kind(path);
    if (kind == FPG_NONE) return 0;
    FPG_READER r;
    if (!open_reader(path, r)) return 0;
    uint8_t signature[FILE_SIGNATURE_SIZE];
    uint8_t block[FPG_PALETTE_BLOCK] = {};
    int id = 0;
    // A 7-byte file is a signature without its spare byte: an empty collection.
    uint64_t signature_bytes = r.size < FILE_SIGNATURE_SIZE ? r.size : FILE_SIGNATURE_SIZE;
    if (r.read(signature, signature_bytes)) {
        bool palette = kind == FPG_8BIT && r.read(block, sizeof block);
        id = load_records(r, kind, kind != FPG_8BIT || palette ? block : nullptr);
    }
    std::fclose(r.file);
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
