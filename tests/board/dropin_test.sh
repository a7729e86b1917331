#!/usr/bin/env bash
# dropin_test.sh BIN_DIR DROPIN_LIB_DIR WORK_DIR: another build of the board's two libraries,
# with the same sonames in a folder of its own, replaces the build's own at run time, with
# tripline's file unchanged: once as lib/ beside a copy of tripline (its run path $ORIGIN/../lib),
# once through LD_LIBRARY_PATH. Each time frames go through it and boxes come out. Runs in a
# private network and shm namespace (tripline's fixed ports, the fixed shm names). Its wait is
# scaled by TRIPLINE_TEST_TIME_FACTOR (10 under emulation), which CMake gives it.
set -euo pipefail
bin=$1 dropin=$2 work=$3
wait_s=$((30 * ${TRIPLINE_TEST_TIME_FACTOR:-1}))
fail() { echo "FAIL: $*" >&2; exit 1; }
rm -rf "$work"
mkdir -p "$work/board/bin" "$work/board/lib" "$work/other"
cp "$bin/tripline" "$work/board/bin/"
cp "$dropin"/libshm_mirel.so "$dropin"/libcorvan_snpe.so "$work/board/lib/"
cp "$dropin"/libshm_mirel.so "$dropin"/libcorvan_snpe.so "$work/other/"
cmp -s "$bin/tripline" "$work/board/bin/tripline" || fail "the copy of tripline differs"
for lib in libshm_mirel.so libcorvan_snpe.so; do
  cmp -s "$dropin/$lib" "$bin/../lib/$lib" && fail "$lib of the second build is the same file as the first"
done

pids=()
cleanup() { for p in "${pids[@]}"; do kill -9 "$p" 2>/dev/null || true; wait "$p" 2>/dev/null || true; done; }
trap cleanup EXIT

# run_with LIB_DIR COMMAND...: tripline is running with both libraries from LIB_DIR and has
# published a box list of the moving object that the source feeds it.
run_with() {
  local libs=$1; shift
  local log=$work/tripline-$RANDOM.log
  cd "$work"
  "$bin/tripline-source" --object 300,540,12,0,80,200 --fps 50 --quiet >"$work/source.log" 2>&1 &
  pids+=($!)
  "$@" >"$log" 2>&1 &
  local tripline=$!
  pids+=("$tripline")
  "$bin/tripline-boxes" --count 3 --timeout "$wait_s" --output "$work/boxes.jsonl" >/dev/null 2>&1 \
    || { cat "$log" >&2; fail "no box lists from tripline with the libraries of $libs"; }
  for lib in libshm_mirel.so libcorvan_snpe.so; do
    grep -q " $libs/$lib\$" "/proc/$tripline/maps" \
      || fail "tripline did not load $lib from $libs: $(grep "$lib" "/proc/$tripline/maps" | awk '{print $NF}' | sort -u)"
  done
  grep -q '\[\[' "$work/boxes.jsonl" || fail "the box lists through $libs hold no box"
  cleanup
  pids=()
}
run_with "$work/board/lib" "$work/board/bin/tripline"
run_with "$work/other" env LD_LIBRARY_PATH="$work/other" "$bin/tripline"
echo "the second build replaced the first both ways"
