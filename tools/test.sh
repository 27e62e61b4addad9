#!/usr/bin/env bash
# Everything CI runs, in phases: the layering check (tools/check-layers,
# against ARCHITECTURE.md's table), the build with AddressSanitizer and
# UndefinedBehaviorSanitizer, the tests without a display and the window tests
# under Xvfb, the paced loop under ThreadSanitizer, the soak, a brief run of
# the benchmarks, the score board's tests, the install test, the Debian
# package test (as root) and a bounded run of each fuzz target.
#
# Each phase starts with a heading and ends with its result and time; the run
# stops at the first failing phase and ends with a table of the phases and a
# last line: "N passed, M skipped", or "tests failed" with a non-zero exit. A
# phase that cannot run here is shown as skipped; with KELBIX_CI=1 (set by
# .ci/run) a skip fails the run, as CI installs what every phase needs. What
# the run adds to the machine goes again at the end, also after a failure or
# an interrupt: its temporary folders (one TMPDIR for the whole run) and what
# the package test adds (its user and the game's packages, by its own trap).
# The build dependencies that tools/deps.sh installs stay.
#
# To add a phase: write a function for it and a `phase "name" function` line
# where it belongs in plan(); a function that fails on its first failing
# command is enough, as each phase runs with errexit in a subshell.
#
# Usage: tools/test.sh [PLAN]   PLAN: a file of phase and skip lines run
# instead of the whole plan (the script's own test uses it).
set -uo pipefail
cd "$(dirname "$0")/.."

# The system's temporary folder as the run found it: at the end a name there
# that was not before fails the run (a program that ignored TMPDIR). The X
# server's sockets and locks come and go with xvfb-run and are not ours.
sys_tmp=${TMPDIR:-/tmp}
list_sys_tmp() {
  find "$sys_tmp" -mindepth 1 -maxdepth 1 ! -name '.X*' ! -name '.ICE-unix' ! -name '.font-unix' \
    ! -name '.XIM-unix' ! -name '.Test-unix' -printf '%f\n' 2>/dev/null | LC_ALL=C sort
}
sys_tmp_before=$(list_sys_tmp)

run_tmp=$(mktemp -d "${TMPDIR:-/tmp}/kelbix-test.XXXXXX")
# The package test's apt and its plain user read the packages under here.
chmod 755 "$run_tmp"
export TMPDIR="$run_tmp"

phase_names=()
phase_results=()
phase_times=()
failed=0
running=

duration() {
  local s=$1
  if [ "$s" -ge 60 ]; then printf '%dm%02ds' $((s / 60)) $((s % 60)); else printf '%ds' "$s"; fi
}

# phase NAME COMMAND...: runs the command under errexit and records how it went.
phase() {
  local name=$1 start=$SECONDS status
  shift
  [ "$failed" -eq 0 ] || return 0
  printf '\n=== %s\n' "$name"
  running=$name
  (set -euo pipefail; "$@")
  status=$?
  running=
  local took=$((SECONDS - start)) result=passed
  [ "$status" -eq 0 ] || result="FAILED (exit $status)"
  printf '=== %s: %s in %s\n' "$name" "$result" "$(duration "$took")"
  phase_names+=("$name")
  phase_results+=("$result")
  phase_times+=("$(duration "$took")")
  [ "$status" -eq 0 ] || failed=1
}

# skip NAME WHY: a phase that cannot run here, shown in the table; in CI a
# fault.
skip() {
  [ "$failed" -eq 0 ] || return 0
  phase_names+=("$1")
  phase_times+=("-")
  if [ "${KELBIX_CI:-0}" = 1 ]; then
    printf '\n=== %s: FAILED, skipped in CI: %s\n' "$1" "$2"
    phase_results+=("FAILED (skipped in CI)")
    failed=1
  else
    printf '\n=== %s: skipped, %s\n' "$1" "$2"
    phase_results+=("skipped")
  fi
}

finish() {
  local status=$?
  trap - EXIT INT TERM
  rm -rf "$run_tmp"
  if [ -n "$running" ]; then
    phase_names+=("$running")
    phase_results+=("interrupted")
    phase_times+=("-")
  fi
  local left
  left=$(LC_ALL=C comm -13 <(printf '%s\n' "$sys_tmp_before") <(list_sys_tmp))
  phase_names+=("nothing left in $sys_tmp")
  phase_times+=("-")
  if [ -n "$left" ]; then
    printf '\nleft in %s by the run:\n%s\n' "$sys_tmp" "$left"
    phase_results+=("FAILED")
    failed=1
  else
    phase_results+=("passed")
  fi
  [ "${#phase_names[@]}" -eq 0 ] && exit "$status"
  printf '\n%-34s %-20s %s\n' phase result time
  local i
  for i in "${!phase_names[@]}"; do
    printf '%-34s %-20s %s\n' "${phase_names[$i]}" "${phase_results[$i]}" "${phase_times[$i]}"
  done
  if [ "$status" -eq 0 ] && [ "$failed" -eq 0 ]; then
    local passed=0 skipped=0 r
    for r in "${phase_results[@]}"; do
      case $r in passed) passed=$((passed + 1)) ;; skipped) skipped=$((skipped + 1)) ;; esac
    done
    echo "$passed passed, $skipped skipped"
  else
    [ "$status" -ne 0 ] || status=1
    echo "tests failed"
  fi
  exit "$status"
}
trap finish EXIT
trap 'exit 130' INT
trap 'exit 143' TERM

