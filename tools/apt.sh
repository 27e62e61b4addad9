# apt-get that waits for another package manager (an unattended upgrade, a
# second terminal) instead of failing at once, up to KELBIX_APT_LOCK_WAIT
# seconds (600 by default), then says who holds the lock.
# Source it, then call apt_get as apt-get: apt_get update; apt_get install -y ...
#
# apt-get waits for the dpkg locks itself when given DPkg::Lock::Timeout, but
# not for the package lists' lock that update takes, so a run that failed on a
# lock is tried again until the time is up.

apt_get() {
  local wait="${KELBIX_APT_LOCK_WAIT:-600}"
  local deadline=$((SECONDS + wait)) log status holder left errexit told=
  log=$(mktemp)
  while :; do
    left=$((deadline - SECONDS))
    [ "$left" -gt 0 ] || left=1
    # apt repeats its waiting line every few seconds: show the first one only;
    # a lock error that is tried again is said once, below.
    [[ $- == *e* ]] && errexit=1 || errexit=0
    set +e
    apt-get -o DPkg::Lock::Timeout="$left" "$@" 2>&1 | tee "$log" |
      awk '/^Waiting for cache lock/ { if (!shown++) print; fflush(); next }
           /^E: (Could not get lock|Unable to lock directory|Unable to acquire the dpkg frontend lock)/ { next }
           { print; fflush() }'
    status=${PIPESTATUS[0]}
    [ "$errexit" -eq 0 ] || set -e
    [ "$status" -ne 0 ] || { rm -f "$log"; return 0; }
    if ! grep -q "Could not get lock\|Unable to acquire the dpkg frontend lock\|Unable to lock directory" "$log"; then
      rm -f "$log"
      return "$status"
    fi
    holder=$(grep -o "held by process [0-9]* ([^)]*)" "$log" | tail -1)
    if [ "$SECONDS" -ge "$deadline" ]; then
      rm -f "$log"
      echo "another package manager still holds the package lock${holder:+ ($holder)} after ${wait} s:" \
        "let it finish, then run this again (KELBIX_APT_LOCK_WAIT sets the wait in seconds)" >&2
      return 1
    fi
    [ -n "${told:-}" ] || echo "waiting for the package lock${holder:+, $holder}, up to ${wait} s"
    told=1
    sleep 5
  done
}
