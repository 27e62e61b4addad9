// The content files' layouts, stated once: signatures, block sizes and
// little-endian fields read and written byte by byte, so the files mean the
// same on a machine of either byte order. The format library (base/formats.h) is
// their one reader and writer.
// Part of the base layer: no library header, nothing to link.
#pragma once

#include <cstddef>
#include <cstdint>
#include <cstring>

// Every signature is 7 bytes ending in its NUL; the 8th byte is free.
constexpr size_t FILE_SIGNATURE_SIZE = 8;
constexpr char FPG8_SIGNATURE[7] = {'f', 'p', 'g', 0x1A, 0x0D, 0x0A, 0x00};
constexpr char FPG16_SIGNATURE[7] = {'c', '1', '6', 0x1A, 0x0D, 0x0A, 0x00};
constexpr char FNT_SIGNATURE[7] = {'f', 'n', 't', 0x1A, 0x0D, 0x0A, 0x00};
constexpr char PAL_SIGNATURE[7] = {'p', 'a', 'l', 0x1A, 0x0D, 0x0A, 0x00};
constexpr char MAP_SIGNATURE[7] = {'m', 'a', 'p', 0x1A, 0x0D, 0x0A, 0x00};

// 256 colours of red, green, blue in 6 bits, one byte each.
constexpr size_t PALETTE_BYTES = 768;

// Graphics collections: an 8-bit file's palette block follows the signature
// (the palette, then bytes nothing reads); each graphic is a record header,
// its control points (two 16-bit values each) and its pixels.
constexpr size_t FPG_PALETTE_BLOCK = 1344;
constexpr size_t FPG_RECORD_HEADER = 64;
constexpr size_t FPG_DESCRIPTION_AT = 4;
constexpr size_t FPG_DESCRIPTION_SIZE = 48;
constexpr size_t FPG_WIDTH_AT = 52;
constexpr size_t FPG_HEIGHT_AT = 56;
constexpr size_t FPG_POINTS_AT = 60;
constexpr size_t FPG_POINT_SIZE = 4;

// Fonts: the signature, the palette, then a table of 256 entries of width,
// height, vertical offset and pixel offset, 32 bits each.
constexpr size_t FNT_PALETTE_AT = 8;
constexpr size_t FNT_TABLE_AT = 1356;
constexpr size_t FNT_ENTRY_SIZE = 16;
constexpr size_t FNT_HEADER_SIZE = FNT_TABLE_AT + 256 * FNT_ENTRY_SIZE;

// Palette files: the signature, the palette, then unused bytes.
constexpr size_t PAL_PALETTE_AT = 8;
constexpr size_t PAL_TAIL = 576;
// Map files keep their palette after a 48-byte header.
constexpr size_t MAP_PALETTE_AT = 48;

inline uint16_t read_le16(const uint8_t* p) { return uint16_t(p[0] | p[1] << 8); }
inline uint32_t read_le32(const uint8_t* p) {
    return uint32_t(p[0]) | uint32_t(p[1]) << 8 | uint32_t(p[2]) << 16 | uint32_t(p[3]) << 24;
}
inline int32_t read_le32_signed(const uint8_t* p) { return int32_t(read_le32(p)); }
// The same fields written, appended to a byte vector.
template <typename BYTES>
void append_le16(BYTES& b, unsigned v) {
    b.push_back(uint8_t(v));
    b.push_back(uint8_t(v >> 8));
}
template <typename BYTES>
void append_le32(BYTES& b, uint32_t v) {
    append_le16(b, v & 0xFFFF);
    append_le16(b, v >> 16);
}

inline bool has_file_signature(const uint8_t* head, size_t size, const char (&signature)[7]) {
    return size >= sizeof signature && std::memcmp(head, signature, sizeof signature) == 0;
}
