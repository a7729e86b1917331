#!/bin/sh
# Runs one test program in a network and shared-memory namespace of its own: its own loopback
# (so its own ports 8700 and 8701) and its own /dev/shm. Every test runs through this, so tests
# that use tripline's fixed ports run side by side instead of one at a time. Under the arm64 build
# the binfmt_misc registration of the surrounding namespace still applies here.
#   private-net.sh [--users] PROGRAM [ARG...]
# --users: uids and gids 0 to 65535 are mapped into the namespace (as themselves), so a test can
# run a process as another user (a squatter on a shared-memory name). Only host root may map
# them; anyone else gets root alone, as without it, and such a test skips.
case "${1:-}" in
  -h|--help) sed -n '2,9p' "$0" | sed 's/^# \{0,1\}//'; exit 0 ;;
  "") echo "error: usage: private-net.sh [--users] PROGRAM [ARG...] (see --help)" >&2; exit 2 ;;
esac
inside='mount -t tmpfs -o mode=1777 tmpfs /dev/shm && ip link set lo up && exec "$@"'
if [ "$1" = --users ]; then
  shift
  if [ "$(id -u)" -eq 0 ] && [ "$(cat /proc/self/uid_map | tr -s ' ')" = " 0 0 4294967295" ]; then
    # The maps are written from out here once this process (which becomes unshare) is in its
    # new user namespace; inside, the program starts once they are there. Both waits give up
    # after ten seconds.
    self=$$
    outer=$(readlink /proc/self/ns/user)
    (
      for _ in $(seq 1000); do
        [ "$(readlink "/proc/$self/ns/user" 2>/dev/null)" != "$outer" ] && break
        sleep 0.01
      done
      echo '0 0 65536' >"/proc/$self/uid_map" && echo '0 0 65536' >"/proc/$self/gid_map"
    ) &
    exec unshare --user --net --mount sh -c \
      'for _ in $(seq 1000); do grep -q 65536 /proc/self/gid_map && break; sleep 0.01; done;
       '"$inside" private-net "$@"
  fi
fi
exec unshare --user --map-root-user --net --mount sh -c "$inside" private-net "$@"
