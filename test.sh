#!/usr/bin/env bash
# Installs what is missing, builds everything and runs the tests.
#   ./test.sh                 plain build in build/
#   ./test.sh address         AddressSanitizer + UndefinedBehaviorSanitizer (clang) in build-address/
#   ./test.sh thread          ThreadSanitizer build in build-thread/
#   ./test.sh arm64           cross build for the board in build-arm64/, tests run under qemu, but
#                             those that mean nothing there (EMULATION_LEFT_OUT_LABELS)
# In the sanitizer builds any report, in a test or in a process that a test started, fails the run.
# Every test runs in a network and shared-memory namespace of its own, so no other run on this
# machine disturbs it; TRIPLINE_CTEST_ARGS adds arguments to ctest (e.g. "-R Tracker"; with its
# own -L or -LE under arm64, e.g. "-L cpu_heavy", it chooses the labels instead).
source "$(dirname "$0")/scripts/common.sh"
source "$TOP/scripts/sanitizers.sh"
variant=${1:-}
packages=("${BUILD_PACKAGES[@]}")
case "$variant" in
  "") dir=$TOP/build; opts=(); packages+=("${PACKAGE_PACKAGES[@]}") ;;
  address)
    # clang: with gcc's runtimes a report of UndefinedBehaviorSanitizer ignores log_path and would
    # be lost in a child process whose output a test does not keep.
    dir=$TOP/build-address
    opts=(-DTRIPLINE_SANITIZER=address -DTRIPLINE_BENCH=OFF -DCMAKE_C_COMPILER=clang
      -DCMAKE_CXX_COMPILER=clang++)
    packages+=(clang libclang-rt-14-dev)
    ;;
  thread) dir=$TOP/build-thread; opts=(-DTRIPLINE_SANITIZER=thread -DTRIPLINE_BENCH=OFF) ;;
  arm64)
    # The benchmarks are built too; they run by hand through scripts/arm64-run.sh.
    dir=$TOP/build-arm64
    packages+=("${CROSS_PACKAGES[@]}" "${PACKAGE_PACKAGES[@]}")
    ;;
  -h|--help) sed -n '2,11p' "$0" | sed 's/^# \{0,1\}//'; exit 0 ;;
  *) die "unknown variant '$variant' (expected address, thread or arm64)" ;;
esac
ensure_packages "${packages[@]}"
if [ "$variant" = arm64 ]; then
  sysroot=$("$TOP/scripts/arm64-sysroot.sh" | tail -n 1)
  opts=(-DCMAKE_TOOLCHAIN_FILE="$TOP/cmake/aarch64-debian.cmake" -DTRIPLINE_SYSROOT="$sysroot")
fi
# CI's plain and cross builds go without debug information: the code is the same, and compiling
# takes about two fifths less. The sanitizer builds keep it for their reports' lines.
if [ -z "$variant" ] || [ "$variant" = arm64 ]; then
  flags="-O2 -g -DNDEBUG"
  [ "${CI:-}" = true ] && flags="-O2 -DNDEBUG"
  opts+=("-DCMAKE_CXX_FLAGS_RELWITHDEBINFO=$flags" "-DCMAKE_C_FLAGS_RELWITHDEBINFO=$flags")
fi
# A build folder configured with gcc cannot be switched to clang in place.
if [ "$variant" = address ] && [ -f "$dir/CMakeCache.txt" ] \
  && ! grep -q '^CMAKE_CXX_COMPILER:.*clang++$' "$dir/CMakeCache.txt"; then
  rm -rf "$dir/CMakeCache.txt" "$dir/CMakeFiles"
fi
configure_and_build "$dir" "${opts[@]}"
# The nn detector's tests need the converted model and the sample pictures; without them they
# skip and say why, so a registry that cannot be reached does not fail the run.
# The model is prepared with a native build even for arm64.
if [ -z "$variant" ] || [ "$variant" = arm64 ]; then
  { "$TOP/scripts/prepare-model.sh" >/dev/null && "$TOP/scripts/fetch-samples.sh" >/dev/null; } \
    || say "the model or the samples could not be prepared (see above); the nn tests will skip"
  # The console's browser test needs chromium and puppeteer-core; without them it skips.
  "$TOP/scripts/setup-browser-test.sh" >/dev/null \
    || say "the browser test could not be prepared (see above); it will skip"
  # The board-only build is tried in a root with nothing but OpenCV's core; without it, it skips.
  "$TOP/scripts/core-only-root.sh" "$([ "$variant" = arm64 ] && echo arm64 || echo amd64)" >/dev/null \
    || say "the core-only root could not be made (see above); board_only_build_test will skip"
fi
cd "$dir"

launcher=()
if [ -n "$variant" ]; then
  reports=$dir/sanitizer-reports
  case "$variant" in
    address|thread) sanitizer_env "$variant" "$reports" ;;
  esac
  [ "$variant" = thread ] && tsan_launcher "$dir" launcher
  # Programs that the tests start are aarch64 too: qemu is registered for them in a namespace.
  [ "$variant" = arm64 ] && launcher=("$TOP/scripts/arm64-run.sh" "$sysroot")
fi
factor=$(sed -n 's/^TRIPLINE_TEST_TIME_FACTOR:[A-Z]*=//p' CMakeCache.txt)
read -r -a extra <<<"${TRIPLINE_CTEST_ARGS:-}"
# Under qemu the tests with the labels that mean nothing there are left out, unless the caller
# chose labels.
if [ "$variant" = arm64 ] && [[ " ${extra[*]} " != *" -L"* ]] \
  && [[ " ${extra[*]} " != *" --label-"* ]]; then
  extra+=(-LE "$EMULATION_LEFT_OUT_LABELS")
fi
status=0
"${launcher[@]}" ctest --output-on-failure -j "$JOBS" --timeout $((300 * ${factor:-1})) \
  "${extra[@]}" || status=$?
if [ "$variant" = address ] || [ "$variant" = thread ]; then
  check_sanitizer_reports "$variant" "$reports" || status=1
fi
exit "$status"
