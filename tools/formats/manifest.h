// The collection manifest vexo-fpg extract writes and pack reads: JSON naming
// the kind, the palette, and each graphic's code, description, picture and
// control points, plus the bytes of the collection no picture can hold.
#pragma once

#include <array>
#include <string>
#include <vector>

#include "formats.h"

namespace formats {

struct ManifestEntry {
    int32_t code = 0;
    std::string description;  // Latin-1
    bool has_description_bytes = false;
    std::array<uint8_t, FPG_DESCRIPTION> description_bytes{};  // the record's field as it was
    std::string file;                                          // resolved path
    std::vector<std::pair<uint16_t, uint16_t>> points;
};

struct Manifest {
    Depth depth = Depth::bits8;
    std::string palette;  // resolved path, 8-bit only
    uint8_t signature_byte = 0;
    FpgPaletteTail palette_tail{};
    std::vector<ManifestEntry> entries;
    std::vector<std::string> notes;  // things packed as asked that the runtime will not use
};

// Parses a manifest; file names are resolved against `base`. False with one
// line naming the field at fault and its value.
bool parse_manifest(const Bytes& text, const std::string& base, Manifest& out, std::string& error);

// The manifest of a collection whose pictures are named `files`, in order.
std::string manifest_text(const Fpg& fpg, const std::vector<std::string>& files);

std::string hex_of(const uint8_t* bytes, size_t n);

}  // namespace formats
