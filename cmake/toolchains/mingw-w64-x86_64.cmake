# Cross-build for 64-bit Windows with Debian's mingw-w64 (g++-mingw-w64-x86-64-posix). The posix
# thread model is needed: the win32 one has no std::mutex or std::thread. Test programs run under
# wine (CMAKE_CROSSCOMPILING_EMULATOR), so ctest works as in a native build.
set(CMAKE_SYSTEM_NAME Windows)
set(CMAKE_SYSTEM_PROCESSOR x86_64)

set(TEVORO_MINGW_TRIPLE x86_64-w64-mingw32)
set(CMAKE_C_COMPILER ${TEVORO_MINGW_TRIPLE}-gcc-posix)
set(CMAKE_CXX_COMPILER ${TEVORO_MINGW_TRIPLE}-g++-posix)
set(CMAKE_RC_COMPILER ${TEVORO_MINGW_TRIPLE}-windres)

set(CMAKE_FIND_ROOT_PATH /usr/${TEVORO_MINGW_TRIPLE})
set(CMAKE_FIND_ROOT_PATH_MODE_PROGRAM NEVER)
set(CMAKE_FIND_ROOT_PATH_MODE_LIBRARY ONLY)
set(CMAKE_FIND_ROOT_PATH_MODE_INCLUDE ONLY)
set(CMAKE_FIND_ROOT_PATH_MODE_PACKAGE ONLY)

# The C and C++ runtimes and winpthreads linked in: the .exe needs no DLL beside it.
set(CMAKE_EXE_LINKER_FLAGS_INIT "-static -static-libgcc -static-libstdc++")

# Unicode Win32 API (the W functions) by default; nothing of ours uses the ANSI ones.
add_compile_definitions(UNICODE _UNICODE WIN32_LEAN_AND_MEAN NOMINMAX)

find_program(TEVORO_WINE NAMES wine wine64)
if(TEVORO_WINE)
    set(CMAKE_CROSSCOMPILING_EMULATOR ${TEVORO_WINE})
endif()
