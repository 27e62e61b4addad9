// Little-endian helpers for the format writers; the readers and the layouts
// are the runtime's own (base/file_formats.h).
#pragma once

#include <cstddef>
#include <cstdint>

#include "formats.h"
#include "base/file_formats.h"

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
inline uint16_t get16(const Bytes& b, size_t at) { return read_le16(&b[at]); }
inline uint32_t get32(const Bytes& b, size_t at) { return read_le32(&b[at]); }
inline bool has_signature(const Bytes& b, const char (&sig)[7]) { return has_file_signature(b.data(), b.size(), sig); }

// The signature (its NUL is the 7th byte) and the free 8th byte.
inline Bytes signature_block(const char (&sig)[7], uint8_t eighth) {
    Bytes b(sig, sig + 7);
    b.push_back(eighth);
    return b;
}

}  // namespace formats::detail
