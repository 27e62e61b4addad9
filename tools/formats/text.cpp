/*
 * Converts descriptions between Latin-1 bytes and UTF-8 text, the two forms the collection file
 * and the manifest use.
 */
#include "formats.h"

namespace formats {

std::string latin1_to_utf8(const std::string& latin1) {
    std::string out;
    for (unsigned char c : latin1) {
        if (c < 0x80) {
            out += static_cast<char>(c);
        } else {
            // Bytes 0x80..0xFF become two bytes: 0xE9 gives 0xC3 0xA9.
            out += static_cast<char>(0xC0 | (c >> 6));
            out += static_cast<char>(0x80 | (c & 0x3F));
        }
    }
    return out;
}

bool utf8_to_latin1(const std::string& utf8, std::string& latin1) {
    latin1.clear();
    for (size_t i = 0; i < utf8.size(); ++i) {
        unsigned char c = static_cast<unsigned char>(utf8[i]);
        if (c < 0x80) {
            latin1 += static_cast<char>(c);
            continue;
        }
        // Only two-byte sequences for U+0080..U+00FF fit the 8-bit set.
        if ((c != 0xC2 && c != 0xC3) || i + 1 >= utf8.size()) return false;
        unsigned char d = static_cast<unsigned char>(utf8[i + 1]);
        if ((d & 0xC0) != 0x80) return false;
        // C3 A9 gives (3 << 6) | 0x29 = 0xE9; a lead byte at the end or a bad continuation fails,
        // leaving latin1 partly filled.
        latin1 += static_cast<char>(((c & 0x1F) << 6) | (d & 0x3F));
        ++i;
    }
    return true;
}

}  // namespace formats
