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
if ! cmp -s "$here/package-lock.json" "$target/package-lock.json" \
   || [ ! -d "$target/node_modules/puppeteer-core" ]; then
  say "installing puppeteer-core into $target"
  rm -rf "$target"
  mkdir -p "$target"
  cp "$here/package.json" "$here/package-lock.json" "$target/"
  # No install scripts: puppeteer-core's would be the only one, and we want no browser download.
  (cd "$target" && npm ci --ignore-scripts --no-audit --no-fund --silent >"$target/install.log" 2>&1) || {
    msg=$(tail -n1 "$target/install.log"); rm -rf "$target"
    die "npm ci of puppeteer-core failed ($msg); is the npm registry reachable?"
  }
fi
echo "$target"
