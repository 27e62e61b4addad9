#!/usr/bin/env bash
# tools/test.sh on small plans: its last line, its exit status, its temporary
# folder afterwards, and skips inside and outside CI. Its own check that
# nothing was left in TMPDIR counts as one more passed row.
set -uo pipefail
here=$(cd "$(dirname "$0")" && pwd)
script=$here/../../tools/test.sh
work=$(mktemp -d)
trap 'rm -rf "$work"' EXIT
failures=0

# CASE NAME CI PLAN WANT_STATUS WANT_LAST [WANT_LEFT]: runs the plan with its own
# TMPDIR, in which WANT_LEFT is what the plan leaves there on purpose.
case_() {
  local name=$1 ci=$2 plan=$3 want_status=$4 want_last=$5 want_left=${6:-} tmp out status last left
  tmp="$work/$name"
  mkdir -p "$tmp"
  printf '%s\n' "$plan" >"$work/$name.plan"
  out=$(cd "$work" && TMPDIR="$tmp" KELBIX_CI=$ci bash "$script" "$work/$name.plan" 2>&1)
  status=$?
  last=$(tail -n 1 <<<"$out")
  left=$(find "$tmp" -mindepth 1 | head -5)
  [ "$left" != "${want_left:+$tmp/$want_left}" ] || { rm -rf "${tmp:?}/$want_left"; left=""; }
  if { [ "$want_status" = 0 ] && [ "$status" -ne 0 ]; } || { [ "$want_status" != 0 ] && [ "$status" -eq 0 ]; } ||
     [ "$last" != "$want_last" ] || [ -n "$left" ]; then
    echo "$name: exit $status (wanted $want_status), last line \"$last\" (wanted \"$want_last\"), left behind: ${left:-nothing}"
    echo "$out" | sed 's/^/    /'
    failures=$((failures + 1))
  else
    echo "$name: exit $status, \"$last\", nothing left behind"
  fi
}

case_ passing 0 'phase "one" true
phase "two" true' 0 "3 passed, 0 skipped"
case_ skipped 0 'phase "one" true
skip "two" "it needs root"' 0 "2 passed, 1 skipped"
case_ skipped_in_ci 1 'phase "one" true
skip "window tests" "no X server"' 1 "tests failed"
case_ first_phase_fails 0 'phase "one" false
phase "two" true' 1 "tests failed"
case_ failing_phase_leaves_nothing 0 'phase "writes and fails" sh -c "mkdir -p \"\$TMPDIR/a\" && touch \"\$TMPDIR/a/b\" && false"' \
  1 "tests failed"
case_ phase_ignores_tmpdir 0 'phase "writes outside its TMPDIR" sh -c "touch \"\${TMPDIR%/*}/stray\""' \
  1 "tests failed" stray

[ "$failures" -eq 0 ] || { echo "$failures case(s) wrong"; exit 1; }
