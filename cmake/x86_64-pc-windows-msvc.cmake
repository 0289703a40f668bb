# 64-bit Windows DLLs for hosts compiled with Microsoft's compiler.
# cmake -S . -B build-win64 -DCMAKE_TOOLCHAIN_FILE=cmake/x86_64-pc-windows-msvc.cmake
set(CMAKE_SYSTEM_PROCESSOR AMD64)
set(HLSFILTER_WINDOWS_TRIPLE x86_64-pc-windows-msvc)
set(HLSFILTER_MINGW_ROOT /usr/x86_64-w64-mingw32)
set(HLSFILTER_MINGW_PACKAGE mingw-w64-x86-64-dev)
include(${CMAKE_CURRENT_LIST_DIR}/windows-msvc.cmake)
