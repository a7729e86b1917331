#!/usr/bin/env bash
# The main job: installs what is missing, builds, and runs tripline on the emulated board.
#   ./run.sh                  vtest.avi through the frame exchange with the neural-network detector
#   ./run.sh --synthetic      a synthetic scene with the motion detector (light, nothing to fetch)
# Options:
#   --duration SECONDS        stop after this long (default: the end of the video; 40 s synthetic)
#   --out DIR                 output folder (default: build/runs/<date-time>)
#   --left N, --right N       counting lines in pixels of the 1920x1080 picture
#   --console-port N          the operator's console on 127.0.0.1:N (default 8080; 0: none)
# Ctrl-C stops early. Every process the run starts is stopped at the end. The first run fetches
# and converts the model and the sample video (cached in ${TRIPLINE_CACHE:-~/.cache/tripline}); if
# that is impossible here it says why and plays the synthetic scene instead.
source "$(dirname "$0")/scripts/common.sh"

synthetic=0
out=""
pass=()
while [ $# -gt 0 ]; do
  case "$1" in
    --synthetic) synthetic=1 ;;
    --duration|--left|--right|--console-port)
      [ $# -ge 2 ] || die "$1 needs a value (see --help)"
      pass+=("$1" "$2"); shift ;;
    --out)
      [ $# -ge 2 ] || die "--out needs a folder (see --help)"
      out=$2; shift ;;
    -h|--help) sed -n '2,12p' "$0" | sed 's/^# \{0,1\}//'; exit 0 ;;
    *) die "unknown option '$1' (see --help)" ;;
  esac
  shift
done

ensure_packages "${BUILD_PACKAGES[@]}"
say "building in $TOP/build"
configure_and_build "$TOP/build" >/dev/null || die "the build failed; run cmake --build build to see why"

[ -n "$out" ] || out=$TOP/build/runs/$(date +%Y%m%d-%H%M%S)
if [ $synthetic -eq 0 ]; then
  model="" samples=""
  if ! model=$("$TOP/scripts/prepare-model.sh" | tail -n 1) || [ ! -f "$model" ]; then
    say "the detector's model could not be prepared (see above); playing the synthetic scene instead"
    synthetic=1
  elif ! samples=$("$TOP/scripts/fetch-samples.sh" | tail -n 1) || [ ! -f "$samples/vtest.avi" ]; then
    say "the sample video could not be fetched (see above); playing the synthetic scene instead"
    synthetic=1
  fi
fi
if [ $synthetic -eq 1 ]; then
  exec "$TOP/build/bin/tripline-demo" --synthetic --out "$out" "${pass[@]}"
fi
exec "$TOP/build/bin/tripline-demo" --video "$samples/vtest.avi" --model "$model" --out "$out" "${pass[@]}"
