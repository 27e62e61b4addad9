// Everything the game loads, built in one pass so that the collection and the
// font share one palette.
#pragma once

#include <array>
#include <string>
#include <vector>

#include "image.h"
#include "sounds.h"
#include "writers.h"

namespace content {

struct Content {
    std::vector<Graphic> graphics;  // codes 1..59 of fpg/kelbix.fpg
    std::array<Glyph, 256> glyphs;  // fnt/kelbix.fnt
    std::vector<sounds::Sound> sounds;

    const Graphic& graph(int code) const;
};

Content build();

// The texts the game writes with the font, for the checks.
const std::vector<std::string>& game_texts();

// Checks the maze and the texts; prints what fails, returns the failure count.
int check(const Content& c, bool verbose);

// Writes fpg/kelbix.fpg, fnt/kelbix.fnt, wav/*.wav and an empty dat/ under dir.
bool write_game_files(const Content& c, const std::string& dir);

// A picture for people: the playing screen with every sprite at its start
// position, the title screen, all graphs and the two maps.
bool write_preview(const Content& c, const std::string& path);

// The desktop icons: the player's sprite at 48, 64, 128 and 256 pixels, as
// DIR/<size>/org.kelbix.Kelbix.png with a transparent background.
bool write_icons(const Content& c, const std::string& dir);

}  // namespace content
