// Little-endian helpers for the format writers and readers.
#pragma once

#include <cstddef>
#include <cstdint>

#include "formats.h"

namespace formats::detail {

inline void put8(Bytes& b, unsigned v) { b.push_back(static_cast<uint8_t>(v)); }
inline void put16(Bytes& b, unsigned v) {
    put8(b, v & 0xFF);
    put8(b, (v >> 8) & 0xFF);
}
inline void put32(Bytes& b, uint32_t v) {
    put16(b, v & 0xFFFF);
    put16(b, v >> 16);
}
inline void put32_at(Bytes& b, size_t at, uint32_t v) {
    for (int i = 0; i < 4; ++i) b[at + i] = static_cast<uint8_t>(v >> (8 * i));
}
inline uint16_t get16(const Bytes& b, size_t at) { return static_cast<uint16_t>(b[at] | (b[at + 1] << 8)); }
inline uint32_t get32(const Bytes& b, size_t at) {
    return static_cast<uint32_t>(b[at]) | (static_cast<uint32_t>(b[at + 1]) << 8) |
           (static_cast<uint32_t>(b[at + 2]) << 16) | (static_cast<uint32_t>(b[at + 3]) << 24);
}
// The 7-byte signatures end in their NUL; the byte after is free.
inline bool has_signature(const Bytes& b, const char* sig) {
    if (b.size() < 7) return false;
    for (int i = 0; i < 7; ++i)
        if (b[i] != static_cast<uint8_t>(sig[i])) return false;
    return true;
}

// The signature (its NUL is the 7th byte) and the free 8th byte.
inline Bytes signature_block(const char* sig, uint8_t eighth) {
    Bytes b(8, 0);
    for (int i = 0; i < 6; ++i) b[i] = static_cast<uint8_t>(sig[i]);
    b[7] = eighth;
    return b;
}

constexpr char FPG8_SIGNATURE[] = "fpg\x1a\r\n";
constexpr char FPG16_SIGNATURE[] = "c16\x1a\r\n";
constexpr char FNT_SIGNATURE[] = "fnt\x1a\r\n";
constexpr char PAL_SIGNATURE[] = "pal\x1a\r\n";
constexpr char MAP_SIGNATURE[] = "map\x1a\r\n";

}  // namespace formats::detail
