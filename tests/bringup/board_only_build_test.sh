#!/usr/bin/env bash
# board_only_build_test.sh SOURCE_DIR WORK_DIR ARCH PROCESSOR CC CXX: tripline alone
# (TRIPLINE_BOARD_ONLY) builds with cmake/vendor-sdk.cmake against a Debian 12 root with nothing
# but the C/C++ runtime's and OpenCV core's development files (the cache's core-only-ARCH, made
# by scripts/core-only-root.sh ARCH) and a stand-in for the vendor SDK's folder: the two
# libraries in lib/, built in that root from stand_in_board.cpp, and platform.h in include/.
# Exit 77 (skip) without the root or the compiler.
set -euo pipefail
source=$1 work=$2 arch=$3 processor=$4 cc=$5 cxx=$6
fail() { echo "FAIL: $*" >&2; exit 1; }
# The cache's folder, by the rule of scripts/common.sh.
root=${TRIPLINE_CACHE:-${XDG_CACHE_HOME:-$HOME/.cache}/tripline}/core-only-$arch
if [ ! -f "$root/.tripline-packages" ]; then
  echo "skipped: no core-only root at $root (scripts/core-only-root.sh $arch makes it)" >&2
  exit 77
fi
command -v "$cxx" >/dev/null || { echo "skipped: no compiler $cxx" >&2; exit 77; }
for dev in libopencv-dev libgtest-dev libxnnpack-dev; do
  [ ! -e "$root/usr/share/doc/$dev" ] || fail "$root is not core-only: it holds $dev"
done

rm -rf "$work"
mkdir -p "$work/sdk/lib" "$work/sdk/include"
cp "$source/src/platform.h" "$work/sdk/include/"
opencv=$(find "$root/usr/include" -maxdepth 2 -name opencv2 -type d | head -n 1)
for lib in shm_mirel:-DSTAND_IN_SHM corvan_snpe:; do
  "$cxx" --sysroot="$root" -std=c++17 -shared -fPIC -O2 ${lib#*:} -I"$work/sdk/include" \
    -I"$(dirname "$opencv")" -o "$work/sdk/lib/lib${lib%%:*}.so" -Wl,-soname,lib${lib%%:*}.so \
    "$(dirname "$0")/stand_in_board.cpp" -lopencv_core \
    || fail "the stand-in lib${lib%%:*}.so does not build in $root"
done

TRIPLINE_SDK_SYSROOT=$root TRIPLINE_SDK_PROCESSOR=$processor CC=$cc CXX=$cxx \
  cmake -S "$source" -B "$work/build" -DCMAKE_TOOLCHAIN_FILE="$source/cmake/vendor-sdk.cmake" \
  -DTRIPLINE_BOARD_ONLY=ON -DTRIPLINE_BOARD_LIB_DIR="$work/sdk" \
  -DCMAKE_INSTALL_PREFIX=/usr -DTRIPLINE_BOARD_RUNTIME_DIR=/opt/board/lib \
  >"$work/configure.log" 2>&1 || { cat "$work/configure.log" >&2; fail "configuring the board-only build failed"; }
cmake --build "$work/build" -j 2 >"$work/build.log" 2>&1 \
  || { cat "$work/build.log" >&2; fail "the board-only build failed"; }
if grep -E 'warning:' "$work/build.log" >&2; then fail "the board-only build has warnings"; fi

bin=$work/build/bin/tripline
machine=$(readelf -h "$bin" | sed -n 's/.*Machine: *//p')
case "$processor:$machine" in
  aarch64:AArch64|x86_64:*X86-64) ;;
  *) fail "tripline was built for '$machine', not $processor" ;;
esac
needed=$(readelf -d "$bin" | sed -n 's/.*(NEEDED).*\[\(.*\)\]/\1/p')
for lib in libshm_mirel.so libcorvan_snpe.so libopencv_core.so.406; do
  grep -qx "$lib" <<<"$needed" || fail "tripline does not need $lib: $needed"
done
# Only the core is in the root, so no other OpenCV module can have been linked.
if grep -v '^libopencv_core' <<<"$needed" | grep -q '^libopencv'; then
  fail "tripline links OpenCV modules the root does not have: $needed"
fi
grep -q 'Board-only build of tripline; OpenCV from ' "$work/configure.log" \
  || fail "the configure log does not say where OpenCV came from"
# The SDK's headers were compiled together with platform.h.
[ -f "$work/build/src/board_headers_agree.cpp" ] || fail "the SDK's headers were not checked against platform.h"

# Installed: no run path into the build machine, and a unit that runs it from the prefix and
# points the loader at the board's libraries' folder.
DESTDIR=$work/installed cmake --install "$work/build" >/dev/null
installed=$work/installed/usr/bin/tripline
[ -x "$installed" ] || fail "cmake --install put no tripline into /usr/bin"
if readelf -d "$installed" | grep -Eq 'R(UN)?PATH'; then
  fail "the installed tripline has a run path: $(readelf -d "$installed" | grep PATH)"
fi
unit=$work/installed/usr/lib/systemd/system/tripline.service
grep -qx 'ExecStart=/usr/bin/tripline' "$unit" || fail "the installed unit does not run /usr/bin/tripline"
grep -qx 'Environment=LD_LIBRARY_PATH=/opt/board/lib' "$unit" \
  || fail "the installed unit does not point the loader at TRIPLINE_BOARD_RUNTIME_DIR"
if command -v systemd-analyze >/dev/null; then
  systemd-analyze verify --man=no --recursive-errors=no --root="$work/installed" \
    /usr/lib/systemd/system/tripline.service || fail "systemd-analyze verify found faults in the unit"
fi
echo "tripline alone built for $processor against $(basename "$root") and the stand-in SDK"
