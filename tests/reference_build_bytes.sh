#!/bin/sh
# hlsadjust with its plug-in, of this build and of a reference build (an
# x86-64 build of the same tree), over an image of every colour: the two
# output files must be equal byte for byte.
# Usage: REFERENCE_BUILD_DIR COMMAND... (this build's hlsadjust, with its
# emulator before it and its --plugin after it)
set -eu
reference=$1; shift
work=$(mktemp -d)
trap 'rm -rf "$work"' EXIT
perl -e 'print "P6\n4096 4096\n255\n";
  for my $r (0..255) { for my $g (0..255) { print pack("C*", map { ($r, $g, $_) } 0..255) } }' \
  >"$work/colours.ppm"
adjustment="--hue 30 --lightness -10 --saturation 20 --quiet"
# shellcheck disable=SC2086
"$reference/host/hlsadjust" --plugin "$reference/plugin/libhlsfilter.so" $adjustment \
  "$work/colours.ppm" "$work/reference.ppm"
# shellcheck disable=SC2086
"$@" $adjustment "$work/colours.ppm" "$work/this.ppm"
cmp "$work/reference.ppm" "$work/this.ppm"
cmp -s "$work/colours.ppm" "$work/this.ppm" && { echo "the adjustment changed nothing" >&2; exit 1; }
echo "every colour: the same bytes as $reference"
