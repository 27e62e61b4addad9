/*
 * Reads PNG pictures into Picture and writes them back with libpng, entirely in memory through
 * custom read and write callbacks. Reading yields either one index byte per pixel with the PNG's
 * palette and per-entry alpha, or four RGBA bytes per pixel whatever the source's colour type.
 * libpng reports errors through on_error, which stores the message in an ErrorSink and jumps back
 * to the setjmp in read_png_bytes or png_bytes; each then frees libpng's state and returns false.
 * indexed_picture and rgba_of build and flatten Pictures for callers.
 */
#include <png.h>

#include <cerrno>
#include <csetjmp>
#include <cstdio>
#include <cstring>
#include <memory>

#include "formats.h"

namespace formats {

namespace {

// Receives libpng's error text; snprintf cuts anything longer than 199 characters.
struct ErrorSink {
    char message[200] = "";
};

// libpng's error handler must not return, so after saving the message it jumps to the caller's
// setjmp.
void on_error(png_structp png, png_const_charp msg) {
    auto* sink = static_cast<ErrorSink*>(png_get_error_ptr(png));
    std::snprintf(sink->message, sizeof sink->message, "%s", msg);
    png_longjmp(png, 1);
}
// Warnings are ignored.
void on_warning(png_structp, png_const_charp) {}

// Write callback: each chunk libpng produces is appended to the Bytes given to png_set_write_fn.
void append(png_structp png, png_bytep data, png_size_t n) {
    auto* out = static_cast<Bytes*>(png_get_io_ptr(png));
    out->insert(out->end(), data, data + n);
}
void flush(png_structp) {}

// Larger pictures than any graphic the runtime could hold are refused before
// their rows are allocated.
constexpr png_uint_32 MAX_SIDE = 16384;
// 16 << 20 is 16,777,216 pixels, a 4096x4096 picture.
constexpr uint64_t MAX_PIXELS = 16u << 20;

struct PngInput {
    const Bytes* data;
    size_t at;
};

// Read callback; a read past the end raises a libpng error, which on_error turns into the
// cut-short failure.
void from_memory(png_structp png, png_bytep out, png_size_t n) {
    auto* s = static_cast<PngInput*>(png_get_io_ptr(png));
    if (n > s->data->size() - s->at) png_error(png, "cut short");
    std::memcpy(out, s->data->data() + s->at, n);
    s->at += n;
}

}  // namespace

bool read_png(const std::string& path, Picture& out, std::string& error) {
    out = Picture{};
    Bytes data;
    // A compressed picture of MAX_PIXELS is far smaller than this.
    if (!read_file(path, data, error, uint64_t(256) << 20)) return false;
    return read_png_bytes(data, out, error);
}

bool read_png_bytes(const Bytes& data, Picture& out, std::string& error) {
    out = Picture{};
    // The 8 signature bytes are checked here, so the source starts after them and
    // png_set_sig_bytes tells libpng they are consumed.
    if (data.size() < 8 || png_sig_cmp(data.data(), 0, 8) != 0) {
        error = "not a PNG picture";
        return false;
    }
    PngInput source{&data, 8};
    ErrorSink sink;
    png_structp png = png_create_read_struct(PNG_LIBPNG_VER_STRING, &sink, on_error, on_warning);
    // info is made only if the read struct was, and a failure of either frees what exists.
    png_infop info = png ? png_create_info_struct(png) : nullptr;
    if (!info) {
        if (png) png_destroy_read_struct(&png, nullptr, nullptr);
        error = "out of memory";
        return false;
    }
    // Everything changed after setjmp lives on the heap, so a jump back finds it intact.
    auto rows = std::make_unique<std::vector<png_bytep>>();
    // Reached again through png_longjmp on any libpng error; the partly filled picture is
    // discarded so the caller sees an empty one.
    if (setjmp(png_jmpbuf(png))) {
        png_destroy_read_struct(&png, &info, nullptr);
        out = Picture{};
        error = std::string("damaged PNG picture (") + sink.message + ")";
        return false;
    }
    png_set_read_fn(png, &source, from_memory);
    png_set_sig_bytes(png, 8);
    // Sides over 16384 are refused inside png_read_info, before any row memory is sized.
    png_set_user_limits(png, MAX_SIDE, MAX_SIDE);
    png_read_info(png, info);
    png_uint_32 w = png_get_image_width(png, info), h = png_get_image_height(png, info);
    int type = png_get_color_type(png, info), depth = png_get_bit_depth(png, info);
    // Each side may pass alone yet the product not: 5000x4000 is 20,000,000 pixels and is refused.
    if (uint64_t(w) * h > MAX_PIXELS) png_error(png, "picture too large");
    out.indexed = type == PNG_COLOR_TYPE_PALETTE;
    if (depth == 16) png_set_strip_16(png);
    if (out.indexed) {
        // Indices of 1, 2 or 4 bits are unpacked to one byte each.
        png_set_packing(png);
        png_colorp plte = nullptr;
        int n = 0;
        png_get_PLTE(png, info, &plte, &n);
        for (int i = 0; i < n; ++i) out.palette.push_back({plte[i].red, plte[i].green, plte[i].blue});
        // Every palette entry is opaque unless tRNS gives it an alpha; tRNS entries beyond the
        // palette are ignored.
        out.alpha.assign(out.palette.size(), 255);
        png_bytep trns = nullptr;
        int nt = 0;
        if (png_get_tRNS(png, info, &trns, &nt, nullptr))
            for (int i = 0; i < nt && i < n; ++i) out.alpha[i] = trns[i];
    } else {
        // These transforms bring every other colour type to 8-bit RGBA: grey is widened and copied
        // to three channels, tRNS becomes an alpha channel, and a picture without alpha gets an
        // opaque 0xFF filler after each pixel.
        if (type == PNG_COLOR_TYPE_GRAY && depth < 8) png_set_expand_gray_1_2_4_to_8(png);
        if (type == PNG_COLOR_TYPE_GRAY || type == PNG_COLOR_TYPE_GRAY_ALPHA) png_set_gray_to_rgb(png);
        if (png_get_valid(png, info, PNG_INFO_tRNS)) png_set_tRNS_to_alpha(png);
        else if (!(type & PNG_COLOR_MASK_ALPHA)) png_set_add_alpha(png, 0xFF, PNG_FILLER_AFTER);
    }
    // Lets png_read_image undo interlacing, so rows arrive whole.
    png_set_interlace_handling(png);
    png_read_update_info(png, info);
    size_t channels = out.indexed ? 1 : 4;
    // After the transforms each row must be exactly width bytes (indexed) or 4*width; any other
    // layout is refused before rows are read into the buffer.
    if (png_get_rowbytes(png, info) != w * channels) png_error(png, "unexpected row layout");
    out.width = static_cast<int>(w);
    out.height = static_cast<int>(h);
    out.pixels.resize(size_t(w) * h * channels);
    rows->resize(h);
    // Row pointers point straight into out.pixels, so libpng fills the picture in place.
    for (png_uint_32 y = 0; y < h; ++y) (*rows)[y] = &out.pixels[y * w * channels];
    png_read_image(png, rows->data());
    png_read_end(png, nullptr);
    png_destroy_read_struct(&png, &info, nullptr);
    return true;
}

bool png_bytes(const Picture& picture, Bytes& out, std::string& error) {
    out.clear();
    // libpng cannot write a picture with no rows or columns, so that case is refused first.
    if (picture.width <= 0 || picture.height <= 0) {
        error = "a PNG picture cannot be empty";
        return false;
    }
    ErrorSink sink;
    png_structp png = png_create_write_struct(PNG_LIBPNG_VER_STRING, &sink, on_error, on_warning);
    png_infop info = png ? png_create_info_struct(png) : nullptr;
    if (!info) {
        if (png) png_destroy_write_struct(&png, nullptr);
        error = "out of memory";
        return false;
    }
    // Kept on the heap, as on the read side, so this state survives a jump back to setjmp.
    auto rows = std::make_unique<std::vector<png_bytep>>(picture.height);
    auto plte = std::make_unique<std::vector<png_color>>();
    if (setjmp(png_jmpbuf(png))) {
        png_destroy_write_struct(&png, &info);
        error = std::string("cannot make the PNG picture (") + sink.message + ")";
        return false;
    }
    png_set_write_fn(png, &out, append, flush);
    size_t channels = picture.indexed ? 1 : 4;
    // Always 8 bits per sample and not interlaced; pixels must already be one index byte or four
    // RGBA bytes each.
    png_set_IHDR(png, info, picture.width, picture.height, 8,
                 picture.indexed ? PNG_COLOR_TYPE_PALETTE : PNG_COLOR_TYPE_RGB_ALPHA, PNG_INTERLACE_NONE,
                 PNG_COMPRESSION_TYPE_DEFAULT, PNG_FILTER_TYPE_DEFAULT);
    if (picture.indexed) {
        for (const auto& c : picture.palette) plte->push_back({c[0], c[1], c[2]});
        png_set_PLTE(png, info, plte->data(), static_cast<int>(plte->size()));
        // tRNS is written only up to the last non-opaque entry: alpha {0, 255, 128, 255, ...}
        // writes three entries, and an all-opaque palette writes none.
        int last = -1;
        for (size_t i = 0; i < picture.alpha.size(); ++i)
            if (picture.alpha[i] != 255) last = static_cast<int>(i);
        if (last >= 0) png_set_tRNS(png, info, picture.alpha.data(), last + 1, nullptr);
    }
    png_write_info(png, info);
    for (int y = 0; y < picture.height; ++y)
        (*rows)[y] = const_cast<png_bytep>(&picture.pixels[size_t(y) * picture.width * channels]);
    png_write_image(png, rows->data());
    png_write_end(png, nullptr);
    png_destroy_write_struct(&png, &info);
    return true;
}

Picture indexed_picture(int width, int height, std::vector<uint8_t> indices, const Palette& palette) {
    Picture p;
    p.width = width;
    p.height = height;
    p.indexed = true;
    p.pixels = std::move(indices);
    // All 256 entries go through expand6; the indices are taken as given, one per pixel.
    for (int i = 0; i < 256; ++i)
        p.palette.push_back({expand6(palette[3 * i]), expand6(palette[3 * i + 1]), expand6(palette[3 * i + 2])});
    p.alpha.assign(256, 255);
    // Index 0 is transparent and every other index opaque.
    p.alpha[0] = 0;
    return p;
}

std::vector<uint8_t> rgba_of(const Picture& picture) {
    // A non-indexed Picture already holds RGBA and is returned as is.
    if (!picture.indexed) return picture.pixels;
    std::vector<uint8_t> out;
    out.reserve(picture.pixels.size() * 4);
    for (uint8_t i : picture.pixels) {
        // An index past the palette becomes transparent black, 0,0,0,0.
        bool known = i < picture.palette.size();
        for (int k = 0; k < 3; ++k) out.push_back(known ? picture.palette[i][k] : 0);
        out.push_back(known ? picture.alpha[i] : 0);
    }
    return out;
}

}  // namespace formats
