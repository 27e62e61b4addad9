// The library's display lock held for a scope: every use of its X connection
// from the main thread goes under it, as the library's own thread does.
#pragma once

#include <allegro.h>
#include <xalleg.h>

// The library's lock macros step a volatile count, which clang's C++20 mode
// flags as deprecated; the macros are the library's, not ours to change.
#if defined(__clang__)
#pragma clang diagnostic push
#pragma clang diagnostic ignored "-Wdeprecated-volatile"
#endif
struct DISPLAY_LOCK {
    DISPLAY_LOCK() { XLOCK(); }
    ~DISPLAY_LOCK() { XUNLOCK(); }
    DISPLAY_LOCK(const DISPLAY_LOCK&) = delete;
    DISPLAY_LOCK& operator=(const DISPLAY_LOCK&) = delete;
};
#if defined(__clang__)
#pragma clang diagnostic pop
#endif
