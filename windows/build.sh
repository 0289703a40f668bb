#!/bin/sh
# Builds hlsfilter.dll for 32-bit Windows with the MSVC binary interface, and
# the MSVC-style test host msvc_host.exe, into build-windows/: clang targeting
# i686-pc-windows-msvc and lld-link, without a Microsoft SDK. The DLL has no
# exceptions, no RTTI, no C++ standard library and no entry point; its C
# runtime is msvcrt.dll, through MinGW-w64's import library. All floating
# point is SSE2: the x87 unit's extra precision would change output bytes.
set -eu
cd "$(dirname "$0")/.."
out=build-windows
mkdir -p "$out"
mingw=/usr/i686-w64-mingw32/lib
flags="--target=i686-pc-windows-msvc -O2 -std=c++17 -msse2 -mfpmath=sse -ffp-contract=off
  -fno-exceptions -fno-rtti -ffreestanding -mno-stack-arg-probe -Wall -Wextra -Werror
  -isystem windows/include -Iinterface -Icolor -Iplugin -DHLSFILTER_HAVE_AVX2"
compile() {  # compile SOURCE EXTRA-FLAGS...
  source=$1; shift
  # shellcheck disable=SC2086
  clang++ $flags "$@" -c "$source" -o "$out/$(basename "$source" .cpp).obj"
}
compile plugin/create_instance.cpp -DHLSFILTER_BUILDING_PLUGIN
compile plugin/hls_filter.cpp
compile plugin/param_record.cpp
compile color/hls_adjust.cpp
compile color/hls_adjust_avx2.cpp -mavx2
compile color/kernel_choice.cpp
compile windows/runtime.cpp
compile windows/msvc_host.cpp

cd "$out"
lld-link /nologo /dll /noentry /machine:x86 /nodefaultlib /safeseh:no /out:hlsfilter.dll \
  create_instance.obj hls_filter.obj param_record.obj hls_adjust.obj hls_adjust_avx2.obj \
  kernel_choice.obj runtime.obj "$mingw/libmsvcrt.a"
lld-link /nologo /subsystem:console /entry:HostMain /machine:x86 /nodefaultlib /safeseh:no \
  /out:msvc_host.exe msvc_host.obj "$mingw/libkernel32.a" "$mingw/libmsvcrt.a"
echo "built $out/hlsfilter.dll and $out/msvc_host.exe"
