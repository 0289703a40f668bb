#!/bin/sh
# Installs the build tools and libraries that are missing (Debian packages).
# With the argument "test", also what the tests drive: valgrind, the
# applications that load the frei0r adapter, and the Windows tool chain with
# wine for 32- and 64-bit programs.
set -eu
packages="cmake g++ clang libclang-rt-14-dev pkg-config dpkg-dev file libpng-dev libjpeg-dev libgtest-dev libbenchmark-dev"
update=""
if [ "${1:-}" = test ]; then
  packages="$packages valgrind frei0r-plugins-dev ffmpeg gstreamer1.0-tools gstreamer1.0-plugins-base gstreamer1.0-plugins-bad"
  packages="$packages lld-14 llvm-14 mingw-w64-i686-dev mingw-w64-x86-64-dev wine wine32:i386 wine64"
  if ! dpkg --print-foreign-architectures | grep -qx i386; then
    as_root=""
    [ "$(id -u)" -eq 0 ] || as_root="sudo"
    $as_root dpkg --add-architecture i386
    update=yes
  fi
fi
missing=""
for p in $packages; do
  dpkg -s "$p" >/dev/null 2>&1 || missing="$missing $p"
done
if [ -n "$missing" ] || [ -n "$update" ]; then
  echo "installing:$missing"
  as_root=""
  [ "$(id -u)" -eq 0 ] || as_root="sudo"
  $as_root apt-get update -qq
  # shellcheck disable=SC2086
  [ -z "$missing" ] || $as_root apt-get install -y -qq --no-install-recommends $missing
fi
