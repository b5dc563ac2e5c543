# SPDX-License-Identifier: MIT
# Cross-builds for 32-bit Windows with Debian's MinGW-w64 (package mingw-w64).
#
#     cmake -S . -B build/windows/x86 -DCMAKE_TOOLCHAIN_FILE=cmake/mingw-w64-i686.cmake
set(MINGW_TRIPLE i686-w64-mingw32)
set(CMAKE_SYSTEM_PROCESSOR x86)
include(${CMAKE_CURRENT_LIST_DIR}/mingw-w64.cmake)
