#!/bin/sh
# Checks a plug-in's boundary with the system: it exports exactly the symbols
# EXPORTS, imports only from libraries that match a pattern of IMPORTS and,
# given ABSENT (an extended regular expression), holds no symbol that matches
# it. Reads ELF shared objects and Windows DLLs alike; a DLL has no symbol
# table to search for ABSENT.
# Usage: check_exports.sh LIBRARY "EXPORTS..." "IMPORT-PATTERNS..." [ABSENT]
set -eu
set -f  # the patterns are for case, not for the file system
library=$1 expected=$2 allowed=$3 absent=${4:-}
if [ "$(head -c 2 "$library")" = MZ ]; then
  [ -z "$absent" ] || { echo "$library: a DLL holds no symbols to search for $absent" >&2; exit 2; }
  exports=$(objdump -p "$library" | sed -n '/^\[Ordinal\/Name Pointer\] Table/,/^$/p' |
    awk '/^\t\[/ {print $NF}')
  imports=$(objdump -p "$library" | awk '/DLL Name:/ {print tolower($3)}')
else
  exports=$(nm -D --defined-only "$library" | awk '{print $NF}')
  imports=$(objdump -p "$library" | awk '$1 == "NEEDED" {print $2}')
fi
exports=$(echo $exports)
if [ "$exports" != "$(echo $expected)" ]; then
  echo "$library: expected to export only $expected, exports: $exports" >&2
  exit 1
fi
for lib in $imports; do
  known=no
  for pattern in $allowed; do
    case "$lib" in $pattern) known=yes ;; esac
  done
  [ "$known" = yes ] || { echo "$library: imports from $lib, beyond $allowed" >&2; exit 1; }
done
if [ -n "$absent" ]; then
  found=$(nm -C "$library" | grep -E "$absent" || true)
  if [ -n "$found" ]; then
    echo "$library: holds symbols it should not link:" >&2
    echo "$found" >&2
    exit 1
  fi
fi
echo "$library exports only $exports; imports from: $(echo $imports)"
