#!/usr/bin/env bash
# Builds the Debian packages from a copy of the source, checks them with
# lintian, installs them with apt, plays a game from /usr/games/kelbix as an
# unprivileged user under Xvfb until a record is saved in that user's folder,
# then removes and purges them and checks that nothing of them is left under
# /usr and that the record is untouched; installs twice over (same version).
# At the end, also when a step fails or the test is interrupted, the packages
# are purged and the user kelbixtest it added goes with its home folder, so the
# machine is left as it was.
# Needs root (it installs packages and adds the user kelbixtest).
set -euo pipefail
cd "$(dirname "$0")/.."
. tools/apt.sh

if [ "$(id -u)" -ne 0 ]; then
  echo "package test skipped: it installs packages and creates a user, which needs root"
  exit 0
fi
export DEBIAN_FRONTEND=noninteractive
packages=(kelbix kelbix-data vexo-tools)

installed() { dpkg-query -W -f='${Status}' "$1" 2>/dev/null | grep -q "install ok installed"; }
known() { dpkg-query -W -f='${Status}' "$1" 2>/dev/null | grep -qv "not-installed"; }
purge() {
  local p present=()
  for p in "${packages[@]}"; do known "$p" && present+=("$p"); done
  [ ${#present[@]} -eq 0 ] && return 0
  apt_get purge -y "${present[@]}" >"$work/purge.log" 2>&1 || { cat "$work/purge.log"; return 1; }
}

user=kelbixtest
added_user=0
cleanup() {
  local status=$? pids
  trap - EXIT INT TERM
  purge || status=1
  if [ "$added_user" -eq 1 ]; then
    # Whatever the user still runs (an interrupted game, its X server) ends first.
    pids=$(ps -o pid= -u "$user" || true)
    if [ -n "$pids" ]; then
      # shellcheck disable=SC2086
      kill $pids 2>/dev/null || true
      sleep 1
    fi
    # userdel notes the mail spool it never had: shown only when it fails.
    if ! userdel --remove "$user" 2>"$work/userdel.log"; then
      cat "$work/userdel.log"
      echo "the test user $user could not be removed"
      status=1
    fi
  fi
  rm -rf "$work"
  exit "$status"
}

work=$(mktemp -d)
chmod 755 "$work"  # apt's download user and the test user read the packages here
trap cleanup EXIT
trap 'exit 130' INT
trap 'exit 143' TERM

for p in "${packages[@]}"; do
  if known "$p"; then
    echo "$p is on this machine already: the test purges it first"
    purge
    break
  fi
done

# The source as the work tree has it (tracked and new files, not build folders),
# copied so that the build leaves nothing in the work tree.
version=$(dpkg-parsechangelog -S Version)
src="$work/kelbix-${version%-*}"
mkdir "$src"
git ls-files -z --cached --others --exclude-standard |
  while IFS= read -r -d '' f; do if [ -e "$f" ] || [ -L "$f" ]; then printf '%s\0' "$f"; fi; done |
  tar --null -T - -cf - | tar -C "$src" -xf -

echo "building the packages"
if ! (cd "$src" && dpkg-buildpackage -us -uc -b) >"$work/build.log" 2>&1; then
  tail -40 "$work/build.log"
  echo "dpkg-buildpackage failed"
  exit 1
fi
debs=("$work"/kelbix_"$version"_*.deb "$work"/kelbix-data_"$version"_all.deb "$work"/vexo-tools_"$version"_*.deb)
ls -l "${debs[@]}" | awk '{print $5, $9}' | sed "s|$work/||"

if id -u "$user" >/dev/null 2>&1; then
  echo "the user $user is on this machine already: the test uses it and leaves it (userdel --remove $user removes it)"
else
  useradd --create-home --shell /bin/sh "$user"
  added_user=1
fi
home=$(getent passwd "$user" | cut -d: -f6)
# The user's temporary files (lintian's caches among them) go with $work.
user_tmp="$work/user-tmp"
mkdir "$user_tmp"
chown "$user" "$user_tmp"
as_user() {
  runuser -u "$user" -- env -i PATH=/usr/local/bin:/usr/bin:/bin:/usr/games HOME="$home" USER="$user" \
    TMPDIR="$user_tmp" "$@"
}

# Lintian runs as a plain user, as it asks; errors and warnings fail the test,
# info and pedantic tags are shown. (Its --show-overrides would count the
# overridden tags as failures, so the overrides are listed from debian/.)
echo "lintian:"
if ! as_user lintian --display-info --pedantic --fail-on error,warning "$work"/kelbix_"$version"_*.changes; then
  echo "lintian reported errors or warnings"
  exit 1
fi
echo "lintian: no errors or warnings; overridden: $(cat debian/*.lintian-overrides | grep -v '^#' | sort -u | tr '\n' ' ')"

apt_clean() {
  if ! apt_get "$@" >"$work/apt.log" 2>&1 || grep -q "^[EW]:" "$work/apt.log"; then
    cat "$work/apt.log"
    echo "apt-get $* did not go cleanly"
    exit 1
  fi
}
apt_clean install -y "${debs[@]}"
dpkg --verify "${packages[@]}"
echo "installed: $(dpkg-query -W -f='${Package} ${Version}  ' "${packages[@]}")"

# The content tools read the installed collection as a game maker would.
if ! as_user /usr/bin/vexo-fpg list /usr/share/games/kelbix/fpg/kelbix.fpg >"$work/list.log" 2>&1; then
  cat "$work/list.log"
  echo "the installed vexo-fpg could not list the installed collection"
  exit 1
fi

# The player starts with a low record and a silent sound device.
data="$home/.local/share/kelbix"
rm -rf "$data"
as_user mkdir -p "$data/dat"
as_user sh -c "printf '\\005\\000\\000\\000' > '$data/dat/kelbix.dat'"
as_user sh -c "echo 'pcm.!default { type null }' > '$home/.asoundrc'"

cp tools/play_once.sh "$work/play.sh"  # the test user reads it there
if ! as_user sh -c 'cd "$HOME" && exec xvfb-run -a -s "-screen 0 1024x768x24" bash "$0" /usr/games/kelbix' "$work/play.sh" \
     >"$work/play.log" 2>&1; then
  grep -v "XGetInputFocus\|^ALSA" "$work/play.log" | tail -20
  echo "the installed game did not end with exit code 0"
  exit 1
fi
record=$(od -An -t u4 "$data/dat/kelbix.dat" | tr -d ' ')
if [ "$record" -le 5 ]; then
  echo "the record was not saved in the player's folder (still $record)"
  exit 1
fi
echo "played /usr/games/kelbix as $user: record $record saved in $data/dat/kelbix.dat"

# Removal: every path the packages held is gone, but for shared folders that
# other packages own or that still hold other files (an icon cache, say); the
# player's record is the player's.
dpkg -L "${packages[@]}" | grep -v '^/\.$' | LC_ALL=C sort -u >"$work/files"
sum=$(sha256sum "$data/dat/kelbix.dat")
apt_clean remove -y "${packages[@]}"
purge  # what removal keeps, if anything (apt knows the local packages no longer)
for p in "${packages[@]}"; do
  if known "$p"; then echo "$p is still known to dpkg after the purge"; exit 1; fi
done
left=0
while IFS= read -r path; do
  [ -e "$path" ] || [ -L "$path" ] || continue
  if [ -d "$path" ] && [ ! -L "$path" ] && [[ "$path" != *kelbix* ]]; then
    dpkg-query -S "$path" >/dev/null 2>&1 && continue
    [ -n "$(ls -A "$path")" ] && continue
  fi
  echo "left behind: $path"
  left=1
done <"$work/files"
[ "$left" -eq 0 ] || exit 1
echo "removed and purged: none of the $(wc -l <"$work/files") paths is left under /usr"
if [ "$(sha256sum "$data/dat/kelbix.dat")" != "$sum" ]; then
  echo "removing the packages changed the player's record"
  exit 1
fi
echo "the player's record is untouched"

# Installing over an existing installation of the same version.
apt_clean install -y "${debs[@]}"
apt_clean install -y --reinstall "${debs[@]}"
dpkg --verify "${packages[@]}"
for p in "${packages[@]}"; do installed "$p" || { echo "$p is not installed after the reinstall"; exit 1; }; done
echo "installed again, and over itself: clean"

purge
for p in "${packages[@]}"; do
  if known "$p"; then echo "$p is still known to dpkg after the last purge"; exit 1; fi
done
echo "package test passed"
