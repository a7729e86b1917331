#!/usr/bin/env bash
# Checks that every C++ file git tracks is formatted with the tree's .clang-format; names each
# file that is not and exits 1. Mend them with: clang-format -i FILE...
source "$(dirname "$0")/common.sh"
case "${1:-}" in
  "") ;;
  -h|--help) sed -n '2,3p' "$0" | sed 's/^# \{0,1\}//'; exit 0 ;;
  *) die "unknown option '$1' (see --help)" ;;
esac
ensure_packages clang-format
cd "$TOP"
mapfile -t files < <(git ls-files '*.cpp' '*.h')
bad=()
for f in "${files[@]}"; do
  clang-format --dry-run --Werror "$f" >/dev/null 2>&1 || bad+=("$f")
done
if [ ${#bad[@]} -gt 0 ]; then
  say "not formatted with .clang-format (${#bad[@]} of ${#files[@]} files):"
  printf '  %s\n' "${bad[@]}" >&2
  exit 1
fi
say "all ${#files[@]} C++ files follow .clang-format"
