#!/usr/bin/env bash
# Plays one short game in the program's window and quits: start, eat a few
# dots, end the game with escape, quit from the title. Run it inside an X
# server (xvfb-run) from the folder the program should start in.
# Usage: tools/play_once.sh LAUNCHER
set -euo pipefail
"$1" &
pid=$!
win=$(timeout 20 xdotool search --sync --onlyvisible --class Kelbix | head -1)
hold() { xdotool keydown --window "$win" "$1"; sleep "$2"; xdotool keyup --window "$win" "$1"; }
sleep 2
hold space 0.2     # start a game
sleep 4            # the ready pause
hold Left 0.8      # eat a few dots
hold Escape 0.3    # game over
sleep 4            # the game-over text, the fade, the title again
hold Escape 0.3    # quit from the title
wait "$pid"
