#!/usr/bin/env bash
# Makes the Debian 12 arm64 sysroot that the cross build links against, and installs the cross
# toolchain and qemu. Cached next to the model cache; remade only when its package list changes.
#   scripts/arm64-sysroot.sh            prints the sysroot's folder on its last line
#   scripts/arm64-sysroot.sh --force    makes it again even when the cache is current
# Debian's arm64 OpenCV cannot be installed beside the amd64 one (no Multi-Arch), so the arm64
# packages are unpacked into a folder of their own with mmdebstrap's extract variant, from the
# archive that this machine's apt sources name.
source "$(dirname "$0")/common.sh"
source "$TOP/scripts/sysroot.sh"

cache_script_option 5 "$@"

ensure_packages "${CROSS_PACKAGES[@]}"

# The build packages' arm64 counterparts: what the XNNPACK detector backend, the receiver's
# MQTT, metrics and outbox, the console's server and tripline-fleet's PostgreSQL sink need
# included (libcpp-httplib-dev brings libssl-dev, which the MQTT client's TLS links too).
SYSROOT_PACKAGES=(libc6-dev libstdc++-12-dev libgcc-12-dev libopencv-dev libgtest-dev libgmock-dev
  libbenchmark-dev nlohmann-json3-dev libcli11-dev libxnnpack-dev libpthreadpool-dev libonnx-dev
  libprotobuf-dev zlib1g-dev libmosquitto-dev libcpp-httplib-dev libmicrohttpd-dev libpq-dev)

make_sysroot "$TRIPLINE_SYSROOT_DIR" arm64 "the arm64 sysroot (about a minute, 1.1 GB)" \
  "${SYSROOT_PACKAGES[@]}"
printf '%s\n' "$TRIPLINE_SYSROOT_DIR"
