// Graphics collections are outside input: whatever sizes, counts and codes a
// file claims, loading must read and write only what it holds, allocate no
// more than it can fill, and leave every stored graphic whole. The tools'
// strict reading of the same bytes goes through the same reader: what it
// accepts the runtime loads, and writing it back gives the very bytes.
#include <allegro.h>
#include <unistd.h>

#include <cstdint>
#include <cstdlib>

#include "base/formats.h"
#include "fuzz/scratch_file.h"
#include "runtime/vexo_testing.h"

namespace {
int fd = -1;

// Byte 7 is never looked at by the loader, so it picks the conditions of the
// load: bit 0 a 16-bit mode, bit 1 a locked palette.
void choose_conditions(const uint8_t* data, size_t size) {
    uint8_t choice = size > 7 ? data[7] : 0;
    set_colour_depth(choice & 1 ? 16 : 8);
    set_mode(0);
    set_palette_lock(choice & 2 ? 1 : 0);
}

// Every stored graphic has a bitmap of the mode's depth and readable points.
void check_graphics(int id) {
    const CGRAPHIC_FILE& f = resources.files[id - 1];
    if (!f.initialised) return;
    unsigned sum = 0;
    for (const CGRAPHIC& g : f.entries) {
        if (!g.bitmap) continue;
        if (g.bitmap->w <= 0 || g.bitmap->h <= 0 || bitmap_color_depth(g.bitmap) != get_colour_depth()) std::abort();
        for (int32_t i = 0; i < g.point_count * 2; ++i) sum += g.points[i];
        sum += unsigned(getpixel(g.bitmap, g.bitmap->w - 1, g.bitmap->h - 1));
    }
    if (sum == 0xFFFFFFFFu) std::abort();  // keeps the reads
}
}  // namespace

extern "C" int LLVMFuzzerInitialize(int*, char***) {
    if (!start_runtime_headless()) std::abort();
    fd = open_scratch_file("fpg");
    return 0;
}

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
    if (fd < 0 || ftruncate(fd, 0) != 0 || pwrite(fd, data, size, 0) != ssize_t(size)) return 0;
    choose_conditions(data, size);
    int id = load_fpg(scratch_path().c_str());
    if (id) {
        check_graphics(id);
        unload_fpg(id);
    }

    formats::Bytes bytes(data, data + size);
    formats::Fpg strict;
    std::string error;
    if (formats::parse_fpg(bytes, strict, error)) {
        if (formats::fpg_bytes(strict) != bytes) std::abort();
        // Only a graphic without pixels is kept by the tools and refused by
        // the runtime.
        bool drawable = true;
        for (const formats::FpgGraphic& g : strict.graphics) drawable = drawable && g.width > 0 && g.height > 0;
        if (drawable && !id) std::abort();
    } else if (error.empty()) {
        std::abort();
    }
    // A failed load keeps the freed id it took; start afresh before ids run out.
    if (resources.file_count > 900) reset_graphics_state();
    return 0;
}
