#!/usr/bin/env bash
# tools/check-test-code on small builds: a program linked with what the
# test-support libraries define must be refused, whether it took a function or
# only data (a read-only table, a variable) from them; a program that took nothing passes.
set -uo pipefail
here=$(cd "$(dirname "$0")" && pwd)
check=${1:-$here/../../tools/check-test-code}
work=$(mktemp -d)
trap 'rm -rf "$work"' EXIT
failures=0

# The libraries: a helper function in one, a table of data in the other.
mkdir -p "$work/lib"
printf 'int pick_for_board(int i) { return i + 1; }\n' >"$work/lib/vexo.c"
printf 'const int canned_frames[4] = {1, 2, 3, 4};\nint canned_count = 4;\n' >"$work/lib/kelbix.c"
cc -c "$work/lib/vexo.c" -o "$work/lib/vexo.o" && ar rc "$work/lib/libvexo_testing.a" "$work/lib/vexo.o" &&
  cc -c "$work/lib/kelbix.c" -o "$work/lib/kelbix.o" && ar rc "$work/lib/libkelbix_testing.a" "$work/lib/kelbix.o" ||
  { echo "cannot build the libraries"; exit 1; }

# name | the program's main | exit status | line said
while IFS='|' read -r name main want_status want_line; do
  build="$work/$name"
  mkdir -p "$build/game"
  cp "$work"/lib/*.a "$build/"
  printf '%s\n' "$main" >"$build/main.c"
  cc "$build/main.c" -L"$build" -lvexo_testing -lkelbix_testing -o "$build/game/kelbix" ||
    { echo "$name: cannot build the program"; failures=$((failures + 1)); continue; }
  out=$("$check" "$build" 2>&1)
  status=$?
  if [ "$status" -ne "$want_status" ] || ! grep -qF -- "$want_line" <<<"$out"; then
    echo "$name: exit $status (wanted $want_status), or it did not say: $want_line"
    echo "$out" | sed 's/^/    /'
    failures=$((failures + 1))
  else
    echo "$name: exit $status, $(grep -F -- "$want_line" <<<"$out" | head -1)"
  fi
done <<'EOF_CASES'
clean|int main(void) { return 0; }|0|none in
function|int pick_for_board(int); int main(void) { return pick_for_board(0); }|1|holds test code: pick_for_board
table|extern const int canned_frames[4]; int main(void) { return canned_frames[1]; }|1|holds test code: canned_frames
variable|extern int canned_count; int main(void) { return canned_count; }|1|holds test code: canned_count
EOF_CASES

# A build without the libraries cannot be judged: a usage error, not a pass.
rm "$work/clean"/lib*_testing.a
out=$("$check" "$work/clean" 2>&1)
status=$?
if [ "$status" -ne 2 ] || ! grep -qF "libvexo_testing.a is missing" <<<"$out"; then
  echo "no libraries: exit $status (wanted 2), or it did not say the library is missing"
  echo "$out" | sed 's/^/    /'
  failures=$((failures + 1))
else
  echo "no libraries: exit 2, $out"
fi
[ "$failures" -eq 0 ] || { echo "$failures case(s) wrong"; exit 1; }
