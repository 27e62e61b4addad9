#!/usr/bin/env bash
# The layering check on small trees: good/ must pass (it holds an include in
# dead code and one in a comment); each faults/<kind>/ is good/ with a few
# files replaced, must fail, and must say the line in its expect file.
set -uo pipefail
here=$(cd "$(dirname "$0")" && pwd)
check=${1:-$here/../../tools/check-layers}
work=$(mktemp -d)
trap 'rm -rf "$work"' EXIT
failures=0

if ! out=$("$check" "$here/good" 2>&1); then
  echo "good: check-layers failed on the good tree:"
  echo "$out"
  failures=$((failures + 1))
fi
for kind in "$here"/faults/*/; do
  name=$(basename "$kind")
  tree="$work/$name"
  cp -r "$here/good" "$tree"
  (cd "$kind" && find . -type f ! -name expect -exec cp --parents {} "$tree" \;)
  out=$("$check" "$tree" 2>&1)
  status=$?
  expect=$(cat "$kind/expect")
  if [ "$status" -ne 1 ]; then
    echo "$name: check-layers exited $status, not 1:"
    echo "$out"
    failures=$((failures + 1))
  elif ! grep -qF -- "$expect" <<<"$out"; then
    echo "$name: check-layers did not say: $expect"
    echo "$out"
    failures=$((failures + 1))
  else
    echo "$name: caught: $(grep -F -- "$expect" <<<"$out" | head -1)"
  fi
done
[ "$failures" -eq 0 ] || { echo "$failures tree(s) not judged as expected"; exit 1; }