# quietly LOG COMMAND...: the command's output goes to LOG and is shown only
# when it fails (a build prints hundreds of progress lines).
quietly() {
  local log=$1
  shift
  mkdir -p "$(dirname "$log")"
  if ! "$@" >"$log" 2>&1; then
    tail -n 40 "$log"
    echo "failed: $* (whole output in $log)"
    return 1
  fi
}

# The thread test opens sound and gets ALSA's null device, so that a machine
# without a sound card prints no sound-library errors; the window tests that
# start the game give it a home of their own with the same device. The others
# stay without sound: under LeakSanitizer, ALSA's start-up leaks.
sound_home="$run_tmp/sound-home"
mkdir -p "$sound_home"
echo 'pcm.!default { type null }' >"$sound_home/.asoundrc"
with_null_sound() { HOME="$sound_home" "$@"; }

export ASAN_OPTIONS="detect_leaks=1:abort_on_error=0"
export UBSAN_OPTIONS="print_stacktrace=1:halt_on_error=1"
export LSAN_OPTIONS="suppressions=$PWD/tests/lsan.supp"

# Every program of the tree is built here, the benchmarks and the programs
# beside them included, so one that stops compiling fails CI even where no
# phase runs it; the fuzz targets build in their own phase (fuzz_all).
build_asan() {
  quietly build-asan/configure.log cmake --preset asan
  quietly build-asan/build.log cmake --build --preset asan
  echo "built build-asan/ (log in build-asan/build.log)"
}

# DISPLAY unset, as on a server; the soak (label slow) is among them.
tests_without_display() {
  env -u DISPLAY ctest --preset asan -LE x11 -j2
}

# A private Xvfb for the whole run of the window tests.
window_tests() {
  xvfb-run -a -s "-screen 0 1024x768x24" ctest --preset asan -L x11
}

# The paced main loop with the library's timer, window and sound threads
# (only that test is built in the tsan preset). ALSA's null device has no
# mixer control and ALSA says so in a few lines on every start; the test
# itself checks that sound plays.
thread_test() {
  quietly build-tsan/configure.log cmake --preset tsan
  quietly build-tsan/build.log cmake --build --preset tsan --target reliability_threads_x11_test
  with_null_sound env TSAN_OPTIONS="suppressions=$PWD/tests/tsan.supp halt_on_error=1 exitcode=66" \
    xvfb-run -a -s "-screen 0 1024x768x24" build-tsan/tests/reliability_threads_x11_test 2>&1 |
    { grep -v "^ALSA lib" || true; }
}

# The long soak again without sanitizers, where resident memory is the game's own.
configure_default() {
  quietly build/configure.log cmake --preset default -DKELBIX_TESTS=ON -DKELBIX_BENCH=ON -DKELBIX_WERROR=ON
}
soak() {
  configure_default
  quietly build/build-soak.log cmake --build --preset default --target reliability_soak_test
  env -u DISPLAY build/tests/reliability_soak_test
}

# The benchmarks build and run briefly: their figures are for people (see
# bench/README.md) and go to a log beside each program; the real-program one
# needs minutes, so it is left out. Debian's benchmark library is a debug
# build and warns so on every run, which says nothing about our code.
benchmarks() {
  configure_default
  quietly build/build-bench.log cmake --build --preset default --target frame_bench render_bench queries_bench
  local b
  for b in frame_bench render_bench queries_bench; do
    env -u DISPLAY "build/bench/$b" --benchmark_min_time=0.01 --benchmark_color=false 2>&1 |
      grep -v "Library was built as DEBUG" >"build/bench/$b.log" || {
      tail -n 20 "build/bench/$b.log"
      echo "$b failed (whole output in build/bench/$b.log)"
      return 1
    }
    echo "$b: ran, figures in build/bench/$b.log"
  done
}

