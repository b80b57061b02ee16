#!/usr/bin/env bash
# Installs the build into a new prefix and imports torvane from there: the
# package lands under lib/python3/dist-packages with its stubs, and its
# module links the installed libtorvane_features.so.1, not the build's, and
# holds no copy of the library.
#
#   check_install.sh BUILD_DIR PYTHON
set -euo pipefail
build=${1:?usage: check_install.sh BUILD_DIR PYTHON}
python=${2:?usage: check_install.sh BUILD_DIR PYTHON}
prefix=$(mktemp -d)
trap 'rm -rf "$prefix"' EXIT
cmake --install "$build" --prefix "$prefix" >/dev/null

pkg=$prefix/lib/python3/dist-packages/torvane
for f in __init__.py __init__.pyi distributed.py py.typed; do
  [ -f "$pkg/$f" ] || { echo "not installed: $pkg/$f" >&2; exit 1; }
done
module=$(ls "$pkg"/_torvane*.so)
installed=$(find "$prefix" -name libtorvane_features.so.1 | head -1)
[ -n "$installed" ] || { echo "libtorvane_features.so.1 not installed" >&2; exit 1; }
linked=$(ldd "$module" | awk '/libtorvane_features\.so\.1/ { print $3 }')
[ "$linked" -ef "$installed" ] ||
  { echo "the module links '$linked', not the installed $installed" >&2; exit 1; }
# The library's entry points are imported, not defined, by the module.
if nm -D --defined-only "$module" | grep -q -w depthmap_create; then
  echo "the module holds its own copy of the library" >&2
  exit 1
fi
cd /
PYTHONPATH="$prefix/lib/python3/dist-packages" "$python" -c "
import sys, torvane
assert torvane.__file__.startswith('$prefix'), torvane.__file__
assert torvane.DepthMap is not None
print('torvane', torvane.__version__, 'from', torvane.__file__)
"
