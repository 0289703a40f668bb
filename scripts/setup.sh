#!/bin/sh
# Installs the build tools and libraries that are missing (Debian packages),
# with what the Python package builds on and runs with (pybind11, numpy,
# Pillow, Dask, fsspec). With the argument "test", also what the tests drive:
# valgrind, pytest, fsspec's HTTP support, the applications that load the frei0r adapter, GStreamer
# with its development files for the GStreamer plug-in, GIMP with a virtual
# display, GEGL (its headers and the gegl tool), the Windows tool chain with
# wine for 32- and 64-bit programs, and the aarch64 cross build (the cross
# compiler, qemu-user and the arm64 libraries), which "aarch64" installs
# alone. With "bench", also OpenCV (for Python and for C++), ImageMagick,
# libvips and GStreamer's videobalance, which the benchmarks compare against.
# With "docs", GIMP, GEGL's headers, and the virtual display and xdotool with
# which scripts/gimp_dialog.sh and scripts/gimp_gegl_tool.sh take their
# screenshots.
set -eu
packages="cmake g++ clang libclang-rt-14-dev pkg-config dpkg-dev file libpng-dev libjpeg-dev libtiff-dev libwebp-dev libgif-dev libdeflate-dev zlib1g-dev libgtest-dev libbenchmark-dev"
packages="$packages python3-dev pybind11-dev python3-numpy python3-pil python3-dask python3-distributed python3-fsspec"
# pip install . and pip wheel . with Debian's build backend, in a virtual environment.
packages="$packages python3-pip python3-venv python3-setuptools python3-wheel"
update=""
if [ "${1:-}" = test ]; then
  packages="$packages valgrind python3-pytest python3-aiohttp python3-requests frei0r-plugins-dev ffmpeg gstreamer1.0-tools gstreamer1.0-plugins-base gstreamer1.0-plugins-bad"
  packages="$packages libgstreamer-plugins-base1.0-dev gstreamer1.0-plugins-good"
  packages="$packages gimp libgimp2.0-dev libgegl-dev gegl xvfb xauth"
  packages="$packages lld-14 llvm-14 mingw-w64-i686-dev mingw-w64-x86-64-dev wine wine32:i386 wine64"
  if ! dpkg --print-foreign-architectures | grep -qx i386; then
    as_root=""
    [ "$(id -u)" -eq 0 ] || as_root="sudo"
    $as_root dpkg --add-architecture i386
    update=yes
  fi
fi
if [ "${1:-}" = test ] || [ "${1:-}" = aarch64 ]; then
  packages="$packages g++-aarch64-linux-gnu qemu-user"
  for library in libpng-dev libjpeg-dev libtiff-dev libwebp-dev libgif-dev libdeflate-dev zlib1g-dev \
    libgtest-dev libbenchmark-dev; do
    packages="$packages $library:arm64"
  done
  if ! dpkg --print-foreign-architectures | grep -qx arm64; then
    as_root=""
    [ "$(id -u)" -eq 0 ] || as_root="sudo"
    $as_root dpkg --add-architecture arm64
    update=yes
  fi
fi
if [ "${1:-}" = bench ]; then
  packages="$packages python3-opencv libopencv-dev imagemagick libvips-tools libvips-dev bc time"
  packages="$packages libgstreamer-plugins-base1.0-dev gstreamer1.0-tools gstreamer1.0-plugins-good"
fi
if [ "${1:-}" = docs ]; then
  packages="$packages gimp libgimp2.0-dev libgegl-dev xvfb xauth x11-utils xdotool imagemagick"
fi
# A library installed for two architectures needs the native one named.
native=$(dpkg --print-architecture)
missing=""
for p in $packages; do
  dpkg -s "$p" >/dev/null 2>&1 || dpkg -s "$p:$native" >/dev/null 2>&1 || missing="$missing $p"
done
if [ -n "$missing" ] || [ -n "$update" ]; then
  echo "installing:$missing"
  as_root=""
  [ "$(id -u)" -eq 0 ] || as_root="sudo"
  $as_root apt-get update -qq
  # shellcheck disable=SC2086
  [ -z "$missing" ] || $as_root apt-get install -y -qq --no-install-recommends $missing
fi
