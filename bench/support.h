// Figures every benchmark program reads off the machine it runs on.
#pragma once

#include <time.h>

#include <cstdio>
#include <cstdlib>
#include <string>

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