# The score board (board/): its API over a real gunicorn, misbehaving
# verifiers in the sandbox, a kill and restart, the pages, chromium headless,
# and the commands, with the release build's game as verifier. A missing
# browser or sandbox is a failure here, never a reason to skip.
board_tests() {
  local p missing=()
  for p in chromium chromedriver bwrap; do command -v "$p" >/dev/null || missing+=("$p"); done
  if [ ${#missing[@]} -ne 0 ]; then
    echo "missing: ${missing[*]} (tools/deps.sh board installs them)"
    return 1
  fi
  configure_default
  # bot_replays records the spliced runs the board must hold as copies.
  quietly build/build-board.log cmake --build --preset default --target kelbix kelbix_content_files bot_replays
  local log="$run_tmp/board-tests.log" status=0
  env -u DISPLAY KELBIX_BOARD_TEST_GAME="$PWD/build/game" \
    /usr/bin/python3 -m pytest -p no:cacheprovider -q -rfEs board/tests 2>&1 | tee "$log" || status=$?
  [ "$status" -eq 0 ] || return "$status"
  # CI installs what every board test needs: a skipped one there is a fault.
  if [ "${KELBIX_CI:-0}" = 1 ] && grep -qE '[0-9]+ skipped' "$log"; then
    echo "board tests were skipped with KELBIX_CI=1"
    return 1
  fi
}

# Installed like a Debian package, started from the menu's launcher.
install_test() { bash tools/install_test.sh build-install && bash tools/launcher_replays_test.sh; }

# Built as Debian packages, installed with apt, played, removed.
package_test() { bash tools/package_test.sh; }

# Each fuzz target for a bounded time over a copy of its committed seeds, in
# one line; the whole log, and any crashing input, stays in build-fuzz/fuzz/.
fuzz() {
  local seconds="${FUZZ_SECONDS:-60}" f name corpus log start rc runs added cov0 cov1 found=0
  quietly build-fuzz/configure.log cmake --preset fuzz
  quietly build-fuzz/build.log cmake --build --preset fuzz --target fuzz_all
  mkdir -p build-fuzz/fuzz/logs build-fuzz/fuzz/crashes
  for f in build-fuzz/fuzz/fuzz_*; do
    [ -f "$f" ] && [ -x "$f" ] || continue
    name=$(basename "$f")
    corpus=$(mktemp -d)
    cp fuzz/corpus/"$name"/* "$corpus"/ 2>/dev/null || true
    log="build-fuzz/fuzz/logs/$name.log"
    start=$SECONDS
    rc=0
    "$f" -max_total_time="$seconds" -timeout=10 -rss_limit_mb=2048 -print_final_stats=1 \
      -artifact_prefix="build-fuzz/fuzz/crashes/$name-" "$corpus" >"$log" 2>&1 || rc=$?
    rm -rf "$corpus"
    runs=$(sed -n 's/^stat::number_of_executed_units: *//p' "$log")
    added=$(sed -n 's/^stat::new_units_added: *//p' "$log")
    cov0=$(sed -n 's/^#[0-9]*[[:space:]]*INITED cov: \([0-9]*\).*/\1/p' "$log" | head -1)
    cov1=$(sed -n 's/^#[0-9]*[[:space:]]*[A-Z]*[[:space:]]*cov: \([0-9]*\).*/\1/p' "$log" | tail -1)
    printf '%-22s %9s runs in %4s, %4s new inputs, coverage %s -> %s, ' "$name" "${runs:-?}" \
      "$(duration $((SECONDS - start)))" "${added:-?}" "${cov0:-?}" "${cov1:-?}"
    if [ "$rc" -eq 0 ]; then
      echo "no crash"
    else
      echo "CRASHED (exit $rc): see $log"
      grep -m1 -A3 "^==[0-9]*==ERROR\|deadly signal\|^SUMMARY" "$log" || true
      found=1
    fi
  done
  [ "$found" -eq 0 ]
}

# The layers as the compiler saw them in the build, and the check itself on
# small trees with one fault each.
layering_check() {
  tools/check-layers --build build-asan
  tests/layers/run.sh >"$run_tmp/layers.log" 2>&1 || { cat "$run_tmp/layers.log"; return 1; }
  echo "check-layers: each planted fault caught, the good tree passes"
}

# The shipped program holds nothing of the test-support libraries.
no_test_code() {
  configure_default
  quietly build/build-game.log cmake --build --preset default --target kelbix vexo_testing kelbix_testing
  tools/check-test-code build
}

plan() {
  phase "packages" bash tools/deps.sh test
  phase "build with sanitizers" build_asan
  phase "layering check" layering_check
  phase "tests without a display" tests_without_display
  phase "window tests (Xvfb)" window_tests
  phase "thread test (ThreadSanitizer)" thread_test
  phase "soak (release build)" soak
  phase "no test code in the game" no_test_code
  phase "benchmarks, briefly" benchmarks
  phase "score board" board_tests
  phase "install test" install_test
  if [ "$(id -u)" -eq 0 ]; then
    phase "package test" package_test
  else
    skip "package test" "it installs packages and adds a user, which needs root"
  fi
  phase "fuzz targets, ${FUZZ_SECONDS:-60} s each" fuzz
}

if [ $# -gt 0 ]; then
  # shellcheck source=/dev/null
  . "$1"
else
  plan
fi
