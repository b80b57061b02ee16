#!/usr/bin/env bash
# Frames per second of torvane-depth --jobs N over a sequence of synthetic
# frames, for N = 1, 2, 4 and the number of cores, against N = 1.
#
#   bench/scaling.sh BUILD_DIR [--quick]
#
# BUILD_DIR holds a build with TORVANE_BUILD_TOOLS and TORVANE_BUILD_BENCH
# on. Outputs go under TORVANE_SCALING_DIR (default: a new folder in /tmp),
# removed after each run. --quick: 8 frames and N = 1, 2 only.
set -euo pipefail
build=${1:?usage: scaling.sh BUILD_DIR [--quick]}
quick=${2:-}
cores=$(nproc)
if [ "$quick" = --quick ]; then
  frames=8
  counts="1 2"
else
  frames=$((8 * cores > 64 ? 8 * cores : 64))
  counts=$(printf '%s\n' 1 2 4 "$cores" | sort -n -u | tr '\n' ' ')
fi
base=${TORVANE_SCALING_DIR:-/tmp}
work=$(mktemp -d "$base/torvane-scaling.XXXXXX")
trap 'rm -rf "$work"' EXIT

"$build/bench/torvane_sequence" "$work/seq" "$frames"
echo "$frames frames of 640x480, $cores cores, outputs in $base"
echo
echo "| jobs | frames/s | speed-up | speed-up / jobs |"
echo "|---|---|---|---|"
one=
for n in $counts; do
  summary=$("$build/tools/torvane-depth" --calib "$work/seq/calibration.yml" \
    --left-dir "$work/seq/left" --right-dir "$work/seq/right" --jobs "$n" \
    --out "$work/out" 2>/dev/null | grep '^frames:')
  rm -rf "$work/out"
  # "frames: 64 done, 0 failed, in 3.21 s (19.94 frames/s)"
  fps=$(echo "$summary" | sed -n 's/.*(\([0-9.]*\) frames\/s).*/\1/p')
  [ -n "$fps" ] || { echo "no summary from torvane-depth --jobs $n" >&2; exit 1; }
  one=${one:-$fps}
  awk -v n="$n" -v fps="$fps" -v one="$one" \
    'BEGIN { printf "| %d | %.2f | %.2f | %.2f |\n", n, fps, fps / one, fps / one / n }'
done
