#!/usr/bin/env bash
# Checks formatting, builds everything with warnings as errors and runs the
# whole test suite and a quick benchmark run; then runs the suite again under
# AddressSanitizer and UndefinedBehaviorSanitizer, the concurrency tests
# under ThreadSanitizer, the pipeline test under valgrind's memcheck, and the
# record-file fuzzers in each of their modes. Exits non-zero on any failure.
set -euo pipefail
root=$(cd "$(dirname "$0")/.." && pwd)
. "$root/scripts/deps.sh"
ensure_packages "${BUILD_PACKAGES[@]}" "${PYTHON_PACKAGES[@]}" libgtest-dev libbenchmark-dev \
  binutils clang-format valgrind clang libclang-rt-14-dev xvfb x11-utils abigail-tools

jobs=$(nproc)

echo "== format"
find "$root/include" "$root/src" "$root/tests" "$root/tools" "$root/bench" "$root/python" \
  -name '*.cpp' -o -name '*.hpp' | xargs clang-format --dry-run -Werror

echo "== build and test"
build=$root/build/test
cmake -S "$root" -B "$build" -G Ninja -DCMAKE_BUILD_TYPE=RelWithDebInfo \
  -DTORVANE_BUILD_TESTS=ON -DTORVANE_BUILD_TOOLS=ON -DTORVANE_BUILD_BENCH=ON -DTORVANE_WERROR=ON
cmake --build "$build" -j "$jobs"
ctest --test-dir "$build" --output-on-failure -j "$jobs"

echo "== benchmarks, quick run (nothing timed is asserted)"
"$build/bench/torvane_bench" --benchmark_min_time=0.001 --benchmark_color=false --threads=1,all
"$build/bench/torvane_record_bench" --benchmark_min_time=0.001 --benchmark_color=false
bash "$root/bench/scaling.sh" "$build" --quick
bash "$root/bench/side_by_side.sh" "$build" --quick

echo "== sanitizers"
asan=$root/build/asan
cmake -S "$root" -B "$asan" -G Ninja -DCMAKE_BUILD_TYPE=Debug \
  -DTORVANE_BUILD_TESTS=ON -DTORVANE_BUILD_TOOLS=ON -DTORVANE_WERROR=ON \
  -DTORVANE_SANITIZE=address,undefined
cmake --build "$asan" -j "$jobs"
UBSAN_OPTIONS=halt_on_error=1:print_stacktrace=1 \
  ctest --test-dir "$asan" --output-on-failure -j "$jobs"

echo "== thread sanitizer: diagnostic lines, depth-map objects on many threads, the"
echo "   matcher and the reprojection on every thread count"
tsan=$root/build/tsan
cmake -S "$root" -B "$tsan" -G Ninja -DCMAKE_BUILD_TYPE=RelWithDebInfo \
  -DTORVANE_BUILD_TESTS=ON -DTORVANE_BUILD_TOOLS=OFF -DTORVANE_WERROR=ON \
  -DTORVANE_SANITIZE=thread
cmake --build "$tsan" -j "$jobs" --target log_test depthmap_test matcher_test
export TSAN_OPTIONS="halt_on_error=1:suppressions=$root/tests/tsan.supp"
"$tsan/tests/log_test"
"$tsan/tests/depthmap_test"
"$tsan/tests/matcher_test" --gtest_filter='MatcherThreads*'
unset TSAN_OPTIONS

echo "== valgrind memcheck of the pipeline test"
valgrind --quiet --leak-check=full --show-leak-kinds=definite,indirect \
  --errors-for-leak-kinds=definite,indirect --error-exitcode=3 "$build/tests/pipeline_test"

echo "== fuzzers: every mode on every loader (fixed seed, capped input count)"
# A finding fails the run; its input is printed in base64 for a regression
# file.
TORVANE_FUZZ_SEED=1 TORVANE_FUZZ_RUNS=20000 bash "$root/scripts/fuzz.sh" 60
