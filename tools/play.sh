#!/usr/bin/env bash
# Builds the game and starts it in a window.
set -euo pipefail
cd "$(dirname "$0")/.."
bash tools/deps.sh run
cmake --preset default >/dev/null
cmake --build --preset default --target kelbix kelbix_content_files
cd build/game && exec ./kelbix
