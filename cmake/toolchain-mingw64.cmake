# Cross build of the Windows program with mingw-w64 (Debian package
# g++-mingw-w64-x86-64-posix): 64-bit, POSIX thread model so std::thread and
# std::mutex work, C and C++ runtimes linked statically so the .exe needs
# nothing beside it but system DLLs.
#
#   cmake -S . -B build-win -G Ninja \
#         -DCMAKE_TOOLCHAIN_FILE=cmake/toolchain-mingw64.cmake
set(CMAKE_SYSTEM_NAME Windows)
set(CMAKE_SYSTEM_PROCESSOR x86_64)

set(VARNIX_MINGW_TRIPLE x86_64-w64-mingw32)
set(CMAKE_C_COMPILER ${VARNIX_MINGW_TRIPLE}-gcc-posix)
set(CMAKE_CXX_COMPILER ${VARNIX_MINGW_TRIPLE}-g++-posix)
set(CMAKE_RC_COMPILER ${VARNIX_MINGW_TRIPLE}-windres)
set(CMAKE_AR ${VARNIX_MINGW_TRIPLE}-ar CACHE FILEPATH "")
set(CMAKE_RANLIB ${VARNIX_MINGW_TRIPLE}-ranlib CACHE FILEPATH "")

set(CMAKE_FIND_ROOT_PATH /usr/${VARNIX_MINGW_TRIPLE})
set(CMAKE_FIND_ROOT_PATH_MODE_PROGRAM NEVER)
set(CMAKE_FIND_ROOT_PATH_MODE_LIBRARY ONLY)
set(CMAKE_FIND_ROOT_PATH_MODE_INCLUDE ONLY)
set(CMAKE_FIND_ROOT_PATH_MODE_PACKAGE ONLY)

# Without -static the program needs libstdc++-6.dll and libwinpthread-1.dll
# and fails to start on a machine that lacks them.
set(CMAKE_EXE_LINKER_FLAGS_INIT "-static")

# Release: -O2 rather than -O3, whose extra inlining makes GCC 12 report
# -Wrestrict on std::string concatenation that is fine; and no symbols in
# the file users download.
set(CMAKE_C_FLAGS_RELEASE "-O2 -DNDEBUG" CACHE STRING "")
set(CMAKE_CXX_FLAGS_RELEASE "-O2 -DNDEBUG" CACHE STRING "")
set(CMAKE_EXE_LINKER_FLAGS_RELEASE "-s" CACHE STRING "")

# Test programs run under Wine, in a prefix kept in the build tree.
if(NOT DEFINED CMAKE_CROSSCOMPILING_EMULATOR)
  set(CMAKE_CROSSCOMPILING_EMULATOR
      ${CMAKE_CURRENT_LIST_DIR}/../tests/win32/wine-run.sh --prefix ${CMAKE_BINARY_DIR}/wine-prefix --)
endif()
