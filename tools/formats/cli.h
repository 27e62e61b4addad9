// What the content tools share on the command line: one line on standard
// error per failure, naming the file and what is wrong, and fixed exit codes.
#pragma once

#include <sys/resource.h>

#include <cerrno>
#include <cstdio>
#include <cstdlib>
#include <new>
#include <string>
#include <vector>

#include "formats/formats.h"

namespace cli {

constexpr int EXIT_BAD_INPUT = 1, EXIT_USAGE = 2;

inline const char* program = "vexo";

// Called first: names the program in its messages; a signal or an exit
// leaves no temporary file of ours behind; a command with many outputs (each
// holds a descriptor until the end) may use as many as the system allows.
inline void start(const char* name) {
    program = name;
    files::remove_temporaries_on_exit();
    rlimit files{};
    if (getrlimit(RLIMIT_NOFILE, &files) == 0 && files.rlim_cur < files.rlim_max) {
        files.rlim_cur = files.rlim_max;
        setrlimit(RLIMIT_NOFILE, &files);
    }
}

[[noreturn]] inline void fail(const std::string& file, const std::string& what) {
    std::fprintf(stderr, "%s: %s: %s\n", program, file.c_str(), what.c_str());
    std::exit(EXIT_BAD_INPUT);
}

inline void note(const std::string& file, const std::string& what) {
    std::fprintf(stderr, "%s: %s: %s\n", program, file.c_str(), what.c_str());
}

// Runs the command as the program's main. Out of memory is one line like any
// other failure, never an abort; the outputs, not yet in place, go with the
// program.
inline int main(int (*run)(int, char**), int argc, char** argv) {
    try {
        return run(argc, argv);
    } catch (const std::bad_alloc&) {
        std::fprintf(stderr, "%s: not enough memory to finish; nothing written\n", program);
        return EXIT_BAD_INPUT;
    }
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

// A command's outputs, written as they are made and put in place together at
// the end (formats::Outputs) against every input read so far; a failure ends
// the program and leaves the old outputs as they were.
class Outputs {
public:
    void start(const std::string& path) {
        std::string error;
        if (!out_.start(path, error)) fail(path, error);
    }
    void write(const formats::Bytes& bytes) {
        std::string error;
        if (!out_.write(bytes, error)) fail(out_.current(), error);
    }
    void add(const std::string& path, const formats::Bytes& bytes) {
        start(path);
        write(bytes);
    }
    void commit() {
        std::string failed, error;
        if (!out_.commit(failed, error)) fail(failed, error);
    }

private:
    formats::Outputs out_{inputs};
};

inline void write_all(const std::vector<formats::OutputFile>& files) {
    Outputs out;
    for (const formats::OutputFile& f : files) out.add(f.path, f.bytes);
    out.commit();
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
