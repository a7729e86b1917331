#!/usr/bin/env bash
# check_board_abi.sh NM READELF TRIPLINE LIBSHM_MIREL LIBCORVAN_SNPE: the ABI between tripline and
# the board's two libraries, as the dynamic loader sees it.
set -euo pipefail
nm=$1 readelf=$2 tripline=$3 shm=$4 snpe=$5
fail() { echo "FAIL: $*" >&2; exit 1; }

# The eight operations as the board's libraries export them (g++ names of the global-namespace
# functions that platform.h declares), by library.
declare -A wanted=(
  [libshm_mirel.so]="_Z8shm_initv _Z8shm_readPc _Z7shm_popv _Z9ret_writeSt6vectorIiSaIiEE _Z10dump_writev _Z5getmsv"
  [libcorvan_snpe.so]="_Z9snpe_initv _Z8snpe_runN2cv3MatE"
)
soname() { "$readelf" -d "$1" | sed -n 's/.*(SONAME).*\[\(.*\)\]/\1/p'; }
defined=""
for lib in "$shm" "$snpe"; do
  name=$(soname "$lib")
  [ -n "${wanted[$name]+set}" ] || fail "$lib has soname '$name', not one of the board's"
  exported=$("$nm" -D --defined-only "$lib" | awk '$2 == "T" {print $3}')
  for sym in ${wanted[$name]}; do
    grep -qx "$sym" <<<"$exported" || fail "$name does not export $sym"
  done
  # The only global-namespace C++ functions are the operations (others live in namespaces).
  extra=$(grep -E '^_Z[0-9]' <<<"$exported" | grep -vxF -f <(tr ' ' '\n' <<<"${wanted[$name]}") || true)
  [ -z "$extra" ] || fail "$name exports global C++ functions the board's library does not have: $extra"
  defined+="$exported"$'\n'
done

# tripline is linked by soname to both, and takes from them the eight operations and nothing else.
needed=$("$readelf" -d "$tripline" | sed -n 's/.*(NEEDED).*\[\(.*\)\]/\1/p')
for name in libshm_mirel.so libcorvan_snpe.so; do
  grep -qx "$name" <<<"$needed" || fail "tripline does not need $name by its soname"
done
used=$("$nm" -D --undefined-only "$tripline" | awk '{print $NF}' | sed 's/@.*//' \
  | grep -xF -f <(grep -v '^$' <<<"$defined") | sort || true)
expected=$(tr ' ' '\n' <<<"${wanted[libshm_mirel.so]} ${wanted[libcorvan_snpe.so]}" | sort)
[ "$used" = "$expected" ] || fail "tripline takes from the board's libraries:
$used
instead of exactly:
$expected"
echo "ABI as the board's: sonames, eight operations, nothing else used"
