# The warning and sanitizer flags of every build of this code: the KEYLAB
# build and a build of the index library alone call this one macro, so the
# two never drift apart. werror and sanitize name the options that switch
# -Werror and AddressSanitizer with UndefinedBehaviorSanitizer on.
macro(qkbtree_compile_flags werror sanitize)
  add_compile_options(-Wall -Wextra -Wpedantic -Wshadow)
  if(${werror})
    add_compile_options(-Werror)
  endif()
  if(${sanitize})
    add_compile_options(-fsanitize=address,undefined -fno-sanitize-recover=all
                        -fno-omit-frame-pointer)
    add_link_options(-fsanitize=address,undefined)
  endif()
endmacro()
