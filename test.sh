#!/usr/bin/env bash
# Installs what is missing, builds everything and runs the tests.
#   ./test.sh                 plain build in build/
#   ./test.sh address         AddressSanitizer + UndefinedBehaviorSanitizer build in build-address/
#   ./test.sh thread          ThreadSanitizer build in build-thread/
source "$(dirname "$0")/scripts/common.sh"
variant=${1:-}
case "$variant" in
  "") dir=$TOP/build; opts=() ;;
  address|thread) dir=$TOP/build-$variant; opts=(-DTRIPLINE_SANITIZER="$variant" -DTRIPLINE_BENCH=OFF) ;;
  -h|--help) sed -n '2,5p' "$0" | sed 's/^# \{0,1\}//'; exit 0 ;;
  *) die "unknown variant '$variant' (expected address or thread)" ;;
esac
ensure_packages "${BUILD_PACKAGES[@]}"
configure_and_build "$dir" "${opts[@]}"
cd "$dir"
ctest --output-on-failure -j "$JOBS" --timeout 300
