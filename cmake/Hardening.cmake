# Hardening of the programs as Debian builds them: position-independent executables, a strong
# stack protector, read-only relocations bound at start-up, and fortified libc calls in optimised
# builds. Linux (ELF) only. Fortify is left out of sanitizer and fuzz builds, whose run-time
# replaces the same libc calls.
option(TEVORO_HARDENING "Build with Debian's hardening flags (PIE, stack protector, relro, fortify)" ON)
if(NOT TEVORO_HARDENING OR NOT CMAKE_SYSTEM_NAME STREQUAL "Linux")
    return()
endif()

include(CheckPIESupported)
check_pie_supported(LANGUAGES C CXX)
set(CMAKE_POSITION_INDEPENDENT_CODE ON)

add_compile_options(-fstack-protector-strong)
add_link_options(-Wl,-z,relro,-z,now)

if(TEVORO_SANITIZE STREQUAL "" AND NOT "${CMAKE_C_FLAGS} ${CMAKE_CXX_FLAGS}" MATCHES "-fsanitize")
    # _FORTIFY_SOURCE needs optimisation; a compiler that sets it already gets the same level.
    add_compile_options("$<$<NOT:$<CONFIG:Debug>>:-U_FORTIFY_SOURCE;-D_FORTIFY_SOURCE=2>")
endif()
