#!/usr/bin/env bash
# Installs the Debian packages a build needs, only when some are missing;
# waits for another package manager to let go of the lock first.
# Usage: tools/deps.sh run|test|board
set -euo pipefail
. "$(dirname "$0")/apt.sh"

run_packages=(cmake ninja-build g++ pkg-config liballegro4-dev libx11-dev libxinerama-dev libxrandr-dev libasound2-dev libsdl2-dev libpng-dev libfreetype-dev nlohmann-json3-dev libxxhash-dev libsodium-dev libcurl4-openssl-dev
              libavcodec-dev libavformat-dev libavutil-dev libswscale-dev libswresample-dev)
test_packages=("${run_packages[@]}" python3 libgtest-dev libbenchmark-dev clang libclang-rt-14-dev
               xvfb xauth xdotool imagemagick x11-utils openbox wmctrl libasound2-plugins
               icewm xfwm4 xfconf dbus-x11 xserver-xephyr
               desktop-file-utils appstream man-db groff-base fonts-dejavu-core
               build-essential dpkg-dev debhelper lintian)
# The score board (board/): its service, its tests and the game it verifies with.
board_python=(ffmpeg python3-flask python3-gunicorn python3-sqlalchemy python3-alembic python3-pytest python3-selenium
              python3-nacl python3-icu python3-waitress python3-seccomp libseccomp-dev)
# The board beyond one machine: PostgreSQL, Celery on Redis, nginx in front;
# iproute2 for the load benchmark's network namespaces.
board_scale=(python3-celery python3-redis python3-psycopg postgresql redis-server nginx iproute2)
board_packages=("${run_packages[@]}" python3 "${board_python[@]}" "${board_scale[@]}" chromium chromium-driver bubblewrap)
test_packages+=("${board_python[@]}" "${board_scale[@]}" chromium chromium-driver bubblewrap)

case "${1:-run}" in
  run) wanted=("${run_packages[@]}") ;;
  test) wanted=("${test_packages[@]}") ;;
  board) wanted=("${board_packages[@]}") ;;
  *) echo "usage: $0 run|test|board" >&2; exit 2 ;;
esac

missing=()
for p in "${wanted[@]}"; do
  dpkg-query -W -f='${Status}' "$p" 2>/dev/null | grep -q "install ok installed" || missing+=("$p")
done
[ ${#missing[@]} -eq 0 ] && exit 0

if [ "$(id -u)" -ne 0 ]; then
  # sudo cannot run a shell function: this script runs again as root.
  exec sudo env KELBIX_APT_LOCK_WAIT="${KELBIX_APT_LOCK_WAIT:-600}" bash "$0" "$@"
fi
echo "installing: ${missing[*]}"
apt_get update
DEBIAN_FRONTEND=noninteractive apt_get install -y --no-install-recommends "${missing[@]}"
