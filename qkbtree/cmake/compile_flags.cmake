# The warning and sanitizer flags of every build of this code: the KEYLAB
# build and a build of the index library alone call this one macro, so the
# two never drift apart. werror and sanitize name the options that switch
# -Werror and AddressSanitizer with UndefinedBehaviorSanitizer on.
#
# Clang also checks the thread-safety attributes (src/thread_annotations.h):
# which lock guards which member, which locks a function needs held.
macro(qkbtree_compile_flags werror sanitize)
  add_compile_options(-Wall -Wextra -Wpedantic -Wshadow
                      $<$<COMPILE_LANG_AND_ID:CXX,Clang,AppleClang>:-Wthread-safety>)
  # GCC 12 at -O3 (a Release build) reports -Wrestrict on the inlined copy
  # of "text" + std::string in its own <string> (GCC bug 105329, mended in
  # GCC 13): a false report about the standard library, which -Werror would
  # turn into a failed build. Only that version is spared the warning.
  if(CMAKE_CXX_COMPILER_ID STREQUAL "GNU" AND CMAKE_CXX_COMPILER_VERSION VERSION_GREATER_EQUAL 12
     AND CMAKE_CXX_COMPILER_VERSION VERSION_LESS 13)
    add_compile_options($<$<COMPILE_LANGUAGE:CXX>:-Wno-restrict>)
  endif()
  if(${werror})
    add_compile_options(-Werror)
  endif()
  if(${sanitize})
    add_compile_options(-fsanitize=address,undefined -fno-sanitize-recover=all
                        -fno-omit-frame-pointer)
    add_link_options(-fsanitize=address,undefined)
  endif()
endmacro()
