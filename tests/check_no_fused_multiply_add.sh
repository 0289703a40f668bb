#!/bin/sh
# The vector kernels hold no fused multiply-add or multiply-subtract: each
# product must be rounded before it is added, as the scalar pass rounds it.
# On aarch64 that is fmadd, fmsub, fnmadd, fnmsub, fmla, fmls and their
# widening forms; on x86 the vfmadd/vfmsub families, which AVX-512 brings
# with it. The kernels' entry points must be in the disassembly, so that the
# check reads the kernels and not some other code.
# Usage: OBJDUMP "KERNELS..." FILE...
set -eu
objdump=$1 kernels=$2; shift 2
listing=$(mktemp)
trap 'rm -f "$listing"' EXIT
for file in "$@"; do
  "$objdump" -d --no-show-raw-insn "$file" >>"$listing"
done
status=0
for kernel in $kernels; do
  if ! grep -q "<_ZN8hlscolor[0-9]*${kernel}[^>]*>:" "$listing"; then
    echo "$kernel: not found in $*" >&2
    status=1
  fi
done
if grep -E '[[:space:]](fn?m(add|sub)|fml[as]l?2?|vfn?m(add|sub)[a-z0-9]*)[[:space:]]' "$listing" >&2; then
  echo "fused multiply-add instructions above, in $*" >&2
  status=1
fi
[ "$status" -ne 0 ] || echo "no fused multiply-add in $*"
exit "$status"
