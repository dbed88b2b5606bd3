# Cross-compiling the Windows pair (keylab.exe, QKBTREE.DLL) for 32-bit
# Windows with Debian's mingw-w64 (g++-mingw-w64-i686):
#
#   cmake -S . -B build-win32 -G Ninja -DCMAKE_TOOLCHAIN_FILE=cmake/i686-w64-mingw32.cmake
set(CMAKE_SYSTEM_PROCESSOR x86)
set(KEYLAB_MINGW_TRIPLE i686-w64-mingw32)
include(${CMAKE_CURRENT_LIST_DIR}/mingw-w64-common.cmake)
