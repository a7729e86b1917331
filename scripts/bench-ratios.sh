#!/usr/bin/env bash
# Runs the benchmarks of build/ natively and those of build-arm64/ under qemu, side by side, each
# pinned to one core, and prints a Markdown table of their times and of emulated/native.
#   scripts/bench-ratios.sh [--cores N,M] [--min-time S] [benchmark-program...]
#     --cores N,M     the native run's core and the emulated run's core (default 2,3)
#     --min-time S    Google Benchmark's least time per benchmark (default 0.2)
#     programs        default: system_bench exchange_bench bench_detector
# Both builds must exist (./test.sh and ./test.sh arm64 make them).
source "$(dirname "$0")/common.sh"

cores=2,3 min_time=0.2 programs=()
while [ $# -gt 0 ]; do
  case "$1" in
    --cores) [[ "${2:-}" =~ ^[0-9]+,[0-9]+$ ]] || die "--cores needs N,M"; cores=$2; shift 2 ;;
    --min-time) [[ "${2:-}" =~ ^[0-9.]+$ ]] || die "--min-time needs seconds"; min_time=$2; shift 2 ;;
    -h|--help) sed -n '2,8p' "$0" | sed 's/^# \{0,1\}//'; exit 0 ;;
    -*) die "unknown option '$1' (see --help)" ;;
    *) programs+=("$1"); shift ;;
  esac
done
[ ${#programs[@]} -gt 0 ] || programs=(system_bench exchange_bench bench_detector)
sysroot=$TRIPLINE_SYSROOT_DIR
for p in "${programs[@]}"; do
  [ -x "$TOP/build/bin/$p" ] || die "$TOP/build/bin/$p is missing; run ./test.sh first"
  [ -x "$TOP/build-arm64/bin/$p" ] || die "$TOP/build-arm64/bin/$p is missing; run ./test.sh arm64 first"
done
out=$(mktemp -d)
trap 'rm -rf "$out"' EXIT
args=(--benchmark_format=csv --benchmark_min_time="$min_time")
for p in "${programs[@]}"; do
  taskset -c "${cores%,*}" "$TOP/tests/support/private-net.sh" "$TOP/build/bin/$p" "${args[@]}" \
    >"$out/$p.native" 2>/dev/null &
  native=$!
  taskset -c "${cores#*,}" "$TOP/scripts/arm64-run.sh" "$sysroot" "$TOP/build-arm64/bin/$p" \
    "${args[@]}" >"$out/$p.emulated" 2>/dev/null &
  emulated=$!
  wait "$native" || die "$p failed natively"
  wait "$emulated" || die "$p failed under emulation"
done
printf '| benchmark | native | emulated | emulated / native |\n|---|---:|---:|---:|\n'
for p in "${programs[@]}"; do
  # CSV rows: name,iterations,real_time,cpu_time,time_unit,...
  join -t, <(grep '^"' "$out/$p.native" | cut -d, -f1,3,5 | sort) \
    <(grep '^"' "$out/$p.emulated" | cut -d, -f1,3 | sort) \
    | awk -F, '{gsub(/"/, "", $1); printf "| %s | %.3g %s | %.3g %s | %.1f |\n", $1, $2, $3, $4, $3, $4 / $2}'
done
