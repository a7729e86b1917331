# Sourced by the top-level scripts: finding the tree, installing Debian packages, building.
set -euo pipefail

TOP=$(cd "$(dirname "${BASH_SOURCE[0]}")/.." && pwd)
JOBS=${JOBS:-$(nproc)}

# Everything the build and the tests need from Debian 12 (iproute2: each test brings up the
# loopback of its own network namespace; mosquitto and mosquitto-clients: the receiver's broker
# tests start a real broker; libssl-dev: the MQTT client's TLS; openssl: the TLS tests make their
# certificates; nftables: the fault table black-holes a broker; libmicrohttpd-dev: the console's
# server; libpq-dev and postgresql-15: tripline-fleet's PostgreSQL sink and the tests that start a
# real PostgreSQL for it).
BUILD_PACKAGES=(build-essential cmake pkg-config iproute2 libopencv-dev libgtest-dev libgmock-dev
  libxnnpack-dev libpthreadpool-dev libdnnl-dev libonnx-dev libprotobuf-dev protobuf-compiler
  libbenchmark-dev nlohmann-json3-dev libcli11-dev zlib1g-dev libmosquitto-dev libcpp-httplib-dev
  libssl-dev libmicrohttpd-dev mosquitto mosquitto-clients openssl nftables libpq-dev
  postgresql-15)
# What the arm64 cross build adds: the cross toolchain, qemu to run its programs, mmdebstrap to
# make its sysroot. What the Debian packages and their test add: dpkg-dev, lintian, systemd for
# systemd-analyze, and devscripts for hardening-check.
CROSS_PACKAGES=(crossbuild-essential-arm64 qemu-user-static mmdebstrap)
PACKAGE_PACKAGES=(dpkg-dev lintian systemd devscripts)
# The roots in which board_only_build_test builds tripline alone (scripts/core-only-root.sh).
CORE_ONLY_PACKAGES=(libc6-dev libstdc++-12-dev libgcc-12-dev libopencv-core-dev)
# The booted-container tests (tests/boot): systemd-nspawn, and mmdebstrap for their roots.
BOOT_PACKAGES=(systemd-container mmdebstrap)

# The ctest labels of the tests that mean nothing under emulation (tests/CMakeLists.txt puts them
# on and says why): `./test.sh arm64`, and so CI's arm64 step, leaves those tests out.
EMULATION_LEFT_OUT_LABELS='^(cpu_heavy|counts_descriptors)$'

# Where the prepared model and the sample files are cached (the same rule as the board's
# cache_dir()).
TRIPLINE_CACHE_DIR=${TRIPLINE_CACHE:-${XDG_CACHE_HOME:-$HOME/.cache}/tripline}
# The arm64 sysroot of the cross build, made by scripts/arm64-sysroot.sh.
TRIPLINE_SYSROOT_DIR=${TRIPLINE_SYSROOT:-$TRIPLINE_CACHE_DIR/sysroot-arm64}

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

# npm_ci_cached SOURCE TARGET MODULE WHAT: installs the npm packages that SOURCE's package.json
# and package-lock.json pin into the cache folder TARGET, unless TARGET already holds that lock
# and node_modules/MODULE. No install scripts run: nothing downloads a browser or a binary.
npm_ci_cached() {
  local source=$1 target=$2 module=$3 what=$4
  if cmp -s "$source/package-lock.json" "$target/package-lock.json" \
     && [ -d "$target/node_modules/$module" ]; then
    return 0
  fi
  say "installing $what into $target"
  rm -rf "$target"
  mkdir -p "$target"
  cp "$source/package.json" "$source/package-lock.json" "$target/"
  (cd "$target" && npm ci --ignore-scripts --no-audit --no-fund --silent >"$target/install.log" 2>&1) || {
    local msg
    msg=$(tail -n1 "$target/install.log"); rm -rf "$target"
    die "npm ci of $what failed ($msg); is the npm registry reachable?"
  }
}

# configure_and_build BUILD_DIR [cmake options...]
configure_and_build() {
  local dir=$1; shift
  cmake -S "$TOP" -B "$dir" -DCMAKE_BUILD_TYPE=RelWithDebInfo -DTRIPLINE_WERROR="${TRIPLINE_WERROR:-OFF}" \
    "$@" >/dev/null
  cmake --build "$dir" -j "$JOBS"
}
