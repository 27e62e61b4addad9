// What the content tools share on the command line: one line on standard
// error per failure, naming the file and what is wrong, and fixed exit codes.
#pragma once

#include <cstdio>
#include <cstdlib>
#include <string>

#include "formats/formats.h"

namespace cli {

constexpr int EXIT_BAD_INPUT = 1, EXIT_USAGE = 2;

inline const char* program = "vexo";

[[noreturn]] inline void fail(const std::string& file, const std::string& what) {
    std::fprintf(stderr, "%s: %s: %s\n", program, file.c_str(), what.c_str());
    std::exit(EXIT_BAD_INPUT);
}

inline void note(const std::string& file, const std::string& what) {
    std::fprintf(stderr, "%s: %s: %s\n", program, file.c_str(), what.c_str());
}

// Writes the file whole or not at all; a failure ends the program.
inline void write(const std::string& path, const formats::Bytes& bytes) {
    std::string error;
    if (!formats::write_file_atomic(path, bytes, error)) fail(path, error);
}

// Encodes the picture as PNG and writes it as above.
inline void write_png(const std::string& path, const formats::Picture& picture) {
    formats::Bytes png;
    std::string error;
    if (!formats::png_bytes(picture, png, error)) fail(path, error);
    write(path, png);
}

// Parses a whole decimal number in [lo, hi]; false otherwise.
inline bool parse_int(const std::string& s, long lo, long hi, long& out) {
    if (s.empty()) return false;
    char* end = nullptr;
    long v = std::strtol(s.c_str(), &end, 10);
    if (*end != '\0' || v < lo || v > hi) return false;
    out = v;
    return true;
}

}  // namespace cli
