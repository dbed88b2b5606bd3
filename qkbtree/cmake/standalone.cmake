# Settings for a build of the index library on its own (cmake -S qkbtree).
# Within KEYLAB the top-level CMakeLists.txt sets the same for every folder.
set(CMAKE_CXX_STANDARD 20)
set(CMAKE_CXX_STANDARD_REQUIRED ON)
set(CMAKE_CXX_EXTENSIONS OFF)
if(NOT CMAKE_BUILD_TYPE)
  set(CMAKE_BUILD_TYPE RelWithDebInfo)
endif()

if(WIN32)
  # QKBTREE.DLL and qkbt.exe (cmake/*-w64-mingw32.cmake toolchains). Their
  # tests run under Wine from the KEYLAB build, which sets the prefix up.
  if(QKBTREE_TESTS)
    message(STATUS "qkbtree: no tests in a Windows build of the library alone; "
                   "the KEYLAB build runs them under Wine (tests/win32/run-wine-tests)")
    set(QKBTREE_TESTS OFF)
  endif()
  if(QKBTREE_SANITIZE OR QKBTREE_FUZZ)
    message(FATAL_ERROR "QKBTREE_SANITIZE and QKBTREE_FUZZ need the native build")
  endif()
  # Windows' own headers without the rarely used parts and the min/max macros.
  add_compile_definitions(WIN32_LEAN_AND_MEAN NOMINMAX)
  # The C and C++ runtimes linked in, so the DLL needs only Windows' own.
  add_link_options(-static -static-libgcc -static-libstdc++)
endif()

include(${CMAKE_CURRENT_LIST_DIR}/compile_flags.cmake)
qkbtree_compile_flags(QKBTREE_WERROR QKBTREE_SANITIZE)

if(QKBTREE_TESTS)
  enable_testing()
  find_package(GTest REQUIRED)
  include(GoogleTest)
endif()
