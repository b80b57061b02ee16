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
  counts=$(printf '%s\n' 1 2 4 8 "$cores" | sort -n -u | tr '\n' ' ')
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

# Against the library alone (rectify, match, cloud; images decoded
# beforehand; its best split of the cores): the owl rig's four pairs, twelve
# times over, with outputs on tmpfs when there is one.
owl=${TORVANE_DATA_DIR:-$(dirname "$0")/../../shared/data}/raw-pairs-with-calibration/roco321-owl-640x480
if [ -d "$owl" ] && [ "$quick" != --quick ]; then
  owl=$(cd "$owl" && pwd)  # the links below must not depend on the current folder
  mkdir -p "$work/owl/left" "$work/owl/right"
  owl_out=$work/owl-out
  if [ -d /dev/shm ] && [ -w /dev/shm ]; then
    owl_out=$(mktemp -u /dev/shm/torvane-owl.XXXXXX)
  fi
  for i in $(seq 0 11); do
    for n in 0 1 28 29; do
      k=$(printf "%02d_%02d" "$i" "$n")
      ln -s "$owl/left$n.png" "$work/owl/left/$k.png"
      ln -s "$owl/right$n.png" "$work/owl/right/$k.png"
    done
  done
  # Each figure is the best of three runs: a run of 48 frames is short, and
  # the rest of the machine moves it.
  best() { printf '%s\n' "$@" | sort -g | tail -1; }
  alone=$(best $(for _ in 1 2 3; do
    "$build/bench/torvane_library_fps" "$owl/intrinsics.xml" "$owl/extrinsics.xml" \
      "$work/owl/left" "$work/owl/right" | sed -n 's/^best: \([0-9.]*\) frames.*/\1/p'
  done))
  echo
  echo "48 frames of the owl rig, 640x480, outputs in $(dirname "$owl_out"), best of 3 runs;"
  echo "the library alone: $alone frames/s"
  echo
  echo "| --save | frames/s | share of the library alone |"
  echo "|---|---|---|"
  for save in disparity16 left_rect,right_rect,disparity16,disparity8,disparity_color,rectcheck,cloud; do
    fps=$(best $(for _ in 1 2 3; do
      "$build/tools/torvane-depth" --intrinsics "$owl/intrinsics.xml" \
        --extrinsics "$owl/extrinsics.xml" --left-dir "$work/owl/left" \
        --right-dir "$work/owl/right" --save "$save" --out "$owl_out" 2>/dev/null |
        sed -n 's/^frames:.*(\([0-9.]*\) frames\/s).*/\1/p'
      rm -rf "$owl_out"
    done))
    label=$([ "$save" = disparity16 ] && echo disparity16 || echo "all")
    awk -v s="$label" -v fps="$fps" -v a="$alone" \
      'BEGIN { printf "| %s | %.2f | %.2f |\n", s, fps, fps / a }'
  done
fi
