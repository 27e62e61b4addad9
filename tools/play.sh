#!/usr/bin/env bash
# Builds the game and the content tools (build/tools/vexo-fpg, vexo-fnt), then
# starts the game in a window.
set -euo pipefail
cd "$(dirname "$0")/.."
bash tools/deps.sh run
cmake --preset default >/dev/null
cmake --build --preset default --target kelbix kelbix_content_files vexo-fpg vexo-fnt
cd build/game && exec ./kelbix
