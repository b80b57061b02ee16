#!/usr/bin/env bash
# Checks that the built library's binary interface is still 1.0's: abidiff of
# the library against the baseline in abi/, both restricted to the exported
# interfaces and to the types of the public headers. Any change it reports
# fails, an added function too: the export list is fixed (check_exports.sh).
# Needs the library's debug info. Without abidiff the check is skipped
# (status 77), except under CI=true, where it fails.
set -euo pipefail
lib=$1
root=$(cd "$(dirname "$0")/.." && pwd)
baseline=$root/abi/libtorvane_features-1.0.0.abi
headers=$root/include/torvane

if ! command -v abidiff >/dev/null; then
  if [ "${CI:-}" = true ]; then
    echo "abidiff not found: install abigail-tools (scripts/test.sh does)"
    exit 1
  fi
  echo "abidiff not found (package abigail-tools): ABI check skipped"
  exit 77
fi

# Without debug info abidiff compares the symbol lists alone, and passes
# whatever became of the types (its --fail-no-debug-info does not catch this).
sections=$(readelf -S --wide "$lib")
grep -q '\.debug_info' <<<"$sections" || { echo "no debug info in $lib"; exit 1; }

status=0
report=$(abidiff --exported-interfaces-only --drop-private-types \
  --headers-dir2 "$headers" "$baseline" "$lib") || status=$?
# abidiff's status is a bit set: 1 error, 2 usage error, 4 ABI change,
# 8 incompatible ABI change.
if [ $((status & 3)) -ne 0 ]; then
  echo "abidiff failed (status $status):"
elif [ $((status & 8)) -ne 0 ]; then
  echo "incompatible ABI change from ${baseline#"$root"/}:"
elif [ $((status & 4)) -ne 0 ]; then
  echo "ABI change from ${baseline#"$root"/} (the interface is fixed at 1.0's):"
fi
[ -n "$report" ] && sed 's/^/  /' <<<"$report"
[ "$status" -eq 0 ] && echo "abi ok: no change from ${baseline#"$root"/}"
exit $((status == 0 ? 0 : 1))
