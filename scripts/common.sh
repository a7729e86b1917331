# Sourced by the top-level scripts: finding the tree, installing Debian packages, building.
set -euo pipefail

TOP=$(cd "$(dirname "${BASH_SOURCE[0]}")/.." && pwd)
JOBS=${JOBS:-$(nproc)}

# Everything the build and the tests need from Debian 12.
BUILD_PACKAGES=(build-essential cmake pkg-config libopencv-dev libgtest-dev libgmock-dev
  libbenchmark-dev nlohmann-json3-dev libcli11-dev libcpp-httplib-dev)

# Where the prepared model and the sample files are cached (the same rule as the board's
# cache_dir()).
TRIPLINE_CACHE_DIR=${TRIPLINE_CACHE:-${XDG_CACHE_HOME:-$HOME/.cache}/tripline}

say() { printf '%s\n' "$*" >&2; }
die() { say "error: $*"; exit 1; }

# The one option of the scripts that fill the cache: sets force=1 for --force; --help prints the
# script's opening comment from its line 2 to help_end.  Use: cache_script_option help_end "$@"
cache_script_option() {
  local help_end=$1
  shift
  force=0
  case "${1:-}" in
    "") ;;
    --force) force=1 ;;
    -h|--help) sed -n "2,${help_end}p" "$0" | sed 's/^# \{0,1\}//'; exit 0 ;;
    *) die "unknown option '$1' (see --help)" ;;
  esac
}

# Installs the given Debian packages that are not installed yet, as root or through sudo.
ensure_packages() {
  local missing=()
  for pkg in "$@"; do
    dpkg-query -W -f='${Status}' "$pkg" 2>/dev/null | grep -q "install ok installed" || missing+=("$pkg")
  done
  [ ${#missing[@]} -eq 0 ] && return 0
  local sudo=()
  if [ "$(id -u)" -ne 0 ]; then
    command -v sudo >/dev/null || die "installing ${missing[*]} needs root or sudo"
    sudo=(sudo)
  fi
  say "installing Debian packages: ${missing[*]}"
  "${sudo[@]}" apt-get update -qq || die "apt-get update failed; is the Debian package registry reachable?"
  DEBIAN_FRONTEND=noninteractive "${sudo[@]}" apt-get install -y -qq "${missing[@]}" >/dev/null \
    || die "apt-get install ${missing[*]} failed"
}

# configure_and_build BUILD_DIR [cmake options...]
configure_and_build() {
  local dir=$1; shift
  cmake -S "$TOP" -B "$dir" -DCMAKE_BUILD_TYPE=RelWithDebInfo "$@" >/dev/null
  cmake --build "$dir" -j "$JOBS"
}
