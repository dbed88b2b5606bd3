# The same Windows pair built for 64-bit Windows with Debian's mingw-w64
# (g++-mingw-w64-x86-64-posix). The program is a 32-bit one
# (cmake/i686-w64-mingw32.cmake); this build exists so that the Wine tests
# can run on a Linux host whose kernel runs no 32-bit x86 processes, where
# 32-bit Wine cannot start (see tests/win32/run-wine-tests).
set(CMAKE_SYSTEM_NAME Windows)
set(CMAKE_SYSTEM_PROCESSOR AMD64)

set(KEYLAB_MINGW_TRIPLE x86_64-w64-mingw32)
set(CMAKE_C_COMPILER ${KEYLAB_MINGW_TRIPLE}-gcc-posix)
set(CMAKE_CXX_COMPILER ${KEYLAB_MINGW_TRIPLE}-g++-posix)
set(CMAKE_RC_COMPILER ${KEYLAB_MINGW_TRIPLE}-windres)
# Makes the import library of QKBTREE.DLL from its .def file.
set(CMAKE_DLLTOOL ${KEYLAB_MINGW_TRIPLE}-dlltool)

set(CMAKE_FIND_ROOT_PATH /usr/${KEYLAB_MINGW_TRIPLE})
set(CMAKE_FIND_ROOT_PATH_MODE_PROGRAM NEVER)
set(CMAKE_FIND_ROOT_PATH_MODE_LIBRARY ONLY)
set(CMAKE_FIND_ROOT_PATH_MODE_INCLUDE ONLY)
set(CMAKE_FIND_ROOT_PATH_MODE_PACKAGE ONLY)
