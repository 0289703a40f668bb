# 32-bit Windows DLLs for hosts compiled with Microsoft's compiler.
# cmake -S . -B build-win32 -DCMAKE_TOOLCHAIN_FILE=cmake/i686-pc-windows-msvc.cmake
set(CMAKE_SYSTEM_PROCESSOR x86)
set(HLSFILTER_WINDOWS_TRIPLE i686-pc-windows-msvc)
set(HLSFILTER_MINGW_ROOT /usr/i686-w64-mingw32)
set(HLSFILTER_MINGW_PACKAGE mingw-w64-i686-dev)
include(${CMAKE_CURRENT_LIST_DIR}/windows-msvc.cmake)
