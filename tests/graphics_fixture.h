// Small builders shared by the graphics tests: graphics stored straight into
// the registry, graphics collection files written byte by byte, and a process
// that stands still where a test puts it.
#pragma once

#include <allegro.h>

#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <string>
#include <vector>

#include "support/test_support.h"

// A w x h graphic filled with colour, stored under code in file id `file`;
// points are x, y pairs.
inline BITMAP* put_graphic(int file, int code, int w, int h, int colour, const std::vector<uint16_t>& points = {}) {
    BITMAP* b = create_bitmap(w, h);
    clear_to_color(b, colour);
    uint16_t* copy = nullptr;
    if (!points.empty()) {
        copy = static_cast<uint16_t*>(std::malloc(points.size() * sizeof(uint16_t)));
        std::memcpy(copy, points.data(), points.size() * sizeof(uint16_t));
    }
    store_graphic(resources.files[file - 1], unsigned(code), b, copy, int32_t(points.size() / 2));
    return b;
}

inline void write_file(const std::string& path, const std::vector<uint8_t>& bytes) {
    FILE* f = std::fopen(path.c_str(), "wb");
    if (!f) std::abort();
    if (!bytes.empty()) std::fwrite(bytes.data(), 1, bytes.size(), f);
    std::fclose(f);
}

// The bytes of a graphics collection, built graphic by graphic.
struct FPG_BYTES {
    std::vector<uint8_t> bytes;

    // kind 1: 8-bit with the palette given (768 bytes, or grey ramps); kind 2: 16-bit.
    explicit FPG_BYTES(int kind, const std::vector<uint8_t>& palette = {}) {
        const char* sig = kind == 1 ? "fpg\x1a\r\n" : "c16\x1a\r\n";
        bytes.assign(sig, sig + 7);  // the NUL included
        bytes.push_back(0x55);       // byte 7, not looked at
        if (kind != 1) return;
        for (int i = 0; i < 768; ++i)
            bytes.push_back(palette.empty() ? uint8_t((i / 3) & 63) : palette[size_t(i)]);
        bytes.resize(bytes.size() + 576, 0);
    }

    void put32(int32_t v) {
        uint8_t raw[4];
        std::memcpy(raw, &v, 4);
        bytes.insert(bytes.end(), raw, raw + 4);
    }

    // A graphic record: its header with point_count as given, then the
    // points and pixel bytes exactly as given (so records can lie).
    FPG_BYTES& record(int32_t code, int32_t w, int32_t h, int32_t point_count,
                      const std::vector<uint16_t>& points, const std::vector<uint8_t>& pixels) {
        put32(code);
        bytes.resize(bytes.size() + 48, 'x');
        put32(w);
        put32(h);
        put32(point_count);
        for (uint16_t p : points) {
            bytes.push_back(uint8_t(p & 0xFF));
            bytes.push_back(uint8_t(p >> 8));
        }
        bytes.insert(bytes.end(), pixels.begin(), pixels.end());
        return *this;
    }

    // An honest 8-bit graphic filled with one index.
    FPG_BYTES& graphic8(int32_t code, int32_t w, int32_t h, uint8_t index, const std::vector<uint16_t>& points = {}) {
        return record(code, w, h, int32_t(points.size() / 2), points, std::vector<uint8_t>(size_t(w * h), index));
    }

    // An honest 16-bit graphic with the pixels given.
    FPG_BYTES& graphic16(int32_t code, int32_t w, int32_t h, const std::vector<uint16_t>& pixels) {
        std::vector<uint8_t> raw;
        for (uint16_t c : pixels) {
            raw.push_back(uint8_t(c & 0xFF));
            raw.push_back(uint8_t(c >> 8));
        }
        return record(code, w, h, 0, {}, raw);
    }

    void save(const std::string& path) const { write_file(path, bytes); }
};

// A process that only stands where a test puts it.
struct still : CPROCESS {
    std::string* log = nullptr;
    char tag = '?';

    PROCESS_BODY body() override {
        for (;;) co_await frame();
    }
    void draw_hook(BITMAP*) override {
        if (log) *log += tag;
    }
};

// Puts a process in the table, started and held at a frame point with its
// geometry worked out; with held = false only in the table, for real frames
// to start it.
inline still* place(int graph, int x0, int y0, int z0 = 0, bool held = true) {
    still* p = new still;
    p->graph = graph;
    p->x = x0;
    p->y = y0;
    p->z = z0;
    link_to_father(p);
    add_process(p);
    if (!held) return p;
    run_flags(p) |= STARTED;
    p->frame_percent = 100;
    update_draw_geometry(p);
    return p;
}
