# Every target of ours gets the same warnings; tevoro_warnings is linked PRIVATE.
add_library(tevoro_warnings INTERFACE)
target_compile_options(tevoro_warnings INTERFACE
    $<$<CXX_COMPILER_ID:GNU,Clang>:-Wall -Wextra -Wpedantic -Wshadow -Wconversion -Wno-sign-conversion>)
