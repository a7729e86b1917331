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
ensure_packages python3
sysroot=$TRIPLINE_SYSROOT_DIR
for p in "${programs[@]}"; do
  [ -x "$TOP/build/bin/$p" ] || die "$TOP/build/bin/$p is missing; run ./test.sh first"
  [ -x "$TOP/build-arm64/bin/$p" ] || die "$TOP/build-arm64/bin/$p is missing; run ./test.sh arm64 first"
done
out=$(mktemp -d)
trap 'rm -rf "$out"' EXIT
# JSON: this Google Benchmark's CSV output stops at benchmarks with counters of their own.
args=(--benchmark_format=json --benchmark_min_time="$min_time")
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
python3 - "$out" "${programs[@]}" <<'PY'
import json, sys
out, programs = sys.argv[1], sys.argv[2:]
print("| benchmark | native | emulated | emulated / native |\n|---|---:|---:|---:|")
for p in programs:
    runs = {}
    for kind in ("native", "emulated"):
        for b in json.load(open(f"{out}/{p}.{kind}"))["benchmarks"]:
            runs.setdefault(b["name"], {})[kind] = (b["real_time"], b["time_unit"])
    for name, r in runs.items():
        if len(r) == 2:
            (n, unit), (e, _) = r["native"], r["emulated"]
            print(f"| {name} | {n:.3g} {unit} | {e:.3g} {unit} | {e / n:.1f} |")
PY
