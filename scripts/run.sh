#!/usr/bin/env bash
# Builds the library and its program, then runs the main job.
set -euo pipefail
root=$(cd "$(dirname "$0")/.." && pwd)
. "$root/scripts/deps.sh"
ensure_packages "${BUILD_PACKAGES[@]}"

build=$root/build/release
cmake -S "$root" -B "$build" -G Ninja -DCMAKE_BUILD_TYPE=Release \
  -DTORVANE_BUILD_TESTS=OFF -DTORVANE_BUILD_TOOLS=ON -DTORVANE_BUILD_PYTHON=OFF >/dev/null
cmake --build "$build" --target torvane-depth
exec "$build/tools/torvane-depth" "$@"
