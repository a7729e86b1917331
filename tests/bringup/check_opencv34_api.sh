#!/usr/bin/env bash
# check_opencv34_api.sh CXX SRC_DIR: every source file of src/ compiles with OpenCV replaced by
# opencv34/, the part of OpenCV's API that 3.4 has and src/ may use (see its header).
set -euo pipefail
cxx=$1 src=$2
here=$(cd "$(dirname "$0")" && pwd)
status=0
for file in "$src"/*.cpp; do
  if ! "$cxx" -std=c++17 -fsyntax-only -I"$here/opencv34" -I"$src" "$file" 2>"${TMPDIR:-/tmp}/opencv34.$$"; then
    echo "FAIL: ${file##*/} uses OpenCV beyond what 3.4 is known to have (tests/bringup/opencv34):" >&2
    cat "${TMPDIR:-/tmp}/opencv34.$$" >&2
    status=1
  fi
done
rm -f "${TMPDIR:-/tmp}/opencv34.$$"
[ "$status" -eq 0 ] && echo "src/ keeps to the OpenCV API of tests/bringup/opencv34 (3.4 has all of it)"
exit "$status"
