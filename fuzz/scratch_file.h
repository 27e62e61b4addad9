#pragma once
// The loaders read files by name, so each target writes its input to one
// file of its own under TMPDIR (/tmp when unset), removed when the target
// ends; a crash leaves it for the caller's temporary folder to take.
#include <unistd.h>

#include <cstdlib>
#include <string>

inline std::string& scratch_path() {
    static std::string path;
    return path;
}

inline int open_scratch_file(const char* tag) {
    const char* dir = std::getenv("TMPDIR");
    scratch_path() = std::string(dir && *dir ? dir : "/tmp") + "/kelbix-fuzz-" + tag + "-XXXXXX";
    int fd = mkstemp(scratch_path().data());
    if (fd >= 0) std::atexit([] { unlink(scratch_path().c_str()); });
    return fd;
}
