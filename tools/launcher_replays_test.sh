#!/usr/bin/env bash
# The launcher's kept runs, with a stand-in for the game: every plain start
# leaves a replay in the player's folder, the 50 newest stay with every run
# that set a new best score, KELBIX_REPLAYS=0 and any option leave none, and
# the game's exit status comes through.
# Usage: tools/launcher_replays_test.sh
set -euo pipefail
cd "$(dirname "$0")/.."
work=$(mktemp -d)
trap 'rm -rf "$work"' EXIT

bin="$work/games" content="$work/content"
mkdir -p "$bin" "$content"/{fpg,fnt,wav}
sed -e 's|@KELBIX_BIN_TO_PROGRAM@|game|' -e 's|@KELBIX_BIN_TO_DATA@|../content|' dist/kelbix.in >"$bin/kelbix"
# The stand-in writes a replay where --record says, a new record when asked,
# and leaves with the status asked for.
cat >"$bin/game" <<'GAME'
#!/bin/sh
echo "$*" >>"$FAKE_LOG"
[ "${1:-}" = --record ] && echo replay >"$2"
[ -n "${FAKE_BEST:-}" ] && echo "$FAKE_BEST" >dat/kelbix.dat
exit "${FAKE_STATUS:-0}"
GAME
chmod +x "$bin/kelbix" "$bin/game"

export HOME="$work/home" XDG_DATA_HOME="" FAKE_LOG="$work/log"
replays="$HOME/.local/share/kelbix/replays"
fail() { echo "FAIL: $*" >&2; exit 1; }
plain() { ls "$replays" | grep -vc -- -best || true; }

"$bin/kelbix" && [ "$(plain)" = 1 ] || fail "a plain start keeps no replay"
FAKE_STATUS=3 "$bin/kelbix" && fail "the game's status is lost" || [ $? = 3 ] || fail "another status came back"
KELBIX_REPLAYS=0 "$bin/kelbix"
"$bin/kelbix" --version
[ "$(plain)" = 2 ] || fail "KELBIX_REPLAYS=0 or an option kept a replay: $(ls "$replays")"
grep -qx -- "--version" "$FAKE_LOG" || fail "an option did not reach the game as given"

# Older runs, one of them a best: the plain ones beyond the 50 newest go.
for i in $(seq -w 1 60); do echo old >"$replays/2020-01-01_00-00-$i.kbr"; done
echo old >"$replays/2019-01-01_00-00-00-best.kbr"
echo keep >"$replays/notes.txt"
FAKE_BEST=5000 "$bin/kelbix"
ls "$replays" | grep -q -- "^$(date +%Y)-.*-best\.kbr$" || fail "the run that set a best is not marked: $(ls "$replays")"
"$bin/kelbix"
[ "$(ls "$replays" | grep -c '^20[0-9-]*_[0-9-]*\(\.[0-9]*\)\?\.kbr$')" = 50 ] || fail "not the 50 newest: $(ls "$replays" | wc -l)"
[ -e "$replays/2019-01-01_00-00-00-best.kbr" ] || fail "an old best was removed"
[ -e "$replays/notes.txt" ] || fail "a file that is no replay was removed"
[ ! -e "$replays/2020-01-01_00-00-13.kbr" ] && [ -e "$replays/2020-01-01_00-00-14.kbr" ] ||
  fail "the wrong old runs were removed"
echo "launcher keeps replays: ok"
