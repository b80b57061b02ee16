#!/usr/bin/env bash
# Builds the fuzzers (clang, libFuzzer, AddressSanitizer with LeakSanitizer,
# UndefinedBehaviorSanitizer) and runs them: the record loaders' in every
# mode on every loader, "mutate" (the structure-aware mutator), "bytes"
# (libFuzzer's own mutations alone) and "gen" (generated record files with
# one thing broken); and in mode "file" every file fuzzer, the fuzzers of the
# other readers of outside bytes that tests/fuzz/CMakeLists.txt registers
# with torvane_add_file_fuzzer (the build writes their names to
# file_fuzzers.txt), each as the target file-<name>. Each input may take at
# most a second (ten in the seeded run, see below), allocate at most 64 MiB at once and leave the process at
# most 1 GiB resident; it must not leak, let anything but a cv::Exception
# naming the file escape, or change a record it failed to load, a generated
# file in which nothing was broken must load with the values written, and a
# record loaded must hold whole matrices; a file fuzzer holds its reader to
# what its source says. Exits non-zero when an input breaks one of these: it
# is left in build/fuzz/artifacts/ and printed in base64 (for "gen", the
# file it makes too), and belongs in tests/regression/ with a guard (a file
# fuzzer's, with that reader's tests).
#
#   bash scripts/fuzz.sh [SECONDS]
#
# Runs each target for SECONDS (default 60), one process each, as many at
# once as there are cores, from its corpus in build/fuzz/corpus/ and its
# seeds: for the record loaders those in tests/fuzz/corpus/ (and
# ../shared/data/calibration-files when present) and the regression files of
# tests/regression/; for file-<name> those in tests/fuzz/corpus/<name>/.
#
# TORVANE_FUZZ_SEED fixes libFuzzer's seed and starts from the valid seeds
# alone (an empty working corpus), with nothing that varies between machines
# steering the mutations that can be kept out of it; TORVANE_FUZZ_RUNS caps
# the inputs of each mode on each loader (SECONDS still bounds the time). CI
# uses both, so that it walks much the same inputs as the runs made here
# before a change lands:
#
#   TORVANE_FUZZ_SEED=1 TORVANE_FUZZ_RUNS=20000 bash scripts/fuzz.sh 60
#
# TORVANE_FUZZ_CAMPAIGN=1 runs TORVANE_FUZZ_RUNS inputs (default 10 million)
# of each target, one after another, each spread over
# TORVANE_FUZZ_WORKERS processes (default: the number of cores) with
# libFuzzer's -fork, every job with a fresh seed, going on past findings;
# SECONDS, when given, bounds each. By hand, not in CI:
#
#   TORVANE_FUZZ_CAMPAIGN=1 TORVANE_FUZZ_RUNS=10000000 bash scripts/fuzz.sh
#
# TORVANE_FUZZ_MODES, TORVANE_FUZZ_LOADERS and TORVANE_FUZZ_FILES pick a part
# (e.g. "gen file", "calibration_load init_parameters_load", "image"; by
# default every mode, loader and file fuzzer); TORVANE_FUZZ_BUILD is the
# build folder (build/fuzz); TORVANE_FUZZ_REPORT_ONLY prints
# the findings without failing (a fuzzer that does not build or run still
# fails); TORVANE_FUZZ_SHOW is how many findings of each are run again to
# tell their kinds apart (40).
set -euo pipefail
root=$(cd "$(dirname "$0")/.." && pwd)
. "$root/scripts/deps.sh"
ensure_packages "${BUILD_PACKAGES[@]}" clang libclang-rt-14-dev

campaign=${TORVANE_FUZZ_CAMPAIGN:-}
if [ -n "$campaign" ]; then
  seconds=${1:-0}
  runs=${TORVANE_FUZZ_RUNS:-10000000}
  workers=${TORVANE_FUZZ_WORKERS:-$(nproc)}
  if [ -n "${TORVANE_FUZZ_SEED:-}" ]; then
    echo "TORVANE_FUZZ_SEED is for the reproducible CI run; a campaign's jobs each take a fresh seed" >&2
    exit 2
  fi
else
  seconds=${1:-60}
  runs=${TORVANE_FUZZ_RUNS:-}
fi
read -r -a modes <<<"${TORVANE_FUZZ_MODES:-mutate bytes gen file}"
read -r -a loaders <<<"${TORVANE_FUZZ_LOADERS:-calibration_load calibration_load_pair init_parameters_load camera_information_load}"
show=${TORVANE_FUZZ_SHOW:-40}

build=${TORVANE_FUZZ_BUILD:-$root/build/fuzz}
cmake -S "$root" -B "$build" -G Ninja -DCMAKE_CXX_COMPILER=clang++ -DCMAKE_BUILD_TYPE=RelWithDebInfo \
  -DTORVANE_BUILD_TESTS=OFF -DTORVANE_BUILD_TOOLS=OFF -DTORVANE_BUILD_FUZZERS=ON -DTORVANE_WERROR=ON \
  -DTORVANE_SANITIZE=fuzzer-no-link,address,undefined >/dev/null
cmake --build "$build" -j "$(nproc)"

