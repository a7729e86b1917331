#!/usr/bin/env bash
# check_packages.sh BUILD_DIR WORK_DIR READELF OBJDUMP: makes the three Debian packages of
# BUILD_DIR, installs them into a throwaway root below WORK_DIR and checks them there: their
# files, dependencies, lintian, units and the hardening of every ELF file. Exit 77 (skip) when a
# tool it needs is missing.
set -euo pipefail
build=$1 work=$2 readelf=${3:-readelf} objdump=${4:-objdump}
fail() { echo "FAIL: $*" >&2; exit 1; }
for tool in cpack dpkg-deb lintian systemd-analyze hardening-check "$readelf" "$objdump"; do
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

# What each package must bring. The emulation's libraries are in a folder of their own, which its
# ld.so.conf.d file shows the loader, so they never take the place of the board software's.
emulation=usr/lib/$multiarch/tripline-board-emulation
for f in usr/bin/tripline lib/systemd/system/tripline.service \
  "$emulation/libshm_mirel.so" "$emulation/libcorvan_snpe.so" \
  etc/ld.so.conf.d/tripline-board-emulation.conf lib/systemd/system/tripline-source.service \
  usr/bin/tripline-source usr/bin/tripline-ctl usr/bin/tripline-receiver usr/bin/tripline-boxes \
  usr/bin/tripline-fleet usr/bin/tripline-console usr/bin/tripline-record usr/bin/tripline-advise \
  usr/bin/tripline-audit lib/systemd/system/tripline-receiver.service \
  lib/systemd/system/tripline-console.service lib/systemd/system/tripline-audit.service; do
  [ -e "$root/$f" ] || fail "no package installs /$f"
done
grep -qx "/$emulation" "$root/etc/ld.so.conf.d/tripline-board-emulation.conf" \
  || fail "the emulation's ld.so.conf.d file does not name /$emulation"
for lib in "$root/usr/lib/$multiarch"/lib{shm_mirel,corvan_snpe}.so*; do
  fail "a package installs ${lib#"$root"}, into the system's own folder"
done
# The installed tripline takes the board's libraries from the loader's own folders.
if "$readelf" -d "$root/usr/bin/tripline" | grep -Eq 'R(UN)?PATH'; then
  fail "the installed tripline still has a run path: $("$readelf" -d "$root/usr/bin/tripline" | grep PATH)"
fi
# tripline depends on the board's libraries, which the emulation provides as the only provider.
field() { dpkg-deb -f "$work/debs/$1"_*.deb "$2"; }
[[ ", $(field tripline Depends)," == *", tripline-board-libraries,"* ]] \
  || fail "tripline does not depend on tripline-board-libraries: $(field tripline Depends)"
[ "$(field tripline-board-emulation Provides)" = tripline-board-libraries ] \
  || fail "tripline-board-emulation does not provide tripline-board-libraries"
[ "$(field tripline-board-emulation Conflicts)" = tripline-board-libraries ] \
  || fail "tripline-board-emulation does not conflict with other providers of the board's libraries"
# No empty entry in a run path of the build tree: the loader would search the working directory.
for file in "$build"/bin/* "$build"/lib/*.so; do
  "$readelf" -h "$file" >/dev/null 2>&1 || continue
  path=$("$readelf" -d "$file" | sed -n 's/.*R\(UN\)\{0,1\}PATH.*\[\(.*\)\]/\2/p')
  [ -n "$path" ] || continue
  case ":$path:" in
    *::*) fail "${file#"$build"/} has an empty entry in its run path '$path'" ;;
  esac
done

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
    libmicrohttpd.so.12) echo libmicrohttpd12 ;;
    libpq.so.5) echo libpq5 ;;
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
  /lib/systemd/system/tripline-console.service /lib/systemd/system/tripline-source.service
  /lib/systemd/system/tripline-audit.service)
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
# Debian's hardening in every packaged ELF file: hardening-check's stack protector, fortified
# functions, read-only relocations, immediate binding and PIE; the switches its objects were
# compiled with, which it keeps in .GCC.command.line, for stack-clash and branch protection; and
# the instructions that branch protection puts into the code (endbr64 on amd64, return-address
# signing on arm64). hardening-check's own control-flow check reads the x86 CET note, which no
# program of Debian 12 has: its C start files carry none, so the linker drops it.
case "$arch" in
  amd64) wanted_switches=(-fstack-protector-strong -fstack-clash-protection -fcf-protection)
    branch_code='\sendbr64' ;;
  arm64) wanted_switches=(-fstack-protector-strong -fstack-clash-protection -mbranch-protection=standard)
    branch_code='\s(paciasp|hint\s+#0x19)' ;;
  *) fail "no hardening rules for $arch" ;;
esac
checked=0
while IFS= read -r -d '' file; do
  "$readelf" -h "$file" >/dev/null 2>&1 || continue
  name=${file#"$root"}
  report=$(hardening-check --nocfprotection "$file" 2>&1) || fail "hardening-check: $report"
  switches=$("$readelf" -p .GCC.command.line "$file" 2>/dev/null)
  for switch in "${wanted_switches[@]}"; do
    grep -qE -- " $switch(=| |$)" <<<"$switches" || fail "$name was not compiled with $switch"
  done
  # grep -c reads to the end: with -q, objdump would die of SIGPIPE and fail the pipeline.
  [ "$("$objdump" -d "$file" | grep -cE "$branch_code")" -gt 0 ] \
    || fail "$name has no branch protection in its code"
  checked=$((checked + 1))
done < <(find "$root" -type f -print0)
[ "$checked" -ge 11 ] || fail "hardening checked in $checked ELF files, expected at least 11"
echo "hardening of Debian's packages in all $checked ELF files"
echo "packages for $arch: ${debs[*]##*/}"
