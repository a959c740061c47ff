# Cross build for 32-bit x86 Windows with MinGW-w64 (Debian's i686-w64-mingw32
# toolchain), against the static prefix that scripts/cross-deps makes:
#   cmake -S . -B build-win -DCMAKE_TOOLCHAIN_FILE=cmake/toolchain-mingw-i686.cmake \
#     -DSC_CROSS_PREFIX="$(bash scripts/cross-deps --print-prefix)"
# (or SC_CROSS_PREFIX in the environment). Test programs run under Wine.
set(CMAKE_SYSTEM_NAME Windows)
set(CMAKE_SYSTEM_PROCESSOR x86)

set(SC_CROSS_TRIPLE i686-w64-mingw32)
# The posix flavour: the win32 one has no std::thread or std::mutex.
set(CMAKE_C_COMPILER ${SC_CROSS_TRIPLE}-gcc-posix)
set(CMAKE_CXX_COMPILER ${SC_CROSS_TRIPLE}-g++-posix)
set(CMAKE_RC_COMPILER ${SC_CROSS_TRIPLE}-windres)

if(NOT SC_CROSS_PREFIX AND DEFINED ENV{SC_CROSS_PREFIX})
  set(SC_CROSS_PREFIX $ENV{SC_CROSS_PREFIX})
endif()
if(NOT SC_CROSS_PREFIX)
  message(FATAL_ERROR "Set SC_CROSS_PREFIX to the prefix made by scripts/cross-deps")
endif()
set(SC_CROSS_PREFIX ${SC_CROSS_PREFIX} CACHE PATH "Static i686-w64-mingw32 prefix from scripts/cross-deps")
# try_compile projects read this file again and need the prefix too.
list(APPEND CMAKE_TRY_COMPILE_PLATFORM_VARIABLES SC_CROSS_PREFIX)

set(CMAKE_FIND_ROOT_PATH ${SC_CROSS_PREFIX} /usr/${SC_CROSS_TRIPLE})
set(CMAKE_PREFIX_PATH ${SC_CROSS_PREFIX})
# Programs (protoc, wine) are the build machine's own.
set(CMAKE_FIND_ROOT_PATH_MODE_PROGRAM NEVER)
set(CMAKE_FIND_ROOT_PATH_MODE_LIBRARY ONLY)
set(CMAKE_FIND_ROOT_PATH_MODE_INCLUDE ONLY)
set(CMAKE_FIND_ROOT_PATH_MODE_PACKAGE ONLY)

# SSE2 arithmetic instead of the x87 unit, whose 80-bit intermediates make
# double rounding differ from every other platform (INT64_MAX compares as
# exactly representable as a double, for one).
set(CMAKE_C_FLAGS_INIT "-msse2 -mfpmath=sse")
set(CMAKE_CXX_FLAGS_INIT "-msse2 -mfpmath=sse")
# Fully static executables: Windows (and Wine) have no MinGW runtime DLLs.
set(CMAKE_EXE_LINKER_FLAGS_INIT "-static")

set(CMAKE_CROSSCOMPILING_EMULATOR wine)

# CMake's Windows platform file sets the library suffixes after this file is
# read, so static libraries are asked for package by package.
set(ZLIB_USE_STATIC_LIBS ON)
set(OPENSSL_USE_STATIC_LIBS ON)
set(CURL_USE_STATIC_LIBS ON)
# msgpack-cxx comes from Debian's binary package, with its CMake files under
# the multiarch folder.
set(msgpack_DIR ${SC_CROSS_PREFIX}/lib/x86_64-linux-gnu/cmake/msgpackc-cxx)

set(ENV{PKG_CONFIG_LIBDIR} ${SC_CROSS_PREFIX}/lib/pkgconfig:${SC_CROSS_PREFIX}/share/pkgconfig)
set(ENV{PKG_CONFIG_PATH} "")
