// Kelbix on the desktop: the window's size and full screen from the
// environment, and the one-line reports on what it could not have.
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <filesystem>
#include <string>
#include <system_error>

#include "game/game.h"

// Only a single digit from 1 to 8 is taken: "3" gives 3, while "9" or "12" set bad and give 0, as
// unset does. A null bad pointer is allowed.
int scale_setting(const char* text, bool* bad) {
    if (bad) *bad = false;
    // Empty is unset, as for KELBIX_FULLSCREEN.
    if (!text || text[0] == '\0') return 0;
    if (text[0] >= '1' && text[0] <= '8' && text[1] == '\0') return text[0] - '0';
    if (bad) *bad = true;
    return 0;
}

// "01" or "yes" set bad, and like unset, "" and "0" give 0. The strcmp calls run only after the
// null check.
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
    // The call clears bad first, so a bad KELBIX_SCALE is not reported again here.
    set_fullscreen(fullscreen_setting(full, &bad));
    if (bad) std::fprintf(stderr, "kelbix: KELBIX_FULLSCREEN=%s ignored: 1 starts in full screen\n", full);
    set_display_keys(1);
}

void report_display_scale() {
    // The variable is read again with no report, so a bad value counts as 0 and brings no second
    // line.
    int asked = scale_setting(std::getenv("KELBIX_SCALE"), nullptr);
    int got = get_display_scale();
    // Without a display (a replay verified) there is no desktop to fit.
    if (asked > 1 && got > 0 && got < asked && !get_fullscreen())
        std::fprintf(stderr, "kelbix: KELBIX_SCALE=%d does not fit the desktop: the window is %d times 640 x 480\n",
                     asked, got);
}

void report_missing_content(const char* const* paths, int count) {
    if (count <= 0) return;
    std::string names;
    // The names are joined with ", ", for example "a, b".
    for (int i = 0; i < count; ++i) names += std::string(i ? ", " : "") + paths[i];
    std::error_code error;
    // The error_code form does not throw: on failure the line names "." as the folder.
    std::string here = std::filesystem::current_path(error).string();
    std::fprintf(stderr, "kelbix: cannot load %s from %s (the working directory); start the game in its folder\n",
                 names.c_str(), error ? "." : here.c_str());
}

void report_sound() {
    if (sound_device_missing()) std::fputs("kelbix: no sound device found: sound is off\n", stderr);
}
