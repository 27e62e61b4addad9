#!/usr/bin/env bash
# Installs the Debian packages a build needs, only when some are missing.
# Usage: tools/deps.sh run|test
set -euo pipefail

run_packages=(cmake ninja-build g++ pkg-config liballegro4-dev libx11-dev libpng-dev libfreetype-dev nlohmann-json3-dev libxxhash-dev)
test_packages=("${run_packages[@]}" libgtest-dev libbenchmark-dev clang libclang-rt-14-dev
               xvfb xauth xdotool imagemagick x11-utils libasound2-plugins
               desktop-file-utils appstream man-db groff-base fonts-dejavu-core
               build-essential dpkg-dev debhelper lintian)

case "${1:-run}" in
  run) wanted=("${run_packages[@]}") ;;
  test) wanted=("${test_packages[@]}") ;;
  *) echo "usage: $0 run|test" >&2; exit 2 ;;
esac

missing=()
for p in "${wanted[@]}"; do
  dpkg-query -W -f='${Status}' "$p" 2>/dev/null | grep -q "install ok installed" || missing+=("$p")
done
[ ${#missing[@]} -eq 0 ] && exit 0

sudo=""
[ "$(id -u)" -ne 0 ] && sudo="sudo"
echo "installing: ${missing[*]}"
$sudo apt-get update
DEBIAN_FRONTEND=noninteractive $sudo apt-get install -y --no-install-recommends "${missing[@]}"
