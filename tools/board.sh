#!/usr/bin/env bash
# Starts the score board at http://127.0.0.1:8080: installs what is missing,
# builds the game if needed, pins that build as the board's verifier for its
# version, and serves until Ctrl+C.
#
#   bash tools/board.sh [--port N] [--data DIR] [--demo] [--game DIR]
#
# --data: the board's folder (database, verifiers; default board-data/ here).
# --demo: once it listens, submits the golden replays so the board has entries
#         (and lets runs without a recorded clock, as theirs, on the boards).
# --game: a folder with an already built game and its content (no install, no build).
set -euo pipefail

port=8080 data= demo=0 game=
usage() { echo "usage: $0 [--port N] [--data DIR] [--demo] [--game DIR]" >&2; exit 2; }
while [ $# -gt 0 ]; do
  case "$1" in
    --port) [ $# -ge 2 ] || usage; port=$2; shift 2 ;;
    --data) [ $# -ge 2 ] || usage; data=$2; shift 2 ;;
    --game) [ $# -ge 2 ] || usage; game=$2; shift 2 ;;
    --demo) demo=1; shift ;;
    *) usage ;;
  esac
done
case "$port" in '' | *[!0-9]*) usage ;; esac
# Folders given are taken from where the command was typed.
[ -z "$data" ] || data=$(realpath -m "$data")
[ -z "$game" ] || game=$(realpath -m "$game")
cd "$(dirname "$0")/.."
[ -n "$data" ] || data=$PWD/board-data

if [ -z "$game" ]; then
  bash tools/deps.sh board
  [ -f build/build.ninja ] || cmake --preset default >/dev/null
  cmake --build --preset default --target kelbix kelbix_content_files | { grep -v '^\[' || true; }
  game=build/game
fi
version=$("$game/kelbix" --version)

# The verifier is a copy, so that rebuilding the game never changes it under
# a verification; a build that differs from it replaces it.
mkdir -p "$data/verifiers"
pinned="$data/verifiers/$version"
same=1
for f in kelbix fpg fnt wav; do
  if [ ! -e "$pinned/$f" ] || ! diff -rq "$game/$f" "$pinned/$f" >/dev/null 2>&1; then same=0; fi
done
if [ "$same" -eq 0 ]; then
  staging=$(mktemp -d "$data/verifiers/.new.XXXXXX")
  cp -r "$game/kelbix" "$game/fpg" "$game/fnt" "$game/wav" "$staging/"
  chmod -R a+rX "$staging"
  rm -rf "$pinned"
  mv "$staging" "$pinned"
  echo "board: verifier for $version taken from $game"
fi

# As root the board runs verifiers as 65534, which must reach the copy.
if [ "$(id -u)" -eq 0 ] && ! setpriv --reuid 65534 --regid 65534 --clear-groups test -x "$pinned/kelbix"; then
  echo "board: user 65534 cannot reach $pinned (a parent folder closed to others?): give --data a folder it can read" >&2
  exit 1
fi
export KELBIX_BOARD_VERIFIERS="$data/verifiers"
# The golden replays are a bot's, with no clock recorded: the demo lets such
# runs on its boards, which a public board does not.
if [ "$demo" -eq 1 ]; then export KELBIX_BOARD_ALLOW_NO_CLOCK=1; fi

board/kelbix-board serve --port "$port" --data "$data" &
server=$!
# Ctrl+C reaches the server too (same process group); TERM from elsewhere is passed on.
trap 'kill -TERM $server 2>/dev/null || true' TERM
trap 'kill -INT $server 2>/dev/null || true' INT

if [ "$demo" -eq 1 ]; then
  url="http://127.0.0.1:$port"
  for _ in $(seq 1 100); do
    if /usr/bin/python3 -c "import urllib.request,sys; urllib.request.urlopen(sys.argv[1], timeout=1)" "$url/" \
      2>/dev/null; then break; fi
    kill -0 $server 2>/dev/null || break
    sleep 0.1
  done
  for replay in tests/replays/*.kbr; do
    # Names hold 16 characters at most: "Demo " and the first 11 of the file's.
    name=$(basename "$replay" .kbr); name=${name:0:11}
    board/kelbix-board submit "$replay" --name "Demo $name" --server "$url" --wait || true
  done
fi

status=0
wait $server || status=$?
# A wait cut short by a trapped signal: the server is still stopping.
while kill -0 $server 2>/dev/null; do wait $server || status=$?; done
echo "board: stopped"
exit $(( status == 130 || status == 143 ? 0 : status ))
