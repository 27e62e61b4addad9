#!/usr/bin/env bash
# Builds everything with AddressSanitizer and UndefinedBehaviorSanitizer and
# runs every test: the unit and game tests, the window tests under Xvfb, the
# paced loop under ThreadSanitizer, the soak, a brief run of the benchmarks,
# the install test, the Debian package test, and a bounded run of each fuzz
# target.
set -euo pipefail
cd "$(dirname "$0")/.."
bash tools/deps.sh test

export ASAN_OPTIONS="detect_leaks=1:abort_on_error=0"
export UBSAN_OPTIONS="print_stacktrace=1:halt_on_error=1"
export LSAN_OPTIONS="suppressions=$PWD/tests/lsan.supp"

cmake --preset asan >/dev/null
cmake --build --preset asan

# Tests without a display first (DISPLAY unset, as on a server).
env -u DISPLAY ctest --preset asan -LE x11 -j2

# Window tests need an X server: a private Xvfb for the whole run.
xvfb-run -a -s "-screen 0 1024x768x24" ctest --preset asan -L x11

# Reliability: the paced main loop with the library's timer, window and sound
# threads under ThreadSanitizer (only that test is built in the tsan preset;
# ALSA's null device gives it a sound device), and the long soak again without
# sanitizers, where resident memory is the game's own.
cmake --preset tsan >/dev/null
cmake --build --preset tsan --target reliability_threads_x11_test
tsan_home=$(mktemp -d)
echo 'pcm.!default { type null }' > "$tsan_home/.asoundrc"
HOME="$tsan_home" TSAN_OPTIONS="suppressions=$PWD/tests/tsan.supp halt_on_error=1 exitcode=66" \
  xvfb-run -a -s "-screen 0 1024x768x24" build-tsan/tests/reliability_threads_x11_test
rm -rf "$tsan_home"
cmake --preset default -DKELBIX_TESTS=ON -DKELBIX_BENCH=ON -DKELBIX_WERROR=ON >/dev/null
cmake --build --preset default --target reliability_soak_test
env -u DISPLAY build/tests/reliability_soak_test

# The benchmarks build and run (briefly: their figures are for people, see
# bench/README.md; the real-program one needs minutes and is left out).
cmake --build --preset default --target frame_bench render_bench queries_bench
for b in frame_bench render_bench queries_bench; do
  env -u DISPLAY "build/bench/$b" --benchmark_min_time=0.01 >/dev/null
done

# Installed like a Debian package, started from the menu's launcher.
bash tools/install_test.sh build-install

# Built as Debian packages, installed with apt, played, removed (needs root).
bash tools/package_test.sh

# Each fuzz target for a bounded time over its committed seed corpus.
FUZZ_SECONDS="${FUZZ_SECONDS:-60}"
cmake --preset fuzz >/dev/null
cmake --build --preset fuzz --target fuzz_all
for f in build-fuzz/fuzz/fuzz_*; do
  [ -x "$f" ] || continue
  name=$(basename "$f")
  corpus=$(mktemp -d)
  cp fuzz/corpus/"$name"/* "$corpus"/ 2>/dev/null || true
  echo "fuzzing $name for ${FUZZ_SECONDS}s"
  "$f" -max_total_time="$FUZZ_SECONDS" -timeout=10 -rss_limit_mb=2048 -print_final_stats=1 "$corpus" 2>&1 | tail -n 12
  rm -rf "$corpus"
done
echo "all tests passed"
