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

if ! out=$("$check" "$here/good" --compile-here 2>&1); then
  echo "good: check-layers failed on the good tree:"
  echo "$out"
  failures=$((failures + 1))
fi
for kind in "$here"/faults/*/; do
  name=$(basename "$kind")
  tree="$work/$name"
  cp -r "$here/good" "$tree"
  (cd "$kind" && find . -type f ! -name expect -exec cp --parents {} "$tree" \;)
  out=$("$check" "$tree" --compile-here 2>&1)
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

# Without --build the check finds the tree's build by itself. A build folder
# as CMake leaves it: each source compiled with the given flags and one naming
# its folder (each library of the real build has an include root of its own),
# and the commands (with no "output" field) in its compile_commands.json.
make_build() {
  local tree=$1 dir=$1/$2 flags=$3 sep="" src obj own
  mkdir -p "$dir"
  {
    echo "["
    for src in $(cd "$tree" && find . -name '*.cpp' -not -path './build*' | sort); do
      src=${src#./}
      obj="$dir/${src//\//_}.o"
      own="$flags -DFOLDER_${src%%/*}"
      # shellcheck disable=SC2086
      c++ -std=c++20 -g $own -I "$tree" -c "$tree/$src" -o "$obj" 2>/dev/null
      printf '%s{"directory": "%s", "file": "%s", "command": "c++ -std=c++20 -g %s -I %s -c %s -o %s"}\n' \
        "$sep" "$dir" "$tree/$src" "$own" "$tree" "$tree/$src" "$obj"
      sep=","
    done
    echo "]"
  } >"$dir/compile_commands.json"
}

# An edit after the build: the files land a minute ahead of its objects.
edit_after_build() {
  local from=$1 tree=$2
  (cd "$from" && find . -type f ! -name expect -exec cp --parents {} "$tree" \;)
  (cd "$from" && find . -type f ! -name expect -exec touch -d "@$(($(date +%s) + 60))" "$tree/{}" \;)
}

# A row named edited_* lays its fault tree after the build, as an edit the
# build has not seen; reverted_* is built with the fault and then has the good
# files put back, so its objects hold a use the sources no longer make.
# name | fault tree laid over good/ | build folders made, folder:flags | exit status | line said (@ the tree)
while IFS='|' read -r name overlay builds status expect; do
  tree="$work/bare_$name"
  cp -r "$here/good" "$tree"
  [ -z "$overlay" ] || [[ $name == edited_* ]] ||
    (cd "$here/faults/$overlay" && find . -type f ! -name expect -exec cp --parents {} "$tree" \;)
  # A source that compiles only with the build's own definitions, as a benchmark does.
  printf '#ifndef FROM_BUILD\n#error needs the build definitions\n#endif\n' >"$tree/game/build_only.cpp"
  for b in $builds; do make_build "$tree" "${b%%:*}" "${b#*:}"; done
  [[ $name != edited_* ]] || edit_after_build "$here/faults/$overlay" "$tree"
  [[ $name != reverted_* ]] || edit_after_build "$here/good" "$tree"
  expect=${expect//@/$tree}
  out=$(cd "$tree" && "$check" 2>&1)
  got=$?
  if [ "$got" -ne "$status" ] || ! grep -qF -- "$expect" <<<"$out"; then
    echo "bare, $name: check-layers exited $got, not $status, or did not say: $expect"
    echo "$out"
    failures=$((failures + 1))
  else
    echo "bare, $name: $(grep -F -- "$expect" <<<"$out" | head -1)"
  fi
done <<'EOF'
no_build|||2|configure one first (cmake --preset asan) or pass --build DIR
build_asan_first||build:-DNOT_THIS build-asan:-DFROM_BUILD|0|check-layers: using the build in @/build-asan
upward_call_in_objects|upward_call|build:-DFROM_BUILD|1|base/base.cpp:7: uses runtime_value()
edited_upward_call|upward_call|build:-DFROM_BUILD|1|base/base.cpp:7: uses runtime_value()
edited_declaration_in_body|declaration_in_body|build:-DFROM_BUILD|1|game/game.cpp:4: uses base_secret()
edited_extern_function_pointer|extern_function_pointer|build:-DFROM_BUILD|1|game/game.cpp:5: uses base_hook
edited_new_subfolder|new_subfolder|build:-DFROM_BUILD|1|base/extra/extra.cpp:6: uses runtime_value()
edited_unbuildable|unbuildable|build:-DFROM_BUILD|1|base/broken.cpp:1: does not compile for the check
reverted_upward_call|upward_call|build:-DFROM_BUILD|0|check-layers: 6 sources in 3 folders, 2 arrows between them, all as ARCHITECTURE.md draws them
EOF
[ "$failures" -eq 0 ] || { echo "$failures tree(s) not judged as expected"; exit 1; }
