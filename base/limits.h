// The capacities of the tables a program fills by number. The registry sits
// in the base layer, so its sizes do too; the public headers repeat nothing.
#pragma once

constexpr int MAX_FILES = 999;
constexpr int MAX_MAPS = 1024;
constexpr int FIRST_MAP_CODE = 1000;
constexpr int MAX_FONTS = 100;
constexpr int MAX_SOUNDS = 1024;
