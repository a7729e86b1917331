# shellcheck shell=bash
# Sourced after common.sh: makes and caches Debian 12 roots with mmdebstrap, from the archive
# that this machine's apt sources name. Each root is made beside its final place and renamed, so
# an interrupted run leaves no half root behind, and is made again only when its package list
# (kept in ROOT/.tripline-packages) changes.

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

# root_is_current ROOT VARIANT PACKAGE...: the cached root exists and was made from these packages
# (an extract root's list has no variant in it, as it always had).
root_is_current() {
  local root=$1; shift
  [ "$1" = extract ] && shift
  [ -f "$root/.tripline-packages" ] \
    && [ "$(cat "$root/.tripline-packages")" = "$(printf '%s\n' "$@" | sort)" ]
}

# make_sysroot ROOT ARCH WHAT PACKAGE...: unpacks the packages with their dependencies into ROOT
# (mmdebstrap's extract variant: no maintainer scripts run, so any architecture works), for a
# compiler's --sysroot or qemu's -L. Extract mode leaves the BLAS and LAPACK alternatives unset,
# and absolute symlinks would point into the host's own root: both are fixed.
# ROOT_VARIANT=minbase makes an installed system instead (for a container or a chroot), whose
# maintainer scripts run for ARCH: natively, or where qemu is registered for it.
make_sysroot() {
  local root=$1 arch=$2 what=$3; shift 3
  local variant=${ROOT_VARIANT:-extract}
  if [ "${force:-0}" -eq 0 ] && root_is_current "$root" "$variant" "$@"; then
    return 0
  fi
  local uri
  uri=$(archive_uri | head -n 1 || true)
  [ -n "$uri" ] || die "no Debian bookworm archive in this machine's apt sources"
  mkdir -p "$(dirname "$root")"
  local tmp
  tmp=$(mktemp -d "$root.new.XXXXXX")
  # shellcheck disable=SC2064
  trap "rm -rf '$tmp'" EXIT
  say "making $what in $root"
  mmdebstrap --quiet --arch="$arch" --variant="$variant" --include="$(IFS=,; echo "$*")" \
    bookworm "$tmp" "$uri" >"$tmp.log" 2>&1 \
    || { cat "$tmp.log" >&2; rm -f "$tmp.log"; die "mmdebstrap could not make $what from $uri"; }
  rm -f "$tmp.log"
  local libdir lib so
  [ "$variant" = extract ] || { finish_root "$tmp" "$root" "$what" "$variant" "$@"; return 0; }
  for libdir in "$tmp"/usr/lib/*-linux-gnu*; do
    for lib in blas lapack; do
      for so in lib$lib.so.3 lib$lib.so; do
        if [ ! -e "$libdir/$so" ] && [ -e "$libdir/$lib/$so" ]; then
          ln -sfn "$lib/$so" "$libdir/$so"
        fi
      done
    done
  done
  find "$tmp" -type l -lname '/*' -print0 | while IFS= read -r -d '' link; do
    target=$(readlink "$link")
    ln -sfn "$(realpath -m --relative-to="$(dirname "$link")" "$tmp$target")" "$link"
  done
  finish_root "$tmp" "$root" "$what" extract "$@"
}

# finish_root TMP ROOT WHAT VARIANT PACKAGE...: notes what TMP was made from and puts it in place.
finish_root() {
  local tmp=$1 root=$2 what=$3; shift 3
  [ "$1" = extract ] && shift
  printf '%s\n' "$@" | sort >"$tmp/.tripline-packages"
  rm -rf "$root"
  mv "$tmp" "$root"
  trap - EXIT
  say "$what ready: $root ($(du -sh "$root" | cut -f1))"
}
