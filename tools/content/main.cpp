// kelbix_content: writes the game's content (graphics collection, font, sound
// effects) into a game folder, checks it, and draws a preview picture.
//
//   kelbix_content --out DIR          write DIR/fpg/kelbix.fpg, DIR/fnt/kelbix.fnt,
//                                     DIR/wav/*.wav and DIR/dat/
//   kelbix_content --preview FILE.png draw the preview
//   kelbix_content --icons DIR        write the desktop icons under DIR
//   kelbix_content --check            check the maze and the texts only
//
// The output depends on nothing but this source: no clock, no unseeded
// randomness, so the same source always gives the same bytes.
#include <cstdio>
#include <cstring>
#include <string>

#include "content.h"

int main(int argc, char** argv) {
    std::string out, preview, icons;
    bool verbose = false;
    for (int i = 1; i < argc; ++i) {
        if (!std::strcmp(argv[i], "--out") && i + 1 < argc) out = argv[++i];
        else if (!std::strcmp(argv[i], "--preview") && i + 1 < argc) preview = argv[++i];
        else if (!std::strcmp(argv[i], "--icons") && i + 1 < argc) icons = argv[++i];
        else if (!std::strcmp(argv[i], "--check")) verbose = true;
        else {
            std::fprintf(stderr, "usage: %s [--out DIR] [--preview FILE.png] [--icons DIR] [--check]\n", argv[0]);
            return 2;
        }
    }
    content::Content c = content::build();
    int failures = content::check(c, verbose);
    if (failures) {
        std::fprintf(stderr, "kelbix_content: %d check(s) failed\n", failures);
        return 1;
    }
    if (!out.empty() && !content::write_game_files(c, out)) {
        std::fprintf(stderr, "kelbix_content: cannot write the game files under %s\n", out.c_str());
        return 1;
    }
    if (!preview.empty() && !content::write_preview(c, preview)) {
        std::fprintf(stderr, "kelbix_content: cannot write %s\n", preview.c_str());
        return 1;
    }
    if (!icons.empty() && !content::write_icons(c, icons)) {
        std::fprintf(stderr, "kelbix_content: cannot write the icons under %s\n", icons.c_str());
        return 1;
    }
    return 0;
}
