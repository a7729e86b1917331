#!/usr/bin/env bash
# Prepares the console's real-browser test: Debian's chromium, and puppeteer-core from npm
# (pinned by tests/browser/package-lock.json; it drives that chromium and never fetches a
# browser of its own), installed into <cache>/browser-test. Quick when already done.
# Prints the folder holding node_modules on its last line.
source "$(dirname "$0")/common.sh"
case "${1:-}" in
  "") ;;
  -h|--help) sed -n '2,5p' "$0" | sed 's/^# \{0,1\}//'; exit 0 ;;
  *) die "unknown option '$1' (see --help)" ;;
esac

ensure_packages chromium
# A node and npm of another origin may be installed already, and Debian's npm would conflict.
command -v node >/dev/null || ensure_packages nodejs
command -v npm >/dev/null || ensure_packages npm

here=$TOP/tests/browser
target=$TRIPLINE_CACHE_DIR/browser-test
# No install scripts: puppeteer-core's would be the only one, and we want no browser download.
npm_ci_cached "$here" "$target" puppeteer-core puppeteer-core
echo "$target"
