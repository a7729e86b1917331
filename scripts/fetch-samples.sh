#!/usr/bin/env bash
# Fetches the sample pictures and video once and caches them; prints the samples folder.
#   scripts/fetch-samples.sh            fetch what the cache lacks
#   scripts/fetch-samples.sh --force    fetch again
# person.jpg, dog.jpg and horses.jpg come from Debian's darknet package, vtest.avi (768x576,
# 10 fps, people walking across a plaza) from opencv-doc. Both are fetched with apt-get download
# and only these four files are kept, in ${TRIPLINE_CACHE:-${XDG_CACHE_HOME:-$HOME/.cache}/tripline}/samples.
source "$(dirname "$0")/common.sh"

cache_script_option 7 "$@"

CACHE=$TRIPLINE_CACHE_DIR
SAMPLES=$CACHE/samples
# package: file inside it
FILES=(
  "darknet:usr/share/darknet/data/person.jpg"
  "darknet:usr/share/darknet/data/dog.jpg"
  "darknet:usr/share/darknet/data/horses.jpg"
  "opencv-doc:usr/share/doc/opencv-doc/examples/data/vtest.avi"
)

missing_packages=()
for entry in "${FILES[@]}"; do
  pkg=${entry%%:*} file=${entry#*:}
  if [ $force -eq 1 ] || [ ! -s "$SAMPLES/$(basename "$file")" ]; then
    [[ " ${missing_packages[*]} " == *" $pkg "* ]] || missing_packages+=("$pkg")
  fi
done
if [ ${#missing_packages[@]} -eq 0 ]; then
  echo "$SAMPLES"
  exit 0
fi

command -v apt-get >/dev/null || die "apt-get is missing; the samples come from Debian packages"
command -v dpkg-deb >/dev/null || die "dpkg-deb is missing; install dpkg"
mkdir -p "$SAMPLES" || die "cannot create $SAMPLES"
work=$(mktemp -d "$CACHE/samples-work.XXXXXX")
trap 'rm -rf "$work"' EXIT
# apt's download user must be able to write here.
chmod 0777 "$work"

download() {
  (cd "$work" && apt-get download "$@" >"$work/download.log" 2>&1)
}
if ! download "${missing_packages[@]}"; then
  # The package lists may be missing or stale on a fresh machine.
  sudo=()
  [ "$(id -u)" -ne 0 ] && command -v sudo >/dev/null && sudo=(sudo)
  "${sudo[@]}" apt-get update -qq >/dev/null 2>&1 || true
  download "${missing_packages[@]}" \
    || die "apt-get download ${missing_packages[*]} failed ($(grep -E '^E:' "$work/download.log" | tail -n1)); is the Debian package registry reachable?"
fi

for entry in "${FILES[@]}"; do
  pkg=${entry%%:*} file=${entry#*:}
  [[ " ${missing_packages[*]} " == *" $pkg "* ]] || continue
  deb=$(ls "$work/${pkg}"_*.deb 2>/dev/null | head -n1)
  [ -n "$deb" ] || die "apt-get download gave no $pkg package"
  dpkg-deb --fsys-tarfile "$deb" | tar -x -C "$work" "./$file" 2>/dev/null \
    || die "$(basename "$deb") does not hold $file"
  # Same file system: the rename makes the sample appear whole or not at all.
  mv -f "$work/$file" "$SAMPLES/$(basename "$file")"
done
echo "$SAMPLES"
