#!/bin/sh
# interface/hlsfilter.h compiles on its own, and so does the usage block at
# its top, as C++11, 14, 17 and 20 with g++ and clang, warnings as errors;
# its layout checks hold for the 32-bit Windows target too.
# Usage: tests/header_test.sh SOURCE_DIR
set -eu
source_dir=$1
header=$source_dir/interface/hlsfilter.h
work=$(mktemp -d)
trap 'rm -rf "$work"' EXIT

printf '#include "hlsfilter.h"\n' >"$work/alone.cpp"
# The block between "// Usage" and the next paragraph, without the comment
# marks and the indentation.
sed -n '/^\/\/ Usage/,/^\/\/ [^ ]/p' "$header" | sed '1d;$d' | sed 's|^//   ||; s|^//$||' >"$work/usage.cpp"
grep -q 'Process(' "$work/usage.cpp" || { echo "$header: no usage block found" >&2; exit 1; }

for compiler in g++ clang++; do
  for standard in 11 14 17 20; do
    for source in alone usage; do
      "$compiler" -std=c++$standard -Wall -Wextra -pedantic -Werror -fsyntax-only \
        -I"$source_dir/interface" "$work/$source.cpp" ||
        { echo "$header: $source.cpp fails with $compiler -std=c++$standard" >&2; exit 1; }
    done
  done
done
clang++ --target=i686-pc-windows-msvc -std=c++11 -Wall -Wextra -pedantic -Werror -fsyntax-only \
  -isystem "$source_dir/windows/include" -I"$source_dir/interface" "$work/alone.cpp" ||
  { echo "$header: fails for 32-bit Windows" >&2; exit 1; }
echo "$header and its usage block compile as C++11/14/17/20 with g++ and clang, and for 32-bit Windows"
