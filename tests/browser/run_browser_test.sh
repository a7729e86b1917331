#!/usr/bin/env bash
# Runs one of the console's browser tests against the build; exit 77 (skipped, with the reason)
# when chromium, node or puppeteer-core cannot be had. scripts/setup-browser-test.sh installs them.
#   run_browser_test.sh SCRIPT BIN_DIR WORK_DIR ARGUMENT
set -euo pipefail
here=$(cd "$(dirname "$0")" && pwd)
modules=${TRIPLINE_CACHE:-${XDG_CACHE_HOME:-$HOME/.cache}/tripline}/browser-test/node_modules
skip() { echo "skipped: $*; scripts/setup-browser-test.sh installs it"; exit 77; }
command -v "${CHROMIUM:-/usr/bin/chromium}" >/dev/null || skip "no chromium"
command -v node >/dev/null || skip "no node"
[ -d "$modules/puppeteer-core" ] || skip "no puppeteer-core in $modules"
# Chromium's own complaints (D-Bus, GPU) go to its stderr, not to the page's console.
rm -rf "$3"
mkdir -p "$3"
NODE_PATH=$modules exec node "$here/$1" "$2" "$3" "$4"
