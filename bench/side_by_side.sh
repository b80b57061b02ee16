#!/usr/bin/env bash
# What N threads of the matcher could give on these cores at this moment:
# one one-thread ComputeDisparity per core, all at once, then the library on
# N threads of the same cores and OpenCV's matcher on one.
#
#   bash bench/side_by_side.sh BUILD_DIR [--cores=LIST] [--size=WxHxD] [--quick]
#
# BUILD_DIR holds bench/torvane_bench (TORVANE_BUILD_BENCH=ON, Release).
# LIST is taskset's (default: the first eight cores this process may use; N
# is its number of cores); WxHxD one of the benchmark's sizes (default
# 640x480x64). The sum of the side-by-side rates is the time of one frame on
# N threads if working together cost nothing: the limit of these cores at
# this moment, with whatever else the machine runs, which a call on N threads
# can only approach. --quick: one short repetition each (for CI).
set -euo pipefail
build=${1:?usage: side_by_side.sh BUILD_DIR [--cores=LIST] [--size=WxHxD] [--quick]}
shift
cores=
size=640x480x64
min_time=1
for arg in "$@"; do
  case $arg in
  --cores=*) cores=${arg#*=} ;;
  --size=*) size=${arg#*=} ;;
  --quick) min_time=0.001 ;;
  *)
    echo "$0: unknown argument $arg" >&2
    exit 2
    ;;
  esac
done
bench=$build/bench/torvane_bench
[[ -x $bench ]] || {
  echo "$0: $bench is missing; build it with TORVANE_BUILD_BENCH=ON" >&2
  exit 2
}

# A list of taskset's (0-3,8,10-11) as one core per line.
expand() { echo "$1" | tr ',' '\n' | while IFS=- read -r a b; do seq "$a" "${b:-$a}"; done; }
if [[ -z $cores ]]; then
  cores=$(expand "$(taskset -pc $$ | sed 's/.*: //')" | head -n 8 | paste -s -d, -)
fi
list=$(expand "$cores")
n=$(echo "$list" | wc -l)

# The time in ms of benchmark NAME at the size, on THREADS threads, run on
# the cores ON.
time_of() {
  local on=$1 name=$2 threads=$3
  taskset -c "$on" "$bench" --threads="$threads" --benchmark_filter="^$name/$size/t$threads/" \
    --benchmark_min_time="$min_time" 2> /dev/null |
    awk -v n="$name/$size/t$threads/" 'index($1, n) == 1 { print $2; exit }'
}

work=$(mktemp -d)
trap 'rm -rf "$work"' EXIT
for core in $list; do
  time_of "$core" ComputeDisparity/library 1 > "$work/$core" &
done
wait
echo "== $size, one one-thread matcher on each of cores $cores, side by side"
for core in $list; do
  ms=$(cat "$work/$core")
  [[ -n $ms ]] || {
    echo "$0: no time from core $core" >&2
    exit 1
  }
  echo "   core $core: $ms ms"
done
ideal=$(for core in $list; do cat "$work/$core"; done | awk '{ r += 1 / $1 } END { printf "%.3f", 1 / r }')
together=$(time_of "$cores" ComputeDisparity/library "$n")
floor=$(time_of "$cores" ComputeDisparity/floor 1)
echo "   side by side: one frame every $ideal ms"
echo "   the library on $n threads: $together ms ($(awk -v a="$together" -v b="$ideal" 'BEGIN { printf "%.2f", a / b }') times that)"
echo "   OpenCV's matcher on one thread: $floor ms"
echo "   library / OpenCV: $(awk -v a="$together" -v b="$floor" 'BEGIN { printf "%.3f", a / b }'), side by side / OpenCV: $(awk -v a="$ideal" -v b="$floor" 'BEGIN { printf "%.3f", a / b }')"