# The file fuzzers the build registers, or those asked for among them.
mapfile -t registered < <(grep -v '^$' "$build/file_fuzzers.txt" || true)
if [ -n "${TORVANE_FUZZ_FILES+set}" ]; then
  read -r -a files <<<"$TORVANE_FUZZ_FILES"
  for f in "${files[@]}"; do
    if ! printf '%s\n' "${registered[@]}" | grep -qxF -- "$f"; then
      echo "no file fuzzer \"$f\" (registered: ${registered[*]:-none})" >&2
      exit 2
    fi
  done
else
  files=("${registered[@]}")
fi

# The generated fuzzers demand of the library what OpenCV itself reads from
# the generator's whole files; that must hold first.
if ! timeout 300 "$build/tests/fuzz/record_generator_check" 20000 >"$build/record_generator_check.log" 2>&1; then
  cat "$build/record_generator_check.log"
  echo "record_generator_check: FAILED, the generator writes files OpenCV reads otherwise"
  exit 1
fi

# The fixed folder of a target's input files in a seeded run: the same on
# every machine for the default build folder.
fixed_dir() { echo "/tmp/torvane-$(basename "$build")-$1"; }

mkdir -p "$build/artifacts" "$build/logs"
# Input files live in a folder of their own, removed at the end.
scratch=$(mktemp -d "$( [ -w /dev/shm ] && echo /dev/shm || echo /tmp)/torvane-fuzz.XXXXXX")
targets=()
cleanup() {
  rm -rf "$scratch"
  for t in "${targets[@]}"; do rm -rf "$(fixed_dir "$t")"; done
}
trap cleanup EXIT
export TORVANE_FUZZ_TMP=$scratch
started=$scratch/started  # the artifacts of this run are newer
touch "$started"

export UBSAN_OPTIONS=halt_on_error=1:print_stacktrace=1
export ASAN_OPTIONS=detect_leaks=1
data=$root/../shared/data/calibration-files

executable() {
  case $1 in
    mutate | file) echo "$build/tests/fuzz/fuzz_$2" ;;
    bytes) echo "$build/tests/fuzz/fuzz_bytes_$2" ;;
    gen) echo "$build/tests/fuzz/fuzz_gen_$2" ;;
    *) echo "unknown mode $1" >&2; return 1 ;;
  esac
}

