#!/bin/sh
# Opens the GIMP plug-in's dialog on the demo chart's colour field, under a
# virtual display, with values stored as "Repeat last" would keep them, and
# takes its screenshot. Usage: scripts/gimp_dialog.sh [OUTPUT.png]
set -eu
cd "$(dirname "$0")/.."
root=$(pwd)
sh scripts/setup.sh docs
cmake -S . -B build -DHLSFILTER_BUILD_TESTS=OFF >/dev/null
cmake --build build -j "$(nproc)" --target hlsadjust hlsfilter hls_gimp >/dev/null
build=$root/build
output=$(realpath "${1:-build/gimp-dialog.png}")
scratch=$(mktemp -d)
trap 'rm -rf "$scratch"' EXIT
cd "$scratch"
"$build/host/hlsadjust" --quiet --demo chart.png

# shellcheck source=adapters/gimp/tests/scratch_gimp.sh
. "$root/adapters/gimp/tests/scratch_gimp.sh"

# No tooltip where the pointer rests, in the middle of the screen.
echo 'gtk-enable-tooltips = 0' >gtkrc
export GTK2_RC_FILES="$scratch/gtkrc"
# The stored values are the plug-in's three ints: hue 120, lightness 5,
# saturation 30, little-endian.
cat >shoot.sh <<'SHOOT'
gimp-console -i -d -f --gimprc=gimprc -b '
  (let* ((image (car (file-png-load RUN-NONINTERACTIVE "chart.png" "chart.png")))
         (drawable (car (gimp-image-get-active-drawable image))))
    (gimp-image-crop image 720 256 0 28)
    (gimp-image-scale image 256 256)
    (gimp-procedural-db-set-data "plug-in-hls-adjust" 12 #(120 0 0 0 5 0 0 0 30 0 0 0))
    (plug-in-hls-adjust RUN-INTERACTIVE image drawable 0 0 0))' >gimp.log 2>&1 &
gimp=$!
tries=0
until window=$(xwininfo -name "HLS Adjust" 2>/dev/null | sed -n 's/.*Window id: \(0x[0-9a-f]*\).*/\1/p') &&
  [ -n "$window" ]; do
  tries=$((tries + 1))
  if [ "$tries" -gt 60 ] || ! kill -0 "$gimp" 2>/dev/null; then
    cat gimp.log >&2
    echo "gimp_dialog.sh: the dialog did not appear" >&2
    exit 1
  fi
  sleep 0.5
done
sleep 2  # the preview draws once the dialog is mapped
import -window "$window" dialog.png
kill "$gimp"
SHOOT
xvfb-run -a -s "-screen 0 1280x800x24" sh shoot.sh
cp dialog.png "$output"
echo "wrote the dialog's screenshot to $output"
