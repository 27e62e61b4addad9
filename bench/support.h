// Figures every benchmark program reads off the machine it runs on.
#pragma once

#include <time.h>

#include <cstdio>
#include <cstdlib>
#include <filesystem>
#include <string>
#include <system_error>

// Processor time of the calling thread, in seconds: the shared machine's
// other work counts less than in wall time.
inline double thread_seconds() {
    timespec ts;
    clock_gettime(CLOCK_THREAD_CPUTIME_ID, &ts);
    return double(ts.tv_sec) + 1e-9 * double(ts.tv_nsec);
}

// The 1, 5 and 15 minute load averages, printed beside a summary.
inline std::string load_average() {
    double l[3] = {0, 0, 0};
    if (getloadavg(l, 3) != 3) return "unknown";
    char buf[64];
    std::snprintf(buf, sizeof buf, "%.2f %.2f %.2f", l[0], l[1], l[2]);
    return buf;
}

// A folder of the program's own under the temporary folder ($TMPDIR), made on
// first use and removed with what it holds when the program ends.
inline const std::string& own_temp_folder(const char* tag) {
    static std::string folder;
    if (folder.empty()) {
        namespace fs = std::filesystem;
        std::string pattern = (fs::temp_directory_path() / (std::string("kelbix-") + tag + "-XXXXXX")).string();
        if (!mkdtemp(pattern.data())) std::abort();
        folder = pattern;
        std::atexit([] {
            std::error_code ignored;
            fs::remove_all(folder, ignored);
        });
    }
    return folder;
}
