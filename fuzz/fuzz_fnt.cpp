// Font files are outside input: whatever their character table says, loading,
// measuring and drawing must stay inside the file and inside the glyphs. The
// tools' strict reading goes through the same reader: what it accepts the
// runtime loads, and it reads back what it writes.
#include <allegro.h>
#include <unistd.h>

#include <cstdint>
#include <cstdlib>

#include "base/formats.h"
#include "fuzz/scratch_file.h"
#include "runtime/vexo_testing.h"

namespace {
BITMAP* target = nullptr;
int fd = -1;
}  // namespace

extern "C" int LLVMFuzzerInitialize(int*, char***) {
    if (!start_runtime_headless() || !set_mode(8)) std::abort();
    target = create_bitmap(64, 32);
    fd = open_scratch_file("fnt");
    return 0;
}

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
    if (fd < 0 || ftruncate(fd, 0) != 0 || pwrite(fd, data, size, 0) != ssize_t(size)) return 0;
    int id = load_fnt(scratch_path().c_str());

    formats::Fnt strict, again;
    std::string error;
    if (formats::parse_fnt(formats::Bytes(data, data + size), strict, error)) {
        if (!id || !formats::parse_fnt(formats::fnt_bytes(strict), again, error)) std::abort();
        for (size_t c = 0; c < strict.chars.size(); ++c)
            if (again.chars[c].width != strict.chars[c].width || again.chars[c].pixels != strict.chars[c].pixels)
                std::abort();
    }
    if (!id) return 0;
    if (id != 1) std::abort();  // every earlier font was unloaded

    // Every character, the space included, through measuring and drawing.
    static char all[256];
    for (int c = 1; c < 256; ++c) all[c - 1] = char(c);
    int w, h;
    measure_text_spaced(id, all, 1, w, h);
    clear_bitmap(target);
    draw_text(target, id, 0, 0, 4, 1, -1, all, 1);
    unload_fnt(id);
    return 0;
}
