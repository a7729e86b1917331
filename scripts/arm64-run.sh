#!/usr/bin/env bash
# Runs a command in a private user, mount and network namespace in which aarch64 programs run
# under qemu: binfmt_misc is mounted there and qemu registered for aarch64 ELF files, with the
# arm64 sysroot as their root. So programs that start other aarch64 programs work, and nothing
# changes on the host. /dev/shm is private too and loopback is up.
#   scripts/arm64-run.sh SYSROOT COMMAND [ARG...]
source "$(dirname "$0")/common.sh"

case "${1:-}" in
  -h|--help) sed -n '2,6p' "$0" | sed 's/^# \{0,1\}//'; exit 0 ;;
esac
[ $# -ge 2 ] || die "usage: scripts/arm64-run.sh SYSROOT COMMAND [ARG...] (see --help)"
sysroot=$1; shift
[ -d "$sysroot/usr/lib/aarch64-linux-gnu" ] || die "$sysroot is not an arm64 sysroot"

# The magic and mask of Debian's own registration for qemu-user-static; F opens the interpreter
# now, so it works from any mount namespace below, P keeps each program's argv[0].
entry=/usr/share/binfmts/qemu-aarch64
[ -f "$entry" ] || die "$entry is missing; install qemu-user-static"
field() { sed -n "s/^$1 //p" "$entry"; }
registration=":tripline-aarch64:M:$(field offset):$(field magic):$(field mask):$(field interpreter):PF"

export QEMU_LD_PREFIX=$sysroot TRIPLINE_BINFMT=$registration
exec unshare --user --map-root-user --net --mount bash -c '
  set -e
  mount -t tmpfs -o mode=1777 tmpfs /dev/shm
  ip link set lo up
  mount -t binfmt_misc binfmt_misc /proc/sys/fs/binfmt_misc \
    || { echo "error: cannot mount binfmt_misc in a user namespace (needs Linux 6.7 or later)" >&2; exit 1; }
  printf "%s" "$TRIPLINE_BINFMT" >/proc/sys/fs/binfmt_misc/register
  unset TRIPLINE_BINFMT
  exec "$@"' arm64-run "$@"
