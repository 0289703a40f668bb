# Windows with the MSVC binary interface, built on Linux without a Microsoft
# SDK: clang 14 compiles and lld-link links. The target triple and the
# MinGW-w64 tree come from the file that includes this one.
#
# There is no C++ runtime, hence no exceptions, no RTTI and no C runtime
# start-up: a DLL has no entry point, and a program names its own. The C
# runtime is msvcrt.dll, through MinGW-w64's import library; the DLLs the
# system provides are found the same way (find_library(kernel32)). All
# floating point is SSE2: the x87 unit's extra precision would change bytes.
set(CMAKE_SYSTEM_NAME Windows)

find_program(HLSFILTER_CLANG NAMES clang++-14 clang++ REQUIRED)
find_program(HLSFILTER_LLD_LINK lld-link HINTS /usr/lib/llvm-14/bin REQUIRED)
find_program(HLSFILTER_LLVM_AR NAMES llvm-ar-14 llvm-ar REQUIRED)
find_program(HLSFILTER_LLVM_RANLIB NAMES llvm-ranlib-14 llvm-ranlib REQUIRED)
find_program(HLSFILTER_LLVM_RC NAMES llvm-rc-14 llvm-rc REQUIRED)
set(CMAKE_CXX_COMPILER ${HLSFILTER_CLANG})
set(CMAKE_CXX_COMPILER_TARGET ${HLSFILTER_WINDOWS_TRIPLE})
set(CMAKE_AR ${HLSFILTER_LLVM_AR})
set(CMAKE_RANLIB ${HLSFILTER_LLVM_RANLIB})
set(CMAKE_RC_COMPILER ${HLSFILTER_LLVM_RC})
# As on Linux, a build is a release build unless told otherwise (CMake's
# default on Windows is a debug build).
set(CMAKE_BUILD_TYPE Release CACHE STRING "Build type")
# Without a C runtime start-up no test program links; objects suffice.
set(CMAKE_TRY_COMPILE_TARGET_TYPE STATIC_LIBRARY)

set(HLSFILTER_MSVCRT ${HLSFILTER_MINGW_ROOT}/lib/libmsvcrt.a)
if(NOT EXISTS ${HLSFILTER_MSVCRT})
  message(FATAL_ERROR "${HLSFILTER_MSVCRT} is missing: install ${HLSFILTER_MINGW_PACKAGE}")
endif()
set(CMAKE_FIND_ROOT_PATH ${HLSFILTER_MINGW_ROOT})
set(CMAKE_FIND_ROOT_PATH_MODE_PROGRAM NEVER)
set(CMAKE_FIND_ROOT_PATH_MODE_LIBRARY ONLY)
set(CMAKE_FIND_ROOT_PATH_MODE_INCLUDE ONLY)
set(CMAKE_FIND_ROOT_PATH_MODE_PACKAGE ONLY)

# Freestanding: the compiler's own headers do not reach for the SDK's. No
# stack probes: __chkstk would come from the C runtime's static library.
set(CMAKE_CXX_FLAGS_INIT "-msse2 -mfpmath=sse -fno-exceptions -fno-rtti -ffreestanding -mno-stack-arg-probe")
# clang runs lld-link by name; -B says where.
get_filename_component(lld_dir ${HLSFILTER_LLD_LINK} DIRECTORY)
set(link_flags "-fuse-ld=lld -B${lld_dir} -Xlinker /nodefaultlib")
if(HLSFILTER_WINDOWS_TRIPLE MATCHES "^i686")
  # MinGW-w64's import libraries carry no table of safe exception handlers.
  string(APPEND link_flags " -Xlinker /safeseh:no")
endif()
set(CMAKE_EXE_LINKER_FLAGS_INIT "${link_flags}")
set(CMAKE_SHARED_LINKER_FLAGS_INIT "${link_flags} -Xlinker /noentry")
set(CMAKE_MODULE_LINKER_FLAGS_INIT "${link_flags} -Xlinker /noentry")
set(CMAKE_CXX_STANDARD_LIBRARIES ${HLSFILTER_MSVCRT} CACHE STRING "Linked into every DLL and program")
