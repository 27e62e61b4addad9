// Kelbix on the desktop: the window's size and full screen from the
// environment.
#include <allegro.h>

#include <cstdio>
#include <cstdlib>
#include <cstring>

#include "game/game.h"

int scale_setting(const char* text, bool* bad) {
    if (bad) *bad = false;
    if (!text) return 0;
    if (text[0] >= '1' && text[0] <= '8' && text[1] == '\0') return text[0] - '0';
    if (bad) *bad = true;
    return 0;
}

int fullscreen_setting(const char* text, bool* bad) {
    if (bad) *bad = false;
    if (!text || std::strcmp(text, "0") == 0 || text[0] == '\0') return 0;
    if (std::strcmp(text, "1") == 0) return 1;
    if (bad) *bad = true;
    return 0;
}

void apply_display_settings() {
    bool bad = false;
    const char* scale = std::getenv("KELBIX_SCALE");
    set_display_scale(scale_setting(scale, &bad));
    if (bad) std::fprintf(stderr, "kelbix: KELBIX_SCALE=%s ignored: a whole number from 1 to 8 is expected\n", scale);
    const char* full = std::getenv("KELBIX_FULLSCREEN");
    set_fullscreen(fullscreen_setting(full, &bad));
    if (bad) std::fprintf(stderr, "kelbix: KELBIX_FULLSCREEN=%s ignored: 1 starts in full screen\n", full);
    set_display_keys(1);
}
