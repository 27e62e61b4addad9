#!/usr/bin/env bash
# Installs the game into a staging prefix the way a Debian packager would,
# checks the installed files and the desktop metadata, then starts the staged
# launcher from an unrelated folder under Xvfb, plays to a game over that
# beats a low record, quits, and finds the record in the player's own folder.
# Usage: tools/install_test.sh BUILD_DIR
set -euo pipefail
cd "$(dirname "$0")/.."
here=$PWD
build="${1:-build}"
work=$(mktemp -d)
trap 'rm -rf "$work"' EXIT

stage="$work/stage"
cmake -S . -B "$build" -G Ninja -DCMAKE_BUILD_TYPE=RelWithDebInfo -DKELBIX_TESTS=OFF -DKELBIX_BENCH=OFF \
  -DCMAKE_INSTALL_PREFIX=/usr \
  -DCMAKE_INSTALL_BINDIR=games -DCMAKE_INSTALL_DATADIR=share/games >/dev/null
cmake --build "$build" --target kelbix kelbix_content_files kelbix_icons vexo-fpg vexo-fnt >/dev/null
DESTDIR="$stage" cmake --install "$build" >/dev/null

# The installed file list, against what the package must hold.
expected="usr/games/kelbix
usr/bin/vexo-fnt
usr/bin/vexo-fpg
usr/lib/games/kelbix/kelbix
usr/share/applications/org.kelbix.Kelbix.desktop
usr/share/games/kelbix/fnt/kelbix.fnt
usr/share/games/kelbix/fpg/kelbix.fpg
usr/share/games/kelbix/wav/comecoco.wav
usr/share/games/kelbix/wav/comefant.wav
usr/share/games/kelbix/wav/comefrut.wav
usr/share/games/kelbix/wav/comegcoc.wav
usr/share/games/kelbix/wav/comienzo.wav
usr/share/games/kelbix/wav/muerto.wav
usr/share/games/kelbix/wav/tambor2.wav
usr/share/icons/hicolor/128x128/apps/org.kelbix.Kelbix.png
usr/share/icons/hicolor/256x256/apps/org.kelbix.Kelbix.png
usr/share/icons/hicolor/48x48/apps/org.kelbix.Kelbix.png
usr/share/icons/hicolor/64x64/apps/org.kelbix.Kelbix.png
usr/share/man/man1/vexo-fnt.1
usr/share/man/man1/vexo-fpg.1
usr/share/man/man6/kelbix.6
usr/share/metainfo/org.kelbix.Kelbix.metainfo.xml"
actual=$(cd "$stage" && find . -type f | sed 's|^\./||' | LC_ALL=C sort)
if [ "$actual" != "$(echo "$expected" | LC_ALL=C sort)" ]; then
  echo "installed files differ from the expected list:"
  diff <(echo "$expected" | LC_ALL=C sort) <(echo "$actual") || true
  exit 1
fi
echo "installed files: as expected"

desktop-file-validate "$stage/usr/share/applications/org.kelbix.Kelbix.desktop"
appstreamcli validate --no-net "$stage/usr/share/metainfo/org.kelbix.Kelbix.metainfo.xml" >/dev/null
man -l "$stage/usr/share/man/man6/kelbix.6" >/dev/null 2>&1 || groff -man -Tutf8 "$stage/usr/share/man/man6/kelbix.6" >/dev/null
for page in man1/vexo-fpg.1 man1/vexo-fnt.1; do
  warnings=$(groff -man -Tutf8 -ww -z "$stage/usr/share/man/$page" 2>&1)
  [ -z "$warnings" ] || { echo "$page: $warnings"; exit 1; }
done
echo "desktop file, metainfo and man pages: valid"

# The installed content tools work on the installed content: the collection
# extracts and packs back to the same bytes, and the font draws a preview.
tools="$work/tools"
mkdir -p "$tools"
"$stage/usr/bin/vexo-fpg" extract "$stage/usr/share/games/kelbix/fpg/kelbix.fpg" "$tools/fpg" >/dev/null
"$stage/usr/bin/vexo-fpg" pack "$tools/fpg/collection.json" "$tools/again.fpg" >/dev/null
cmp "$stage/usr/share/games/kelbix/fpg/kelbix.fpg" "$tools/again.fpg"
"$stage/usr/bin/vexo-fnt" preview "$stage/usr/share/games/kelbix/fnt/kelbix.fnt" "¡Hola!" "$tools/hola.png" >/dev/null
[ -s "$tools/hola.png" ] || { echo "the installed vexo-fnt drew no preview"; exit 1; }
if "$stage/usr/bin/vexo-fpg" list "$tools/missing.fpg" 2>/dev/null; then
  echo "the installed vexo-fpg accepted a missing file"; exit 1
fi
echo "installed content tools: round trip and preview as expected"

# A player with a low record already in their folder.
data_home="$work/xdg"
player="$data_home/kelbix"
mkdir -p "$player/dat"
printf '\x05\x00\x00\x00' > "$player/dat/kelbix.dat"
# A stale link from an older installation, which the launcher must repair.
ln -s /nonexistent/fpg "$player/fpg"

home="$work/home"
mkdir -p "$home"
echo 'pcm.!default { type null }' > "$home/.asoundrc"
elsewhere="$work/elsewhere"
mkdir -p "$elsewhere"

# The player's session, run inside a private X server from another folder.
if ! (cd "$elsewhere" && HOME="$home" XDG_DATA_HOME="$data_home" ASAN_OPTIONS=detect_leaks=0 \
      xvfb-run -a -s "-screen 0 1024x768x24" bash "$here/tools/play_once.sh" "$stage/usr/games/kelbix") \
     >"$work/play.log" 2>&1; then
  grep -v "XGetInputFocus\|^ALSA" "$work/play.log" | tail -20
  echo "the staged game did not end with exit code 0"
  exit 1
fi

record=$(od -An -t u4 "$player/dat/kelbix.dat" | tr -d ' ')
[ -L "$player/fpg" ] && [ -e "$player/fpg/kelbix.fpg" ] || { echo "the content link was not repaired"; exit 1; }
if [ "$record" -le 5 ]; then
  echo "the record was not saved in the player's folder (still $record)"
  exit 1
fi
# The run beat the record, so the launcher kept it as a best, and it verifies.
best=$(ls "$player/replays/"*-best.kbr 2>/dev/null | head -n 1)
[ -n "$best" ] || { echo "the run that set the record was not kept in $player/replays: $(ls "$player/replays" 2>&1)"; exit 1; }
(cd "$player" && "$stage/usr/lib/games/kelbix/kelbix" --replay "$best" --verify) ||
  { echo "the kept replay does not verify"; exit 1; }
echo "played from the staged launcher: record $record saved in $player/dat/kelbix.dat, the run kept in $best"
