// What the content tools share on the command line: one line on standard
// error per failure, naming the file and what is wrong, and fixed exit codes.
#pragma once

#include <cerrno>
#include <cstdio>
#include <cstdlib>
#include <string>
#include <vector>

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

// Every file the command reads, so that no output can replace one of them.
inline std::vector<std::string> inputs;

// Reads an input file whole; a failure ends the program.
inline formats::Bytes read(const std::string& path, uint64_t limit = formats::READ_LIMIT) {
    formats::Bytes bytes;
    std::string error;
    inputs.push_back(path);
    if (!formats::read_file(path, bytes, error, limit)) fail(path, error);
    return bytes;
}

// Writes the files whole, all of them or none; a failure ends the program.
inline void write_all(const std::vector<formats::OutputFile>& files) {
    std::string failed, error;
    if (!formats::write_files_atomic(files, inputs, failed, error)) fail(failed, error);
}

inline void write(const std::string& path, const formats::Bytes& bytes) { write_all({{path, bytes}}); }

// Encodes the picture as PNG; a failure ends the program.
inline formats::Bytes png(const std::string& path, const formats::Picture& picture) {
    formats::Bytes bytes;
    std::string error;
    if (!formats::png_bytes(picture, bytes, error)) fail(path, error);
    return bytes;
}

inline void write_png(const std::string& path, const formats::Picture& picture) { write(path, png(path, picture)); }

// Parses a whole decimal number in [lo, hi], digits only (no spaces or
// signs but a leading minus); false otherwise.
inline bool parse_int(const std::string& s, long lo, long hi, long& out) {
    size_t digits = s.size() > 0 && s[0] == '-' ? 1 : 0;
    if (digits == s.size()) return false;
    for (size_t i = digits; i < s.size(); ++i)
        if (s[i] < '0' || s[i] > '9') return false;
    char* end = nullptr;
    errno = 0;
    long v = std::strtol(s.c_str(), &end, 10);
    if (errno == ERANGE || *end != '\0' || v < lo || v > hi) return false;
    out = v;
    return true;
}

}  // namespace cli
