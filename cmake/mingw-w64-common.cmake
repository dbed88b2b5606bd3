# What the two mingw-w64 toolchain files share; each sets
# CMAKE_SYSTEM_PROCESSOR and KEYLAB_MINGW_TRIPLE, then includes this file.
#
# The -posix compiler variant, because the library uses std::mutex (the
# win32 thread model of GCC 12 has none); the Windows branches of the CMake
# files link the C and C++ runtimes and winpthread statically, so the
# binaries need only Windows' own DLLs.
set(CMAKE_SYSTEM_NAME Windows)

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
