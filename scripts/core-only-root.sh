#!/usr/bin/env bash
# Makes the minimal Debian 12 roots in which board_only_build_test builds tripline alone: the C
# and C++ runtime's development files and OpenCV's core (libopencv-core-dev), nothing else. The
# test's compiler is this machine's (amd64) or its cross compiler (arm64), run with --sysroot.
#   scripts/core-only-root.sh amd64|arm64           prints the root's folder on its last line
#   scripts/core-only-root.sh amd64|arm64 --force   makes it again even when the cache is current
# Cached in the model cache (core-only-<arch>); remade only when its package list changes.
source "$(dirname "$0")/common.sh"
source "$TOP/scripts/sysroot.sh"

arch=${1:-}
case "$arch" in
  amd64|arm64) shift ;;
  -h|--help) sed -n '2,7p' "$0" | sed 's/^# \{0,1\}//'; exit 0 ;;
  *) die "usage: scripts/core-only-root.sh amd64|arm64 [--force] (see --help)" ;;
esac
cache_script_option 7 "$@"
ensure_packages mmdebstrap

root=$TRIPLINE_CACHE_DIR/core-only-$arch
make_sysroot "$root" "$arch" "the core-only $arch root (about 30 s)" "${CORE_ONLY_PACKAGES[@]}"
printf '%s\n' "$root"
