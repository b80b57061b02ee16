#!/usr/bin/env bash
# Checks the SONAME and that the library exports its public API and nothing else.
set -euo pipefail
lib=$1

soname=$(objdump -p "$lib" | awk '/SONAME/ {print $2}')
[ "$soname" = "libtorvane_features.so.1" ] || { echo "SONAME is '$soname'"; exit 1; }

symbols=$(nm -D --defined-only "$lib" | awk '{print $3}' | sed 's/@.*//')
for required in depthmap_create depthmap_destroy _Z11__get_mutexv \
                 _ZTIN7torvane7FeatureE _ZTVN7torvane8DepthMapE _ZTIN7torvane12DepthMapImplE; do
  grep -qx "$required" <<<"$symbols" || { echo "missing export: $required"; exit 1; }
done

# Allowed: the two entry points, the mutex accessor, anything in namespace
# torvane (functions, type information, virtual tables), the global stream
# printers of its types, and the version node.
unexpected=$(grep -v -E '^(depthmap_create|depthmap_destroy|_Z11__get_mutexv|_ZN7torvane.*|_ZNK7torvane.*|_ZT[ISV]N7torvane.*|_ZlsRSoRK.*N?7torvane.*|TORVANE_FEATURES_1)$' <<<"$symbols" || true)
if [ -n "$unexpected" ]; then
  echo "unexpected exports:"
  c++filt <<<"$unexpected"
  exit 1
fi
echo "exports ok: $(wc -l <<<"$symbols") symbols, SONAME $soname"
