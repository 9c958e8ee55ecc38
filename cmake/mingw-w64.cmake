# Toolchain: 64-bit Windows programs from Debian's MinGW-w64 compilers (the
# posix thread model: the win32 one has no std::thread or std::mutex). ctest
# and gtest_discover_tests run the programs under wine64.
#   cmake -DCMAKE_TOOLCHAIN_FILE=cmake/mingw-w64.cmake -DKIV_WINDOWS_DEPS=<folder> ...
# KIV_WINDOWS_DEPS is the folder scripts/build-windows fills: openssl/,
# googletest/, include/ (boost and toml++ only) and gcc-fix/.
set(CMAKE_SYSTEM_NAME Windows)
set(CMAKE_SYSTEM_VERSION 10.0)
set(CMAKE_SYSTEM_PROCESSOR x86_64)

if(NOT KIV_WINDOWS_DEPS AND DEFINED ENV{KIV_WINDOWS_DEPS})
  set(KIV_WINDOWS_DEPS "$ENV{KIV_WINDOWS_DEPS}")
endif()
if(NOT KIV_WINDOWS_DEPS)
  message(FATAL_ERROR "Set KIV_WINDOWS_DEPS to the folder scripts/build-windows fills")
endif()
set(KIV_WINDOWS_DEPS "${KIV_WINDOWS_DEPS}" CACHE PATH "The Windows dependencies scripts/build-windows built")
# try_compile projects read this file again and need the folder too.
list(APPEND CMAKE_TRY_COMPILE_PLATFORM_VARIABLES KIV_WINDOWS_DEPS)

set(CMAKE_C_COMPILER /usr/bin/x86_64-w64-mingw32-gcc-posix)
set(CMAKE_CXX_COMPILER /usr/bin/x86_64-w64-mingw32-g++-posix)
set(CMAKE_RC_COMPILER /usr/bin/x86_64-w64-mingw32-windres)

# Libraries, headers and CMake packages only from the MinGW sysroot and the
# built dependencies, never the Linux ones.
set(CMAKE_FIND_ROOT_PATH /usr/x86_64-w64-mingw32 "${KIV_WINDOWS_DEPS}/openssl" "${KIV_WINDOWS_DEPS}/googletest")
set(CMAKE_FIND_ROOT_PATH_MODE_PROGRAM NEVER)
set(CMAKE_FIND_ROOT_PATH_MODE_LIBRARY ONLY)
set(CMAKE_FIND_ROOT_PATH_MODE_INCLUDE ONLY)
set(CMAKE_FIND_ROOT_PATH_MODE_PACKAGE ONLY)
set(OPENSSL_ROOT_DIR "${KIV_WINDOWS_DEPS}/openssl")
set(OPENSSL_USE_STATIC_LIBS TRUE)

# The Windows 10 API. gcc-fix/ first (scripts/build-windows says why), then
# include/: boost/ and toml++/ only, never the whole of /usr/include.
set(CMAKE_C_FLAGS_INIT "-D_WIN32_WINNT=0x0A00 -DWINVER=0x0A00")
set(CMAKE_CXX_FLAGS_INIT "-D_WIN32_WINNT=0x0A00 -DWINVER=0x0A00")
if(EXISTS "${KIV_WINDOWS_DEPS}/gcc-fix/include/typeinfo")
  string(APPEND CMAKE_CXX_FLAGS_INIT " -isystem ${KIV_WINDOWS_DEPS}/gcc-fix/include")
endif()
string(APPEND CMAKE_CXX_FLAGS_INIT " -isystem ${KIV_WINDOWS_DEPS}/include")
# One self-contained .exe: no libstdc++, libgcc or winpthread DLLs.
set(CMAKE_EXE_LINKER_FLAGS_INIT "-static")

# Test programs start through wine, headless, in the build folder's own
# prefix, <build>/wineprefix (scripts/test creates it before a parallel ctest
# and keeps one wineserver up for the run); scripts/wine-test-program starts
# them again when wine ends one before it ran.
get_filename_component(kiv_source_dir "${CMAKE_CURRENT_LIST_DIR}" DIRECTORY)
set(CMAKE_CROSSCOMPILING_EMULATOR "${kiv_source_dir}/scripts/wine-test-program" "${CMAKE_BINARY_DIR}")
