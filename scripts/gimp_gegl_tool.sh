#!/bin/sh
# Opens GIMP's GEGL tool on the demo chart's colour field with hlsfilter:adjust
# (hue 120, lightness 5, saturation 30) and Split view, under a virtual
# display, driving GIMP by keyboard and mouse as a person would, and takes the
# screenshot. Usage: scripts/gimp_gegl_tool.sh [OUTPUT.png]
set -eu
cd "$(dirname "$0")/.."
root=$(pwd)
sh scripts/setup.sh docs
cmake -S . -B build -DHLSFILTER_BUILD_TESTS=OFF >/dev/null
cmake --build build -j "$(nproc)" --target hlsadjust hls_gegl >/dev/null
build=$root/build
output=$(realpath "${1:-build/gimp-gegl-tool.png}")
scratch=$(mktemp -d)
trap 'rm -rf "$scratch"' EXIT
cd "$scratch"
"$build/host/hlsadjust" --quiet --demo chart.png
convert chart.png -crop 720x256+0+28 +repage field.png

# shellcheck source=adapters/gimp/tests/scratch_gimp.sh
. "$root/adapters/gimp/tests/scratch_gimp.sh"
# The operation from the per-user folder, as the README installs it.
mkdir -p "$XDG_DATA_HOME/gegl-0.4/plug-ins"
cp "$build/adapters/gegl/plug-ins/hlsfilter.so" "$XDG_DATA_HOME/gegl-0.4/plug-ins/"
echo 'gtk-enable-tooltips = 0' >gtkrc
export GTK2_RC_FILES="$scratch/gtkrc"

cat >shoot.sh <<'SHOOT'
set -eu
gimp -d -f --gimprc=gimprc field.png >gimp.log 2>&1 &
gimp=$!
trap 'kill "$gimp" 2>/dev/null || true' EXIT
window() {  # window NAME: the id of the visible window so named, once it is up
  tries=0
  until id=$(xdotool search --onlyvisible --name "$1" 2>/dev/null | head -n 1) && [ -n "$id" ]; do
    tries=$((tries + 1))
    if [ "$tries" -gt 120 ] || ! kill -0 "$gimp" 2>/dev/null; then
      cat gimp.log >&2
      echo "gimp_gegl_tool.sh: no window \"$1\"" >&2
      exit 1
    fi
    sleep 0.5
  done
  echo "$id"
}
# Without a window manager, windows are placed, sized and focused by hand.
image=$(window '\[field\].*GIMP')
xdotool windowmove "$image" 0 0 windowsize "$image" 1600 900
sleep 2
xdotool windowfocus --sync "$image" mousemove 700 450 key slash
search=$(window 'Search Actions')
xdotool windowfocus --sync "$search" type --delay 50 'GEGL Operation'
sleep 1
xdotool key Return
tool=$(window 'GEGL Operation')
xdotool windowmove "$tool" 1156 60
sleep 1
# The list of operations, opened and closed to give it the focus, then its
# tenth entry (Debian 12's GIMP 2.10 lists 15, sorted by title).
xdotool mousemove --window "$tool" 185 61 click 1
sleep 1
xdotool key Escape Home
for _ in 1 2 3 4 5 6 7 8 9; do
  xdotool key Down
  sleep 0.3
done
sleep 1
# Sized once the operation's settings are in it, which places Split view.
xdotool windowsize "$tool" 440 400
sleep 1
xdotool windowfocus --sync "$tool"
for _ in 1 2 3 4; do xdotool key Tab; done
# Saturation, then lightness and hue, each typed over.
xdotool key ctrl+a type 30
xdotool key shift+Tab ctrl+a type 5
xdotool key shift+Tab ctrl+a type 120
xdotool key Tab
sleep 1
xdotool mousemove --window "$tool" 354 343 click 1 mousemove 1590 890
sleep 4  # the canvas renders the adjustment in chunks
import -window root screen.png
SHOOT
xvfb-run -a -s "-screen 0 1600x900x24" sh shoot.sh
cp screen.png "$output"
echo "wrote the GEGL tool's screenshot to $output"
