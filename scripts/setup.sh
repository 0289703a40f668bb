#!/bin/sh
# Installs the build tools and libraries that are missing (Debian packages),
# with what the Python package builds on and runs with (pybind11, numpy,
# Pillow, Dask). With the argument "test", also what the tests drive:
# valgrind, pytest, the applications that load the frei0r adapter, GIMP, the
# Windows tool chain with wine for 32- and 64-bit programs, and the aarch64
# cross build. With "aarch64", of those only the cross build: the cross
# compiler, qemu-user and the arm64 libraries. With "bench", also OpenCV for
# Python, which the Python benchmark compares against. With "docs", GIMP and
# the virtual display that scripts/gimp_dialog.sh takes its screenshot on.
set -eu
packages="cmake g++ clang libclang-rt-14-dev pkg-config dpkg-dev file libpng-dev libjpeg-dev libtiff-dev libwebp-dev zlib1g-dev libgtest-dev libbenchmark-dev"
packages="$packages python3-dev pybind11-dev python3-numpy python3-pil python3-dask python3-distributed"
aarch64="g++-aarch64-linux-gnu qemu-user"
for library in libpng-dev libjpeg-dev libtiff-dev libwebp-dev zlib1g-dev libgtest-dev libbenchmark-dev; do
  aarch64="$aarch64 $library:arm64"
done
foreign=""
case "${1:-}" in
test)
  packages="$packages valgrind python3-pytest frei0r-plugins-dev ffmpeg gstreamer1.0-tools gstreamer1.0-plugins-base gstreamer1.0-plugins-bad"
  packages="$packages gimp libgimp2.0-dev"
  packages="$packages lld-14 llvm-14 mingw-w64-i686-dev mingw-w64-x86-64-dev wine wine32:i386 wine64"
  packages="$packages $aarch64"
  foreign="i386 arm64"
  ;;
aarch64)
  packages="$packages $aarch64"
  foreign="arm64"
  ;;
bench)
  packages="$packages python3-opencv"
  ;;
docs)
  packages="$packages gimp libgimp2.0-dev xvfb xauth x11-utils imagemagick"
  ;;
esac
as_root=""
[ "$(id -u)" -eq 0 ] || as_root="sudo"
update=""
for arch in $foreign; do
  if ! dpkg --print-foreign-architectures | grep -qx "$arch"; then
    $as_root dpkg --add-architecture "$arch"
    update=yes
  fi
done
# A library installed for two architectures needs the native one named.
native=$(dpkg --print-architecture)
installed() {
  dpkg -s "$1" >/dev/null 2>&1 || dpkg -s "$1:$native" >/dev/null 2>&1
}
missing=""
for p in $packages; do
  installed "$p" || missing="$missing $p"
done
if [ -n "$missing" ] || [ -n "$update" ]; then
  echo "installing:$missing"
  $as_root apt-get update -qq
  # shellcheck disable=SC2086
  [ -z "$missing" ] || $as_root apt-get install -y -qq --no-install-recommends $missing
fi
