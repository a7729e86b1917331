#!/usr/bin/env bash
# tests/boot/arm64_install_test.sh BUILD_ARM64_DIR [WORK_DIR]: the arm64 packages of the cross
# build installed into an arm64 Debian 12 root with apt, and the emulated board run there with
# the synthetic scene (tripline-demo --synthetic), every program under qemu. Booting that root
# with systemd under qemu would not fit CI's time on two cores; tests/boot/boot_test.sh boots the
# amd64 packages instead.
# Checks: the install works offline (the emulation's preinst, the loader's cache learning the
# emulation's folder), tripline loads the board's libraries from there, and the run counts the
# crossings the scene holds. Needs root (the arm64 root's files belong to several users); exits
# 77 (skip) otherwise. The root, with the packages' dependencies installed, is made once with
# mmdebstrap in a user namespace where qemu is registered for arm64 programs
# (scripts/arm64-run.sh --all-ids), and cached as install-arm64 in the model cache; each run
# uses an overlay of it.
set -euo pipefail
here=$(cd "$(dirname "$0")" && pwd)
source "$here/../../scripts/common.sh"
source "$TOP/scripts/sysroot.sh"

# Inside the namespace (this script again): install, then the smoke run, in ROOT.
if [ "${1:-}" = --inside ]; then
  root=$2 seconds=$3
  mount --rbind /dev "$root/dev"
  mount -t tmpfs -o mode=1777 tmpfs "$root/dev/shm"
  mount --rbind /proc "$root/proc"
  in_root() { chroot "$root" env -i PATH=/usr/sbin:/usr/bin:/sbin:/bin LANG=C.UTF-8 HOME=/root "$@"; }
  in_root env DEBIAN_FRONTEND=noninteractive apt-get install -y -q $(cd "$root" && ls -d root/debs/*.deb | sed 's|^|/|') \
    >"$root/root/install.log" 2>&1 || { cat "$root/root/install.log" >&2; echo "FAIL: apt-get install of the arm64 packages failed" >&2; exit 1; }
  in_root ldconfig -p >"$root/root/ldconfig.txt"
  in_root sh -c "cd /root && exec tripline-demo --synthetic --duration $seconds --out /root/smoke --console-port 0" \
    >"$root/root/demo.log" 2>&1 || { cat "$root/root/demo.log" >&2; echo "FAIL: tripline-demo --synthetic failed on the arm64 install" >&2; exit 1; }
  exit 0
fi

build=$(cd "${1:?usage: tests/boot/arm64_install_test.sh BUILD_ARM64_DIR [WORK_DIR]}" && pwd)
work=${2:-$build/tests/arm64-install-work}
fail() { say "FAIL: $*"; exit 1; }
ok() { say "ok: $*"; }
[ "$(id -u)" -eq 0 ] || { say "skipped: the arm64 install test needs root"; exit 77; }
ensure_packages "${CROSS_PACKAGES[@]}" "${PACKAGE_PACKAGES[@]}"
sysroot=$("$TOP/scripts/arm64-sysroot.sh" | tail -n 1)

cleanup() {
  set +e
  mountpoint -q "$work/root" && umount -l "$work/root"
  rm -rf "$work/upper" "$work/overlay-work" "$work/root"
}
trap cleanup EXIT
rm -rf "$work"
mkdir -p "$work/debs" "$work/root" "$work/upper" "$work/overlay-work"
(cd "$build" && cpack -G DEB -B "$work/cpack" >"$work/cpack.log" 2>&1) \
  || { cat "$work/cpack.log" >&2; fail "cpack -G DEB failed"; }
mv "$work"/cpack/*.deb "$work/debs/"
for deb in "$work"/debs/*.deb; do
  [ "$(dpkg-deb -f "$deb" Architecture)" = arm64 ] || fail "${deb##*/} is not an arm64 package"
done

# The root: everything the packages depend on, installed with its maintainer scripts run under
# qemu, so that the install below needs no network.
dependencies=$(for deb in "$work"/debs/*.deb; do dpkg-deb -f "$deb" Depends; done \
  | tr ',|' '\n\n' | sed 's/(.*)//; s/ //g' | grep -v '^tripline' | sort -u | tr '\n' ' ')
cache=$TRIPLINE_CACHE_DIR/install-arm64
# shellcheck disable=SC2086
if ! root_is_current "$cache" minbase $dependencies; then
  "$TOP/scripts/arm64-run.sh" --all-ids --host-network "$sysroot" bash -c '
    source "$1/scripts/common.sh"; source "$1/scripts/sysroot.sh"; shift
    ROOT_VARIANT=minbase make_sysroot "$@"' make-root "$TOP" "$cache" arm64 \
    "the arm64 install root (a few minutes under qemu, once)" $dependencies
fi

mount -t overlay overlay -o "lowerdir=$cache,upperdir=$work/upper,workdir=$work/overlay-work" "$work/root"
mkdir -p "$work/root/root/debs"
cp "$work"/debs/*.deb "$work/root/root/debs/"
seconds=$((20 * ${TRIPLINE_TEST_TIME_FACTOR:-1}))
say "installing the arm64 packages into $work/root and running the synthetic scene for $seconds s under qemu"
"$TOP/scripts/arm64-run.sh" --all-ids "$sysroot" "$0" --inside "$work/root" "$seconds"

grep -q "/usr/lib/aarch64-linux-gnu/tripline-board-emulation/libshm_mirel.so" "$work/root/root/ldconfig.txt" \
  || fail "the loader's cache of the arm64 root does not know the emulation's folder"
ok "installed offline into the arm64 root; the loader finds the board's libraries in the emulation's folder"
demo=$work/root/root/demo.log
seen=$(sed -n 's/^ *crossings seen: \([0-9]*\) in.*/\1/p' "$demo")
expected=$(sed -n 's/^ *crossings expected from the scene: \([0-9]*\)/\1/p' "$demo")
frames=$(sed -n 's/^ *frames read by tripline: \([0-9]*\)/\1/p' "$demo")
[ -n "$seen" ] && [ -n "$expected" ] || { cat "$demo" >&2; fail "tripline-demo gave no summary"; }
[ "${frames:-0}" -gt 0 ] || { cat "$demo" >&2; fail "tripline read no frames on the arm64 install"; }
[ "$seen" -gt 0 ] && [ "$seen" = "$expected" ] \
  || { cat "$demo" >&2; fail "the arm64 run counted $seen crossings, the scene holds $expected"; }
grep -q 'board: ' "$work/root/root/smoke/tripline.log" \
  || fail "tripline's log on the arm64 install has no line of the board's libraries"
ok "the emulated board ran on the arm64 install: $frames frames, $seen of $expected crossings counted"
say "arm64 install test passed"
