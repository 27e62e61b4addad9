// Palette files are outside input: any bytes, any length, must neither crash
// nor read past the file, and every colour taken over is a 6-bit value the
// library's tables can index. The tools read the same block through the same
// reader: where they accept a file the runtime loads too, the colours agree.
#include <allegro.h>
#include <unistd.h>

#include <cstdint>
#include <cstdlib>

#include "base/formats.h"
#include "formats/formats.h"
#include "fuzz/scratch_file.h"
#include "runtime/vexo_testing.h"

namespace {
// No image extension: files without a palette signature go to the library's
// image loader, which refuses names it has no format for.
int fd = -1;
BITMAP* sample = nullptr;
}  // namespace

extern "C" int LLVMFuzzerInitialize(int*, char***) {
    if (!start_runtime_headless() || !set_mode(0)) std::abort();
    fd = open_scratch_file("palette");
    sample = create_bitmap_ex(8, 16, 16);
    return 0;
}

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
    if (fd < 0 || ftruncate(fd, 0) != 0 || pwrite(fd, data, size, 0) != ssize_t(size)) return 0;
    set_palette_lock(0);
    load_pal(scratch_path().c_str());
    for (const CPALETTE_ENTRY& c : game_palette)
        if (c.r > 63 || c.g > 63 || c.b > 63) std::abort();

    formats::Palette strict;
    std::string error;
    formats::PaletteHolder holder = formats::palette_holder(data, size);
    bool runtime_reads = holder == formats::PaletteHolder::PAL || holder == formats::PaletteHolder::FPG8 ||
                         holder == formats::PaletteHolder::MAP;
    if (runtime_reads && formats::read_palette(scratch_path(), strict, error))
        for (int i = 0; i < 256; ++i) {
            const CPALETTE_ENTRY& c = game_palette[i];
            if (c.r != strict[3 * i] || c.g != strict[3 * i + 1] || c.b != strict[3 * i + 2]) std::abort();
        }

    // The file's colours through the nearest-colour remap, as a locked load does.
    uint8_t file_colours[768];
    for (size_t i = 0; i < sizeof file_colours; ++i) file_colours[i] = size ? data[i % size] : 0;
    for (int i = 0; i < 256; ++i) putpixel(sample, i % 16, i / 16, i);
    remap_to_palette(sample, file_colours);
    if (getpixel(sample, 0, 0) != 0) std::abort();
    return 0;
}
