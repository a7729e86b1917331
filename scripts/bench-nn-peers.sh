#!/usr/bin/env bash
# Times the project's network (the XNNPACK backend, with oneDNN where it has kernels, all 80
# classes) and ONNX Runtime (npm's onnxruntime-node, CPU) on the same .onnx file, input sizes and
# thread counts, in turn (interleaved), on the cores the script runs on, and prints per case:
#   352x192 threads=2: tripline A ms, onnxruntime B ms, ratio B/A
# A and B are the medians of the rounds, each round the mean of --passes passes after a warm-up.
#   scripts/bench-nn-peers.sh [--rounds N] [--passes N]
# Run it on two pinned cores: taskset -c 0,1 scripts/bench-nn-peers.sh. Needs a build (./test.sh),
# the model (scripts/prepare-model.sh) and, once, the npm registry for onnxruntime-node, installed
# without its install script (which would fetch GPU files) into the cache, pinned by
# bench/nn/onnxruntime/package-lock.json.
source "$(dirname "$0")/common.sh"

rounds=5 passes=100
while [ $# -gt 0 ]; do
  case "$1" in
    --rounds) [[ "${2:-}" =~ ^[1-9][0-9]*$ ]] || die "--rounds needs a number above 0"; rounds=$2; shift 2 ;;
    --passes) [[ "${2:-}" =~ ^[1-9][0-9]*$ ]] || die "--passes needs a number above 0"; passes=$2; shift 2 ;;
    -h|--help) sed -n '2,11p' "$0" | sed 's/^# \{0,1\}//'; exit 0 ;;
    *) die "unknown option '$1' (see --help)" ;;
  esac
done
bench=$TOP/build/bin/nn_bench
model=$TRIPLINE_CACHE_DIR/model/centernet.onnx
[ -x "$bench" ] || die "$bench is missing; run ./test.sh first"
[ -f "$model" ] || die "$model is missing; run scripts/prepare-model.sh"
command -v node >/dev/null || ensure_packages nodejs
command -v npm >/dev/null || ensure_packages npm
ensure_packages python3-onnx
peer=$TRIPLINE_CACHE_DIR/onnxruntime
npm_ci_cached "$TOP/bench/nn/onnxruntime" "$peer" onnxruntime-node "ONNX Runtime"

# The model takes 512x512 only, as converted; ONNX Runtime checks the input's size against it, so
# it gets a copy whose input and outputs take any size (the same weights and nodes).
any_size=$peer/centernet-any-size.onnx
if [ ! -f "$any_size" ] || [ "$model" -nt "$any_size" ]; then
  /usr/bin/python3 - "$model" "$any_size.tmp" <<'PY' || die "cannot write $any_size"
import sys
import onnx
model = onnx.load(sys.argv[1])
for value in list(model.graph.input) + list(model.graph.output):
    dims = value.type.tensor_type.shape.dim
    for i in (2, 3):
        dims[i].ClearField("dim_value")
        dims[i].dim_param = value.name.replace("/", "_") + ("_height" if i == 2 else "_width")
onnx.save(model, sys.argv[2])
PY
  mv -f "$any_size.tmp" "$any_size"
fi

median() { printf '%s\n' "$@" | sort -g | awk '{v[NR] = $1} END {print v[int((NR + 1) / 2)]}'; }
ms_of() { # COMMAND...: the "MS ms" it prints, or the reason it failed
  local out
  out=$("$@" 2>&1) || die "$(tail -n1 <<<"$out")"
  awk '/ ms$/ {print $1}' <<<"$out" | tail -n1
}

for size in 352x192 512x512; do
  width=${size%x*} height=${size#*x}
  for threads in 1 2; do
    ours=() theirs=()
    for _ in $(seq "$rounds"); do
      ours+=("$(ms_of "$bench" --network "$size" --threads "$threads" --passes "$passes" --all-classes)")
      theirs+=("$(ms_of env NODE_PATH="$peer/node_modules" node "$TOP/bench/nn/onnxruntime/run.js" \
        "$any_size" "$width" "$height" "$threads" "$passes")")
    done
    a=$(median "${ours[@]}") b=$(median "${theirs[@]}")
    awk -v s="$size" -v t="$threads" -v a="$a" -v b="$b" \
      'BEGIN {printf "%s threads=%d: tripline %.2f ms, onnxruntime %.2f ms, ratio %.2f\n", s, t, a, b, b / a}'
  done
done
