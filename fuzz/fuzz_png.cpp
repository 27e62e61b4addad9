// PNG pictures are outside input to the content tools: whatever the bytes,
// the reader returns a picture or a refusal, reserves nothing beyond the size
// limit, and a picture it accepts has every pixel and writes back the same.
#include <cstdint>
#include <cstdlib>

#include "formats/formats.h"

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
    formats::Bytes bytes(data, data + size);
    formats::Picture pic;
    std::string error;
    if (!formats::read_png_bytes(bytes, pic, error)) {
        if (error.empty()) std::abort();
        return 0;
    }
    size_t channels = pic.indexed ? 1 : 4;
    if (pic.width <= 0 || pic.height <= 0 || pic.pixels.size() != size_t(pic.width) * pic.height * channels)
        std::abort();
    if (pic.indexed && pic.alpha.size() != pic.palette.size()) std::abort();
    std::vector<uint8_t> rgba = formats::rgba_of(pic);
    if (rgba.size() != size_t(pic.width) * pic.height * 4) std::abort();

    formats::Bytes again;
    formats::Picture back;
    if (!formats::png_bytes(pic, again, error) || !formats::read_png_bytes(again, back, error)) std::abort();
    if (back.pixels != pic.pixels || back.width != pic.width || back.height != pic.height) std::abort();
    return 0;
}
