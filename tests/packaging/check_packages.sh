#!/usr/bin/env bash
# check_packages.sh BUILD_DIR WORK_DIR READELF: makes the three Debian packages of BUILD_DIR,
# installs them into a throwaway root below WORK_DIR and checks them there. Exit 77 (skip) when a
# tool it needs is missing.
set -euo pipefail
build=$1 work=$2 readelf=${3:-readelf}
fail() { echo "FAIL: $*" >&2; exit 1; }
for tool in cpack dpkg-deb lintian systemd-analyze "$readelf"; do
  command -v "$tool" >/dev/null || { echo "skipped: $tool is missing" >&2; exit 77; }
done

rm -rf "$work"
mkdir -p "$work/debs" "$work/root"
(cd "$build" && cpack -G DEB -B "$work/debs" >"$work/cpack.log" 2>&1) \
  || { cat "$work/cpack.log" >&2; fail "cpack -G DEB failed"; }
arch=$(sed -n 's/^set(CPACK_DEBIAN_PACKAGE_ARCHITECTURE "\(.*\)")$/\1/p' "$build/CPackConfig.cmake")
[ -n "$arch" ] || arch=$(dpkg --print-architecture)
multiarch=$(dpkg-architecture -a "$arch" -qDEB_HOST_MULTIARCH 2>/dev/null)

shopt -s nullglob
debs=("$work"/debs/*.deb)
[ ${#debs[@]} -eq 3 ] || fail "expected 3 packages, cpack made ${#debs[@]}: ${debs[*]##*/}"
for deb in "${debs[@]}"; do
  name=$(dpkg-deb -f "$deb" Package)
  [ "$(dpkg-deb -f "$deb" Architecture)" = "$arch" ] || fail "$name is not for $arch"
  dpkg-deb -x "$deb" "$work/root"
done
root=$work/root

# What each package must bring.
for f in usr/bin/tripline lib/systemd/system/tripline.service \
  "usr/lib/$multiarch/libshm_mirel.so" "usr/lib/$multiarch/libcorvan_snpe.so" \
  usr/bin/tripline-source usr/bin/tripline-ctl usr/bin/tripline-receiver usr/bin/tripline-boxes \
  usr/bin/tripline-fleet usr/bin/tripline-console \
  lib/systemd/system/tripline-receiver.service lib/systemd/system/tripline-console.service; do
  [ -e "$root/$f" ] || fail "no package installs /$f"
done
# The installed tripline takes the board's libraries from the loader's own folders.
if "$readelf" -d "$root/usr/bin/tripline" | grep -Eq 'R(UN)?PATH'; then
  fail "the installed tripline still has a run path: $("$readelf" -d "$root/usr/bin/tripline" | grep PATH)"
fi

# Every library that a packaged program needs is in its package's Depends (the board's two are
# the board software's own, or tripline-board-emulation's).
package_of() {
  case "$1" in
    libc.so.6|libm.so.6|ld-linux-*.so.*) echo libc6 ;;
    libXNNPACK.so.0) echo libxnnpack0 ;;
    libpthreadpool.so.0) echo libpthreadpool0 ;;
    libonnx_proto.so.1) echo libonnx1 ;;
    libprotobuf.so.32) echo libprotobuf32 ;;
    libdnnl.so.2) echo libdnnl2 ;;
    libmosquitto.so.1) echo libmosquitto1 ;;
    libssl.so.3|libcrypto.so.3) echo libssl3 ;;
    libcpp-httplib.so.0.11) echo libcpp-httplib0.11 ;;
    libz.so.1) echo zlib1g ;;
    libstdc++.so.6) echo libstdc++6 ;;
    libgcc_s.so.1) echo libgcc-s1 ;;
    libopencv_*.so.406) local m=${1#libopencv_}; echo "libopencv-${m%%.so.406}406" ;;
    libshm_mirel.so|libcorvan_snpe.so) echo board ;;
    *) echo "" ;;
  esac
}
for deb in "${debs[@]}"; do
  name=$(dpkg-deb -f "$deb" Package)
  depends=$(dpkg-deb -f "$deb" Depends)
  for file in $(dpkg-deb -c "$deb" | awk '$1 ~ /^-/ {print $6}'); do
    "$readelf" -h "$root/$file" >/dev/null 2>&1 || continue
    for lib in $("$readelf" -d "$root/$file" | sed -n 's/.*(NEEDED).*\[\(.*\)\]/\1/p'); do
      pkg=$(package_of "$lib")
      [ -n "$pkg" ] || fail "$file of $name needs $lib, which no rule maps to a package"
      [ "$pkg" = board ] && continue
      [[ ", $depends," == *", $pkg"[\ ,]* ]] || fail "$file of $name needs $lib, but $name does not depend on $pkg"
    done
  done
done

# lintian: no error or warning; each tag that stays is overridden with its reason.
lintian --fail-on error,warning "${debs[@]}" >"$work/lintian.log" 2>&1 \
  || { cat "$work/lintian.log" >&2; fail "lintian found errors or warnings"; }

# The units parse, name existing programs and keep their hardening.
units=(/lib/systemd/system/tripline.service /lib/systemd/system/tripline-receiver.service
  /lib/systemd/system/tripline-console.service)
systemd-analyze verify --man=no --recursive-errors=no --root="$root" "${units[@]}" \
  || fail "systemd-analyze verify found faults in the units"
for unit in "${units[@]}"; do
  score=$(systemd-analyze security --offline=yes --root="$root" "${unit##*/}" 2>/dev/null \
    | sed -n 's/.*Overall exposure level for [^:]*: \([0-9.]*\).*/\1/p')
  [ -n "$score" ] || fail "systemd-analyze security gave no score for ${unit##*/}"
  echo "${unit##*/}: exposure $score"
  awk -v s="$score" 'BEGIN {exit !(s <= 2.0)}' \
    || fail "${unit##*/} lost hardening: exposure $score, more than 2.0"
done
echo "packages for $arch: ${debs[*]##*/}"
