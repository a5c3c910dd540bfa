# Cross-builds Qelvar for 64-bit Windows with Debian's mingw-w64 (posix threads, so that
# std::thread and the rest of C++20 work). Everything is linked statically: the executables
# need no DLL beside them, which is what an installer and a service account want.
#
# QELVAR_WINDOWS_DEPS names the folder where scripts/deps-windows installed the libraries
# that Debian does not ship for Windows (PCRE2, pugixml, GoogleTest, libbacktrace, and the
# header-only {fmt} and Boost); by default "deps" inside the build folder.
set(CMAKE_SYSTEM_NAME Windows)
set(CMAKE_SYSTEM_PROCESSOR x86_64)

set(QELVAR_MINGW_TRIPLET x86_64-w64-mingw32)
set(CMAKE_C_COMPILER ${QELVAR_MINGW_TRIPLET}-gcc-posix)
set(CMAKE_CXX_COMPILER ${QELVAR_MINGW_TRIPLET}-g++-posix)
set(CMAKE_RC_COMPILER ${QELVAR_MINGW_TRIPLET}-windres)

if(NOT QELVAR_WINDOWS_DEPS)
  set(QELVAR_WINDOWS_DEPS "${CMAKE_BINARY_DIR}/deps")
endif()
# Handed on to the try-compile projects CMake makes while probing the compiler.
list(APPEND CMAKE_TRY_COMPILE_PLATFORM_VARIABLES QELVAR_WINDOWS_DEPS)

set(CMAKE_FIND_ROOT_PATH /usr/${QELVAR_MINGW_TRIPLET} ${QELVAR_WINDOWS_DEPS})
set(CMAKE_FIND_ROOT_PATH_MODE_PROGRAM NEVER)
set(CMAKE_FIND_ROOT_PATH_MODE_LIBRARY ONLY)
set(CMAKE_FIND_ROOT_PATH_MODE_INCLUDE ONLY)
set(CMAKE_FIND_ROOT_PATH_MODE_PACKAGE ONLY)
# pkg-config must find only the Windows libraries, never the machine's own.
set(ENV{PKG_CONFIG_LIBDIR} "${QELVAR_WINDOWS_DEPS}/lib/pkgconfig")
set(ENV{PKG_CONFIG_SYSROOT_DIR} "")

set(CMAKE_EXE_LINKER_FLAGS_INIT "-static")
# Test programs and helpers run under Wine when CMake or CTest runs them on this machine.
# Wine, through a wrapper that keeps its helper processes off ctest's output pipe.
set(CMAKE_CROSSCOMPILING_EMULATOR "${CMAKE_CURRENT_LIST_DIR}/../scripts/wine-test")
