#!/usr/bin/env bash
# Installs the built library into a scratch prefix, then builds and runs the
# consumer against it twice: through the CMake package and through pkg-config.
set -euo pipefail
build_dir=$1
work=$2
here=$(cd "$(dirname "$0")" && pwd)

rm -rf "$work"
mkdir -p "$work"
prefix=$work/prefix
cmake --install "$build_dir" --prefix "$prefix" >/dev/null

# CMake package.
cmake -S "$here" -B "$work/cmake-build" -G Ninja -DCMAKE_PREFIX_PATH="$prefix" >/dev/null
cmake --build "$work/cmake-build" >/dev/null
LD_LIBRARY_PATH=$(dirname "$(find "$prefix" -name 'libtorvane_features.so.1' | head -n 1)") \
  "$work/cmake-build/consumer"

# pkg-config file.
pcdir=$(dirname "$(find "$prefix" -name torvane_features.pc | head -n 1)")
export PKG_CONFIG_PATH=$pcdir${PKG_CONFIG_PATH:+:$PKG_CONFIG_PATH}
[ "$(pkg-config --modversion torvane_features)" = "1.0.0" ]
# shellcheck disable=SC2046
c++ -std=c++17 "$here/main.cpp" -o "$work/consumer-pc" $(pkg-config --cflags --libs torvane_features)
LD_LIBRARY_PATH=$(pkg-config --variable=libdir torvane_features) "$work/consumer-pc"
echo "consumer ok: CMake package and pkg-config"
