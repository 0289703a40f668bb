#!/bin/sh
# The plug-in defines exactly one dynamic symbol, CreateInstance, needs
# nothing beyond the C and C++ runtime, and holds the adjustment pass without
# the whole-image conversions.
set -eu
library=$1
symbols=$(nm -D --defined-only "$library" | awk '{print $NF}')
if [ "$symbols" != "CreateInstance" ]; then
  echo "$library: expected only CreateInstance among its dynamic symbols, found:" >&2
  echo "$symbols" >&2
  exit 1
fi
needed=$(objdump -p "$library" | awk '$1 == "NEEDED" {print $2}')
for lib in $needed; do
  case "$lib" in
    libc.so.*|libm.so.*|libstdc++.so.*|libgcc_s.so.*|ld-linux*) ;;
    *) echo "$library: links $lib, beyond the C and C++ runtime" >&2; exit 1 ;;
  esac
done
conversions=$(nm -C "$library" | grep -E 'PackRow|UnpackRow' || true)
if [ -n "$conversions" ]; then
  echo "$library: links the whole-image conversions, which it never calls:" >&2
  echo "$conversions" >&2
  exit 1
fi
echo "$library exports only CreateInstance; needs: $(echo $needed)"
