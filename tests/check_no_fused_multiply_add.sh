#!/bin/sh
# The aarch64 colour code holds no fused multiply-add or multiply-subtract
# (fmadd, fmsub, fnmadd, fnmsub, fmla, fmls and their widening forms): each
# product must be rounded before it is added, as the scalar pass rounds it.
# The NEON entry points must be in the disassembly, so that the check reads
# the kernels and not some other code. Usage: OBJDUMP FILE...
set -eu
objdump=$1; shift
listing=$(mktemp)
trap 'rm -f "$listing"' EXIT
for file in "$@"; do
  "$objdump" -d --no-show-raw-insn "$file" >>"$listing"
done
status=0
for kernel in AdjustRowNeon PackRowNeon UnpackRowNeon; do
  if ! grep -q "<_ZN8hlscolor[0-9]*${kernel}[^>]*>:" "$listing"; then
    echo "$kernel: not found in $*" >&2
    status=1
  fi
done
if grep -E '[[:space:]](fn?m(add|sub)|fml[as]l?2?)[[:space:]]' "$listing" >&2; then
  echo "fused multiply-add instructions above, in $*" >&2
  status=1
fi
[ "$status" -ne 0 ] || echo "no fused multiply-add in $*"
exit "$status"
