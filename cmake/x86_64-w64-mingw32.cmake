# The same Windows pair built for 64-bit Windows with Debian's mingw-w64
# (g++-mingw-w64-x86-64-posix). The program is a 32-bit one
# (cmake/i686-w64-mingw32.cmake); this build exists so that the Wine tests
# can run on a Linux host whose kernel runs no 32-bit x86 processes, where
# 32-bit Wine cannot start (see tests/win32/run-wine-tests).
set(CMAKE_SYSTEM_PROCESSOR AMD64)
set(KEYLAB_MINGW_TRIPLE x86_64-w64-mingw32)
include(${CMAKE_CURRENT_LIST_DIR}/mingw-w64-common.cmake)
