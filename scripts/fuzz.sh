#!/usr/bin/env bash
# Builds the record loaders' fuzzers (clang, libFuzzer, AddressSanitizer and
# UndefinedBehaviorSanitizer) and runs each for SECONDS (default 60), as many
# at once as there are cores. Exits non-zero when one finds a crash, a hang,
# a leak or an exception other than cv::Exception; the input is left in
# build/fuzz/artifacts/ and belongs in tests/regression/ with a guard.
#
#   bash scripts/fuzz.sh [SECONDS]
#
# TORVANE_FUZZ_SEED fixes libFuzzer's seed and starts from the seeds alone
# (an empty working corpus), with nothing that varies between machines
# steering the mutations that can be kept out of it; TORVANE_FUZZ_RUNS caps
# the inputs (SECONDS still bounds the time). CI uses both, so that it walks
# much the same inputs as the runs made here before a change lands.
# TORVANE_FUZZ_REPORT_ONLY prints a finding (its input in base64) without
# failing; a fuzzer that does not build or run still fails.
set -euo pipefail
root=$(cd "$(dirname "$0")/.." && pwd)
. "$root/scripts/deps.sh"
ensure_packages "${BUILD_PACKAGES[@]}" clang libclang-rt-14-dev

seconds=${1:-60}
build=$root/build/fuzz
cmake -S "$root" -B "$build" -G Ninja -DCMAKE_CXX_COMPILER=clang++ -DCMAKE_BUILD_TYPE=RelWithDebInfo \
  -DTORVANE_BUILD_TESTS=OFF -DTORVANE_BUILD_TOOLS=OFF -DTORVANE_BUILD_FUZZERS=ON -DTORVANE_WERROR=ON \
  -DTORVANE_SANITIZE=fuzzer-no-link,address,undefined >/dev/null
cmake --build "$build" -j "$(nproc)"

mkdir -p "$build/artifacts"
data=$root/../shared/data/calibration-files
run() {
  local name=$1 seeds=$2
  local corpus=$build/corpus/$name extra=()
  mkdir -p "$corpus"
  if [ "$seeds" = calibration ] && [ -d "$data" ]; then
    for d in "$data"/*/; do extra+=("$d"); done
  fi
  local seeded=() regressions=("$root/tests/regression")
  if [ -n "${TORVANE_FUZZ_SEED:-}" ]; then
    # The regression files lead straight to variants of bugs already guarded;
    # a seeded run starts from the valid seeds alone.
    regressions=()
    # Nothing that differs between machines or runs may steer the mutations:
    # an empty corpus to start from, no compared values (they hold
    # addresses), no corpus reloads on a timer, one file name for every input.
    seeded=(-seed="$TORVANE_FUZZ_SEED" -use_cmp=0 -reload=0)
    export TORVANE_FUZZ_DIR=/tmp/torvane-fuzz-$name
    rm -rf "$TORVANE_FUZZ_DIR" "$corpus" && mkdir -p "$TORVANE_FUZZ_DIR" "$corpus"
  fi
  UBSAN_OPTIONS=halt_on_error=1:print_stacktrace=1 ASAN_OPTIONS=allocator_may_return_null=1 \
    "$build/tests/fuzz/fuzz_$name" "$corpus" "$root/tests/fuzz/corpus/$seeds" \
    "${regressions[@]}" "${extra[@]}" -max_total_time="$seconds" -timeout=10 \
    -rss_limit_mb=2048 -max_len=16384 -print_final_stats=1 \
    -artifact_prefix="$build/artifacts/$name-" "${seeded[@]}" \
    ${TORVANE_FUZZ_RUNS:+-runs=$TORVANE_FUZZ_RUNS} >"$build/$name.log" 2>&1
}

targets=(calibration_load:calibration calibration_load_pair:calibration
         init_parameters_load:init_parameters camera_information_load:camera_information)
pids=() names=() failed=0
for t in "${targets[@]}"; do
  run "${t%%:*}" "${t#*:}" &
  pids+=($!) names+=("${t%%:*}")
  if [ ${#pids[@]} -ge "$(nproc)" ]; then
    wait "${pids[0]}" || { echo "fuzz_${names[0]}: FAILED, see $build/${names[0]}.log"; failed=1; }
    pids=("${pids[@]:1}") names=("${names[@]:1}")
  fi
done
for i in "${!pids[@]}"; do
  wait "${pids[$i]}" || { echo "fuzz_${names[$i]}: FAILED, see $build/${names[$i]}.log"; failed=1; }
done
for t in "${targets[@]}"; do
  n=${t%%:*}
  echo "fuzz_$n: $(grep -E '^stat::number_of_executed_units' "$build/$n.log" | awk '{print $2}') inputs in ${seconds} s"
done
if [ "$failed" -ne 0 ]; then
  ls -l "$build/artifacts"
  for t in "${targets[@]}"; do grep -E 'ERROR|SUMMARY' "$build/${t%%:*}.log" || true; done
  for f in "$build"/artifacts/*; do
    [ -f "$f" ] && echo "input $(basename "$f") (base64): $(base64 -w0 "$f")"
  done
  if [ -n "${TORVANE_FUZZ_REPORT_ONLY:-}" ] && [ -n "$(ls -A "$build/artifacts")" ]; then
    # Every fuzzer ran; what one found is printed above for a regression file
    # and a guard, and does not fail the run.
    echo "FUZZ FINDING reported, not failing the run (TORVANE_FUZZ_REPORT_ONLY)"
    exit 0
  fi
  exit 1
fi
