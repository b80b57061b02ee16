#!/usr/bin/env bash
# Checks the SONAME, and that the library exports exactly the symbols of its
# public API as listed in exported_symbols.txt beside this script: nothing
# more (an internal function leaking out) and nothing less (a lost entry).
set -euo pipefail
lib=$1
expected_file=$(dirname "$0")/exported_symbols.txt

soname=$(objdump -p "$lib" | awk '/SONAME/ {print $2}')
[ "$soname" = "libtorvane_features.so.1" ] || { echo "SONAME is '$soname', not libtorvane_features.so.1"; exit 1; }

actual=$(nm -D --defined-only "$lib" | awk '{print $3}' | sed 's/@.*//' | sort -u)
expected=$(grep -v '^#' "$expected_file" | sort -u)
extra=$(comm -13 <(echo "$expected") <(echo "$actual"))
missing=$(comm -23 <(echo "$expected") <(echo "$actual"))
status=0
if [ -n "$extra" ]; then
  echo "exported but not in the public API:"
  c++filt <<<"$extra" | sed 's/^/  /'
  status=1
fi
if [ -n "$missing" ]; then
  echo "in the public API but not exported:"
  c++filt <<<"$missing" | sed 's/^/  /'
  status=1
fi
[ "$status" -eq 0 ] && echo "exports ok: $(wc -l <<<"$actual") symbols, SONAME $soname"
exit "$status"
