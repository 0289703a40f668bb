#!/bin/sh
# Asks GIMP, under a virtual display, for the plug-in's help as its dialog's
# Help button does, and checks that GIMP's help system opens the plug-in's
# own page (the desktop's handler of web pages is replaced by one that notes
# what it is given). Usage: gimp_help_test.sh BUILD_DIR
set -eu
build=$(cd "$1" && pwd)
here=$(cd "$(dirname "$0")" && pwd)
scratch=$(mktemp -d)
trap 'rm -rf "$scratch"' EXIT
cd "$scratch"

# shellcheck source=adapters/gimp/tests/scratch_gimp.sh
. "$here/scratch_gimp.sh"
echo '(help-browser web-browser)' >>gimprc
mkdir -p "$XDG_DATA_HOME/applications" "$XDG_CONFIG_HOME"
cat >"$XDG_DATA_HOME/applications/note-page.desktop" <<DESKTOP
[Desktop Entry]
Type=Application
Name=Note the page
Exec=sh -c 'echo "\$1" >"$scratch/opened"' sh %u
MimeType=text/html;
DESKTOP
printf '[Default Applications]\ntext/html=note-page.desktop\n' >"$XDG_CONFIG_HOME/mimeapps.list"

cat >ask.sh <<'ASK'
gimp -d -f --gimprc=gimprc \
  -b '(gimp-help "hlsfilter-gimp-help" "plug-in-hls-adjust")' >gimp.log 2>&1 &
gimp=$!
tries=0
until [ -s opened ] || [ "$tries" -gt 60 ] || ! kill -0 "$gimp" 2>/dev/null; do
  tries=$((tries + 1))
  sleep 0.5
done
kill "$gimp" 2>/dev/null || true
ASK
xvfb-run -a -s "-screen 0 1024x768x24" sh ask.sh
page="$build/adapters/gimp/plug-ins/hls-adjust/help/en/hls-adjust.html"
opened=$(cat opened 2>/dev/null || true)
case $opened in
  "$page" | "file://$page") ;;
  *) cat gimp.log >&2; echo "GIMP: help opened '$opened', not $page" >&2; exit 1 ;;
esac
grep -q '<h1>HLS Adjust</h1>' "$page"
echo "GIMP: help opens $page"
