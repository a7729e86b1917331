#!/usr/bin/env bash
# Builds the libFuzzer targets with clang in build-fuzz/ and runs them, side by side, each for a
# given time on its seed corpus in fuzz/corpus/<target>/ with its dictionary fuzz/dict/<target>.dict.
#   scripts/fuzz.sh [--seconds N] [--build-only] [target...]
#     --seconds N    how long each target runs (default 60); every target runs at once
#     --build-only   build the targets and stop
#     target...      some of the targets (default: all, one per fuzz/*.cpp)
# New corpus entries and crash inputs go to build-fuzz/fuzz-out/<target>/, never into the repo;
# a crash, leak or time-out fails the run and names the input that caused it.
source "$(dirname "$0")/common.sh"

usage() { sed -n '2,9p' "$0" | sed 's/^# \{0,1\}//'; }
seconds=60
build_only=0
targets=()
while [ $# -gt 0 ]; do
  case "$1" in
    --seconds)
      [ $# -ge 2 ] || die "--seconds needs a number"
      [[ "$2" =~ ^[1-9][0-9]*$ ]] || die "--seconds needs a positive whole number, not '$2'"
      seconds=$2; shift 2 ;;
    --build-only) build_only=1; shift ;;
    -h|--help) usage; exit 0 ;;
    -*) die "unknown option '$1' (see --help)" ;;
    *) targets+=("$1"); shift ;;
  esac
done

all=()
for src in "$TOP"/fuzz/*.cpp; do
  [ -e "$src" ] && all+=("$(basename "$src" .cpp)")
done
[ ${#all[@]} -gt 0 ] || die "no fuzz targets in $TOP/fuzz"
[ ${#targets[@]} -gt 0 ] || targets=("${all[@]}")
for t in "${targets[@]}"; do
  [ -e "$TOP/fuzz/$t.cpp" ] || die "unknown fuzz target '$t' (have: ${all[*]})"
done

ensure_packages "${BUILD_PACKAGES[@]}" clang libclang-rt-14-dev
dir=$TOP/build-fuzz
cmake -S "$TOP" -B "$dir" -DCMAKE_BUILD_TYPE=RelWithDebInfo -DCMAKE_C_COMPILER=clang \
  -DCMAKE_CXX_COMPILER=clang++ -DTRIPLINE_FUZZ=ON -DTRIPLINE_BENCH=OFF \
  -DTRIPLINE_WERROR="${TRIPLINE_WERROR:-OFF}" >/dev/null
cmake --build "$dir" -j "$JOBS" --target "${targets[@]}"
[ "$build_only" -eq 1 ] && exit 0

# A finding ends the target at once; UndefinedBehaviorSanitizer reports count as crashes.
export ASAN_OPTIONS="halt_on_error=1:detect_leaks=1:strict_string_checks=1${ASAN_OPTIONS:+:$ASAN_OPTIONS}"
export UBSAN_OPTIONS="halt_on_error=1:print_stacktrace=1${UBSAN_OPTIONS:+:$UBSAN_OPTIONS}"

pids=()
for t in "${targets[@]}"; do
  out=$dir/fuzz-out/$t
  rm -rf "$out/artifacts"
  mkdir -p "$out/corpus" "$out/artifacts"
  args=(-max_total_time="$seconds" -timeout=10 -rss_limit_mb=2048 -print_final_stats=1
    -close_fd_mask=1 -artifact_prefix="$out/artifacts/")
  [ -f "$TOP/fuzz/dict/$t.dict" ] && args+=(-dict="$TOP/fuzz/dict/$t.dict")
  # The first folder takes new entries; the seed corpus is only read.
  "$dir/bin/$t" "${args[@]}" "$out/corpus" "$TOP/fuzz/corpus/$t" >"$out/log" 2>&1 &
  pids+=($!)
  say "fuzzing $t for $seconds s (log: $out/log)"
done

failed=()
for i in "${!targets[@]}"; do
  t=${targets[$i]}
  out=$dir/fuzz-out/$t
  if wait "${pids[$i]}"; then
    say "$t: $(grep -E 'Done [0-9]+ runs' "$out/log" | tail -n 1 || true)"
  else
    failed+=("$t")
    say "==== $t FAILED; the end of its log:"
    tail -n 60 "$out/log" >&2
    for a in "$out"/artifacts/*; do
      [ -e "$a" ] && say "$t: input that failed: $a (replay: $dir/bin/$t $a)"
    done
  fi
done
[ ${#failed[@]} -eq 0 ] || die "fuzz targets failed: ${failed[*]}"
say "all fuzz targets ran $seconds s without a finding: ${targets[*]}"
