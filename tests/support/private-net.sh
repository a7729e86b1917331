#!/bin/sh
# Runs one test program in a network and shared-memory namespace of its own: its own loopback
# (so its own ports 8700 and 8701) and its own /dev/shm. Every test runs through this, so tests
# that use tripline's fixed ports run side by side instead of one at a time. Under the arm64 build
# the binfmt_misc registration of the surrounding namespace still applies here.
#   private-net.sh PROGRAM [ARG...]
case "${1:-}" in
  -h|--help) sed -n '2,6p' "$0" | sed 's/^# \{0,1\}//'; exit 0 ;;
  "") echo "error: usage: private-net.sh PROGRAM [ARG...] (see --help)" >&2; exit 2 ;;
esac
exec unshare --user --map-root-user --net --mount sh -c \
  'mount -t tmpfs -o mode=1777 tmpfs /dev/shm && ip link set lo up && exec "$@"' private-net "$@"
