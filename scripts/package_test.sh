#!/bin/sh
# Installs into a scratch prefix and builds the example host against it, once
# with find_package and once with pkg-config; installs the Python package
# with pip into a fresh virtual environment, builds its wheel and installs
# that into another; then builds the Debian package, unpacks it into a
# scratch root and runs hlsadjust --demo from there.
set -eu
cd "$(dirname "$0")/.."
scratch=$(mktemp -d)
trap 'rm -rf "$scratch"' EXIT
jobs=$(nproc)

cmake -S . -B build-package -DHLSFILTER_BUILD_TESTS=OFF -DHLSFILTER_BUILD_BENCHMARKS=OFF \
  -DHLSFILTER_WERROR=ON -DHLSFILTER_PYTHON=ON >/dev/null
cmake --build build-package -j "$jobs" >/dev/null
cmake --install build-package --prefix "$scratch/prefix" >/dev/null

echo "== example host through find_package"
cmake -S examples/host -B "$scratch/example" -DCMAKE_PREFIX_PATH="$scratch/prefix" >/dev/null
cmake --build "$scratch/example" >/dev/null
"$scratch/example/example_host"

echo "== example host through pkg-config"
pcdir=$(dirname "$(find "$scratch/prefix" -name hlsfilter.pc)")
export PKG_CONFIG_PATH="$pcdir"
# shellcheck disable=SC2046
c++ -std=c++17 -o "$scratch/example_pc" examples/host/main.cpp $(pkg-config --cflags hlsfilter) \
  -DHLSFILTER_PLUGIN_PATH="\"$(pkg-config --variable=plugin hlsfilter)\"" \
  $(pkg-config --libs hlsfilter) -ldl
"$scratch/example_pc"

echo "== installed hlsadjust finds its plug-in"
"$scratch/prefix/bin/hlsadjust" --hue 30 --print-params

echo "== installed manual page and completions"
test -s "$scratch/prefix/share/man/man1/hlsadjust.1"
grep -q '^\.TH HLSADJUST 1' "$scratch/prefix/share/man/man1/hlsadjust.1"
bash -c ". '$scratch/prefix/share/bash-completion/completions/hlsadjust' && complete -p hlsadjust" >/dev/null
grep -q '^#compdef hlsadjust' "$scratch/prefix/share/zsh/site-functions/_hlsadjust"

echo "== installed Python package"
cmake --install build-package --component python --prefix "$scratch/python" >/dev/null
(cd / && PYTHONPATH="$(echo "$scratch"/python/lib/python3*/site-packages)" /usr/bin/python3 -c \
  'import numpy, hlsfilter, hlsfilter.dask; print(hlsfilter.adjust(numpy.array([[[200, 100, 50]]], numpy.uint8), 30).tolist())')
# Installed, the package runs the hlsadjust it carries, which finds the plug-in beside it.
cmake --install build-package --component python --prefix "$scratch/prefix" >/dev/null
"$scratch/prefix/bin/hlsadjust" --quiet --hue 60 --demo "$scratch/chart.ppm"
(cd / && env -u HLSADJUST PATH=/usr/bin:/bin \
  PYTHONPATH="$(echo "$scratch"/prefix/lib/python3*/site-packages)" /usr/bin/python3 -c \
  'import hlsfilter, sys; print(hlsfilter.find_hlsadjust()); hlsfilter.adjust_file(sys.argv[1], sys.argv[2], hue=30)' \
  "$scratch/chart.ppm" "$scratch/chart.png")
test -s "$scratch/chart.png"

echo "== Python package through pip, and its wheel in another environment"
version=$(sed -n 's/^project(hlsfilter VERSION \([0-9.]*\).*/\1/p' CMakeLists.txt)
/usr/bin/python3 -m venv --system-site-packages "$scratch/pip"
"$scratch/pip/bin/pip" install -q --no-index --no-build-isolation .
"$scratch/pip/bin/pip" show hlsfilter | grep -x "Version: $version"
"$scratch/pip/bin/pip" wheel -q --no-index --no-build-isolation --no-deps -w "$scratch/wheels" .
"$scratch/pip/bin/pip" uninstall -q -y hlsfilter
if "$scratch/pip/bin/pip" show -q hlsfilter 2>/dev/null ||
  [ -e "$(echo "$scratch"/pip/lib/python3*/site-packages)/hlsfilter" ]; then
  echo "pip uninstall left hlsfilter behind" >&2
  exit 1
fi
/usr/bin/python3 -m venv --system-site-packages "$scratch/wheel"
"$scratch/wheel/bin/pip" install -q --no-index "$scratch"/wheels/hlsfilter-"$version"-*.whl
(cd / && "$scratch/wheel/bin/python" -c '
import os, subprocess, sys, numpy, hlsfilter, hlsfilter.dask
assert hlsfilter.__file__.startswith(sys.prefix), hlsfilter.__file__
assert hlsfilter.__version__ == sys.argv[1]
print(hlsfilter.adjust(numpy.array([[[200, 100, 50]]], numpy.uint8), 30).tolist())
program = os.path.join(os.path.dirname(hlsfilter.__file__), "bin", "hlsadjust")
subprocess.run([program, "--hue", "30", "--print-params"], check=True)' "$version")

if [ -d build-package/adapters/gstreamer ]; then
  echo "== installed GStreamer plug-in"
  cmake --install build-package --component gstreamer --prefix "$scratch/gstreamer" >/dev/null
  plugins=$(dirname "$(find "$scratch/gstreamer" -name libgsthlsadjust.so)")
  test "${plugins#"$scratch/gstreamer/"}" = "$(pkg-config --variable=pluginsdir gstreamer-1.0 | sed 's|^/usr/||')"
  GST_REGISTRY="$scratch/registry.bin" GST_PLUGIN_PATH="$plugins" gst-inspect-1.0 hlsadjust |
    grep -E '^ +(Filename|Version)'
fi

echo "== Debian package"
(cd build-package && cpack -G DEB >/dev/null)
package=$(ls build-package/hlsfilter_*.deb)
dpkg-deb --info "$package" | grep -E 'Package|Version|Depends'
dpkg -x "$package" "$scratch/root"
test -s "$scratch/root/usr/share/man/man1/hlsadjust.1"
# The GStreamer plug-in is a component of its own, never in the package.
test -z "$(find "$scratch/root" -name libgsthlsadjust.so)"
"$scratch/root/usr/bin/hlsadjust" --hue 120 --saturation 30 --demo "$scratch/demo.png"
test -s "$scratch/demo.png"
echo "package tests passed"
