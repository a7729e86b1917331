#!/usr/bin/env bash
# Makes the Debian 12 arm64 sysroot that the cross build links against, and installs the cross
# toolchain and qemu. Cached next to the model cache; remade only when its package list changes.
#   scripts/arm64-sysroot.sh            prints the sysroot's folder on its last line
#   scripts/arm64-sysroot.sh --force    makes it again even when the cache is current
# Debian's arm64 OpenCV cannot be installed beside the amd64 one (no Multi-Arch), so the arm64
# packages are unpacked into a folder of their own with mmdebstrap's extract variant, from the
# archive that this machine's apt sources name.
source "$(dirname "$0")/common.sh"

cache_script_option 5 "$@"

ensure_packages "${CROSS_PACKAGES[@]}"

# The build packages' arm64 counterparts: what the XNNPACK detector backend and the receiver's
# MQTT, metrics and outbox need included (libcpp-httplib-dev brings libssl-dev, which the MQTT
# client's TLS links too).
SYSROOT_PACKAGES=(libc6-dev libstdc++-12-dev libgcc-12-dev libopencv-dev libgtest-dev libgmock-dev
  libbenchmark-dev nlohmann-json3-dev libcli11-dev libxnnpack-dev libpthreadpool-dev libonnx-dev
  libprotobuf-dev zlib1g-dev libmosquitto-dev libcpp-httplib-dev)

sysroot=$TRIPLINE_SYSROOT_DIR
stamp=$sysroot/.tripline-packages
want=$(printf '%s\n' "${SYSROOT_PACKAGES[@]}" | sort)
if [ "$force" -eq 0 ] && [ -f "$stamp" ] && [ "$(cat "$stamp")" = "$want" ]; then
  printf '%s\n' "$sysroot"
  exit 0
fi

# The first Debian archive of this machine's apt sources (deb822 or one-line form) that carries
# bookworm itself, not its security updates.
archive_uri() {
  local f
  for f in /etc/apt/sources.list.d/*.sources; do
    [ -f "$f" ] || continue
    awk '/^URIs:/ {u=$2} /^Suites:/ {for (i = 2; i <= NF; i++) if ($i == "bookworm") s=1}
      /^$/ {if (u != "" && s) {print u; exit} u=""; s=0}
      END {if (u != "" && s) print u}' "$f"
  done
  cat /etc/apt/sources.list /etc/apt/sources.list.d/*.list 2>/dev/null \
    | awk '$1 == "deb" && $0 !~ /security/ {for (i = 2; i <= NF; i++) if ($i == "bookworm") {
        u = ($2 ~ /^\[/) ? $3 : $2; print u; exit}}' || true
}
uri=$(archive_uri | head -n 1 || true)
[ -n "$uri" ] || die "no Debian bookworm archive in this machine's apt sources"

# Made beside its final place and renamed, so an interrupted run leaves no half sysroot behind.
mkdir -p "$(dirname "$sysroot")"
tmp=$(mktemp -d "$sysroot.new.XXXXXX")
trap 'rm -rf "$tmp"' EXIT
say "making the arm64 sysroot in $sysroot (about a minute, 1.1 GB)"
include=$(IFS=,; echo "${SYSROOT_PACKAGES[*]}")
mmdebstrap --quiet --arch=arm64 --variant=extract --include="$include" bookworm "$tmp" "$uri" \
  || die "mmdebstrap could not make the arm64 sysroot from $uri"

# Extract mode runs no maintainer scripts, so the BLAS and LAPACK alternatives that OpenCV links
# against are missing: link them from the folders of the implementation that was unpacked.
libdir=$tmp/usr/lib/aarch64-linux-gnu
for lib in blas lapack; do
  for so in lib$lib.so.3 lib$lib.so; do
    if [ ! -e "$libdir/$so" ] && [ -e "$libdir/$lib/$so" ]; then
      ln -sfn "$lib/$so" "$libdir/$so"
    fi
  done
done
# Absolute symlinks would point into the host's own root; make each relative to its folder.
find "$tmp" -type l -lname '/*' -print0 | while IFS= read -r -d '' link; do
  target=$(readlink "$link")
  ln -sfn "$(realpath -m --relative-to="$(dirname "$link")" "$tmp$target")" "$link"
done
printf '%s\n' "$want" >"$tmp/.tripline-packages"

rm -rf "$sysroot"
mv "$tmp" "$sysroot"
trap - EXIT
say "arm64 sysroot ready: $sysroot ($(du -sh "$sysroot" | cut -f1))"
printf '%s\n' "$sysroot"