run() {
  local mode=$1 loader=$2 name=$1-$2
  local corpus=$build/corpus/$name inputs=() options=()
  local exe
  exe=$(executable "$mode" "$loader")
  mkdir -p "$corpus"
  inputs=("$corpus")
  if [ "$mode" = file ]; then
    [ -d "$root/tests/fuzz/corpus/$loader" ] && inputs+=("$root/tests/fuzz/corpus/$loader")
  elif [ "$mode" != gen ]; then
    local seeds=${loader%_load}
    seeds=${seeds%_load_pair}
    inputs+=("$root/tests/fuzz/corpus/$seeds")
    if [ "$seeds" = calibration ] && [ -d "$data" ]; then
      for d in "$data"/*/; do
        # Only the valid files seed a reproducible run.
        [ -n "${TORVANE_FUZZ_SEED:-}" ] && [ "$(basename "$d")" = malformed ] && continue
        inputs+=("$d")
      done
    fi
    # The regression files lead straight to variants of bugs already
    # guarded; a seeded run starts from the valid seeds alone.
    [ -z "${TORVANE_FUZZ_SEED:-}" ] && inputs+=("$root/tests/regression")
  fi
  # An input may take a second; the seeded run of CI, on cores that may be
  # busy with other work, gives it ten, as a guard against hangs only, so
  # that its verdict does not depend on the machine's load.
  local limit=1
  [ -n "${TORVANE_FUZZ_SEED:-}" ] && limit=10
  options=(-timeout="$limit" -malloc_limit_mb=64 -rss_limit_mb=1024 -print_final_stats=1
           -artifact_prefix="$build/artifacts/$name-")
  # A file fuzzer's inputs are as long as libFuzzer makes them from its seeds.
  case $mode in
    gen) options+=(-max_len=4096) ;;
    file) ;;
    *) options+=(-max_len=16384) ;;
  esac
  [ "$seconds" -gt 0 ] && options+=(-max_total_time="$seconds")
  [ -n "$runs" ] && options+=(-runs="$runs")
  if [ -n "${TORVANE_FUZZ_SEED:-}" ]; then
    # Nothing that differs between machines or runs may steer the mutations:
    # an empty corpus to start from, no compared values (they hold
    # addresses), no corpus reloads on a timer, one file name for every input.
    options+=(-seed="$TORVANE_FUZZ_SEED" -use_cmp=0 -reload=0)
    TORVANE_FUZZ_DIR=$(fixed_dir "$name")
    export TORVANE_FUZZ_DIR
    rm -rf "$corpus" "$TORVANE_FUZZ_DIR" && mkdir -p "$corpus" "$TORVANE_FUZZ_DIR"
  fi
  if [ -n "$campaign" ]; then
    # Jobs in separate processes, each with its own seed (a -seed would give
    # every job the same one), going on past crashes, hangs and allocations.
    options+=(-fork="$workers" -ignore_crashes=1 -ignore_timeouts=1 -ignore_ooms=1)
  fi
  "$exe" "${inputs[@]}" "${options[@]}" >"$build/logs/$name.log" 2>&1
}

# Inputs executed, from a log: libFuzzer's final count, or in fork mode the
# last status line's.
executed() {
  local n
  n=$(grep -E '^stat::number_of_executed_units' "$1" | tail -1 | awk '{print $2}')
  [ -z "$n" ] && n=$(grep -oE '^#[0-9]+' "$1" | tail -1 | tr -d '#')
  echo "${n:-?}"
}

for mode in "${modes[@]}"; do
  executable "$mode" x >/dev/null
  if [ "$mode" = file ]; then
    for f in "${files[@]}"; do targets+=("file-$f"); done
  else
    for loader in "${loaders[@]}"; do targets+=("$mode-$loader"); done
  fi
done

go() {
  local t=$1 begin=$SECONDS rc=0
  run "${t%%-*}" "${t#*-}" || rc=$?
  echo "$rc $((SECONDS - begin))" >"$build/logs/$t.status"
}
if [ -n "$campaign" ]; then
  echo "campaign: $runs inputs of each of ${#targets[@]} fuzzers, $workers workers each"
  for t in "${targets[@]}"; do
    go "$t"
    echo "$t: $(executed "$build/logs/$t.log") inputs in $(cut -d' ' -f2 "$build/logs/$t.status") s"
  done
else
  pids=()
  for t in "${targets[@]}"; do
    go "$t" &
    pids+=($!)
    if [ ${#pids[@]} -ge "$(nproc)" ]; then
      wait "${pids[0]}"
      pids=("${pids[@]:1}")
    fi
  done
  for p in "${pids[@]}"; do wait "$p"; done
fi

# What an input found does, from running it again (for "gen" with the file
# it makes written beside it): the first line that says, and for "gen" the
# line about the file.
replay() {
  local out
  out=$(TORVANE_FUZZ_DUMP="$2.record" timeout 20 "$1" -timeout=1 -malloc_limit_mb=64 \
    -rss_limit_mb=1024 "$2" 2>&1 || true)
  what=$(grep -m1 -E 'property violated|ERROR: (libFuzzer|AddressSanitizer|LeakSanitizer)|runtime error' <<<"$out" || true)
  what=${what:-(does not fail when run alone)}
  made=$(grep -m1 '^generated' <<<"$out" || true)
}

# Findings, smallest input first: one of each kind (the message without
# numbers and paths, and for "gen" what was broken) in full, the others
# counted; at most $show run again.
failed=0 found=0
echo "== fuzzers: inputs executed, findings"
for t in "${targets[@]}"; do
  read -r rc took <"$build/logs/$t.status"
  log=$build/logs/$t.log
  mapfile -t new < <(find "$build/artifacts" -maxdepth 1 -type f -name "$t-*" ! -name '*.record' \
    -newer "$started" -printf '%s %p\n' | sort -n | cut -d' ' -f2-)
  n=$(executed "$log")
  echo "$t: $n inputs in $took s, ${#new[@]} findings"
  if [ ${#new[@]} -eq 0 ] && { [ "$rc" -ne 0 ] || [ "$n" = "?" ]; }; then
    echo "$t: FAILED to run (exit $rc), see $log"
    tail -5 "$log"
    failed=1
  fi
  [ ${#new[@]} -gt 0 ] && found=1
  mode=${t%%-*}
  exe=$(executable "$mode" "${t#*-}")
  declare -A kinds=()
  replayed=0 same=0
  for f in "${new[@]}"; do
    [ "$replayed" -ge "$show" ] && break
    replayed=$((replayed + 1))
    replay "$exe" "$f"
    kind=$(sed -E 's#/[^ :]*/input[.a-z]*#FILE#g; s/==[0-9]+==//; s/[0-9]+/N/g' <<<"$what ${made#*broken: }")
    if [ -n "${kinds[$kind]:-}" ]; then
      same=$((same + 1))
      continue
    fi
    kinds[$kind]=1
    echo "  $(basename "$f"): $what"
    echo "    input (base64): $(base64 -w0 "$f")"
    if [ "$mode" = gen ] && [ -f "$f.record" ]; then
      echo "    $made: $f.record"
      [ "$(stat -c %s "$f.record")" -le 4096 ] && echo "    file (base64): $(base64 -w0 "$f.record")"
    fi
  done
  unset kinds
  [ "$same" -gt 0 ] && echo "  $same more of the kinds above"
  [ ${#new[@]} -gt "$replayed" ] && echo "  $(( ${#new[@]} - replayed )) more not run again, in $build/artifacts/"
done
[ "$failed" -ne 0 ] && exit 1
if [ "$found" -ne 0 ]; then
  if [ -n "${TORVANE_FUZZ_REPORT_ONLY:-}" ]; then
    echo "FUZZ FINDINGS reported, not failing the run (TORVANE_FUZZ_REPORT_ONLY)"
    exit 0
  fi
  exit 1
fi
