#!/bin/sh
# Installs what is missing, builds, renders the demo chart before and after
# a visible adjustment, and installs the Python package hlsfilter for the
# system's python3 in the user's site-packages.
# Usage: scripts/demo.sh [OUTPUT.png]
set -eu
cd "$(dirname "$0")/.."
sh scripts/setup.sh
cmake -S . -B build -DHLSFILTER_BUILD_TESTS=OFF -DHLSFILTER_PYTHON=ON >/dev/null
cmake --build build -j "$(nproc)" --target hlsadjust hlsfilter hlsfilter_python >/dev/null
output=${1:-build/demo.png}
build/host/hlsadjust --hue 120 --lightness 5 --saturation 30 --force --demo "$output"
cmake --install build --component python --prefix "$(/usr/bin/python3 -m site --user-base)" >/dev/null
echo "installed the Python package: $(cd / && /usr/bin/python3 -c 'import hlsfilter; print(hlsfilter.__file__)')"
