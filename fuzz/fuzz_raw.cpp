// Raw files (the record file among them) are outside input: any bytes, any
// length, must neither crash nor write past the caller's buffer.
#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <unistd.h>

#include "fuzz/scratch_file.h"
#include "runtime/vexo_testing.h"

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
    static int fd = open_scratch_file("raw");
    if (fd < 0) return 0;
    if (ftruncate(fd, 0) != 0 || pwrite(fd, data, size, 0) != ssize_t(size)) return 0;

    // Guard bytes around the buffer catch any write past its capacity.
    unsigned char buffer[12];
    std::memset(buffer, 0xA5, sizeof buffer);
    int ok = load_raw(scratch_path().c_str(), buffer + 4, 4);
    for (int i : {0, 1, 2, 3, 8, 9, 10, 11})
        if (buffer[i] != 0xA5) std::abort();
    if (ok && size != 4 && size != 0) std::abort();
    if (ok && size == 4 && std::memcmp(buffer + 4, data, 4) != 0) std::abort();
    return 0;
}
