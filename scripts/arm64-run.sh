#!/usr/bin/env bash
# Runs a command in a private user, mount and network namespace in which aarch64 programs run
# under qemu: binfmt_misc is mounted there and qemu registered for aarch64 ELF files, with the
# arm64 sysroot as their root. So programs that start other aarch64 programs work, and nothing
# changes on the host. /dev/shm is private too and loopback is up.
#   scripts/arm64-run.sh [--all-ids] [--host-network] SYSROOT COMMAND [ARG...]
# --all-ids maps user and group ids 0 to 65535 to the same ids outside (as root only), for
# installing packages that own files as other users; --host-network keeps this machine's network
# (to download packages) instead of a private loopback.
source "$(dirname "$0")/common.sh"

all_ids=0
network=(--net)
while [ $# -gt 0 ]; do
  case "$1" in
    -h|--help) sed -n '2,9p' "$0" | sed 's/^# \{0,1\}//'; exit 0 ;;
    --all-ids) [ "$(id -u)" -eq 0 ] || die "--all-ids needs root"; all_ids=1; shift ;;
    --host-network) network=(); shift ;;
    *) break ;;
  esac
done
[ $# -ge 2 ] || die "usage: scripts/arm64-run.sh [--all-ids] [--host-network] SYSROOT COMMAND [ARG...] (see --help)"
sysroot=$1; shift
[ -d "$sysroot/usr/lib/aarch64-linux-gnu" ] || die "$sysroot is not an arm64 sysroot"

# The magic and mask of Debian's own registration for qemu-user-static; F opens the interpreter
# now, so it works from any mount namespace below, P keeps each program's argv[0].
entry=/usr/share/binfmts/qemu-aarch64
[ -f "$entry" ] || die "$entry is missing; install qemu-user-static"
field() { sed -n "s/^$1 //p" "$entry"; }
registration=":qemu-aarch64:M:$(field offset):$(field magic):$(field mask):$(field interpreter):PF"

export QEMU_LD_PREFIX=$sysroot TRIPLINE_BINFMT=$registration TRIPLINE_PRIVATE_NET=${#network[@]}
inner='
  set -e
  mount -t tmpfs -o mode=1777 tmpfs /dev/shm
  [ "$TRIPLINE_PRIVATE_NET" = 0 ] || ip link set lo up
  mount -t binfmt_misc binfmt_misc /proc/sys/fs/binfmt_misc \
    || { echo "error: cannot mount binfmt_misc in a user namespace (needs Linux 6.7 or later)" >&2; exit 1; }
  printf "%s" "$TRIPLINE_BINFMT" >/proc/sys/fs/binfmt_misc/register
  unset TRIPLINE_BINFMT TRIPLINE_PRIVATE_NET
  exec "$@"'
if [ "$all_ids" -eq 0 ]; then
  exec unshare --user --map-root-user "${network[@]}" --mount bash -c "$inner" arm64-run "$@"
fi
# unshare would need subordinate ids for this mapping; root writes it itself, and the namespace's
# shell waits for it (it is uid 0 only once the mapping is there).
unshare --user "${network[@]}" --mount bash -c \
  'until [ "$(id -u)" = 0 ]; do sleep 0.05; done; exec bash -c "$0" arm64-run "$@"' "$inner" "$@" &
child=$!
while [ "$(readlink "/proc/$child/ns/user")" = "$(readlink /proc/self/ns/user)" ]; do sleep 0.01; done
echo "0 0 65536" >"/proc/$child/uid_map"
echo "0 0 65536" >"/proc/$child/gid_map"
wait "$child"
