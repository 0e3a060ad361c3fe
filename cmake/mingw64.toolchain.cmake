# Cross-builds the 64-bit Windows DLL with Debian's mingw-w64. The posix-threads
# variant of the compilers is the one that ships libgomp (OpenMP).
set(CMAKE_SYSTEM_NAME Windows)
set(CMAKE_SYSTEM_PROCESSOR x86_64)

set(BTT_MINGW_TRIPLE x86_64-w64-mingw32)
set(CMAKE_C_COMPILER ${BTT_MINGW_TRIPLE}-gcc-posix)
set(CMAKE_CXX_COMPILER ${BTT_MINGW_TRIPLE}-g++-posix)
set(CMAKE_RC_COMPILER ${BTT_MINGW_TRIPLE}-windres)
set(CMAKE_OBJDUMP ${BTT_MINGW_TRIPLE}-objdump CACHE FILEPATH "objdump for PE files")

set(CMAKE_FIND_ROOT_PATH /usr/${BTT_MINGW_TRIPLE})
set(CMAKE_FIND_ROOT_PATH_MODE_PROGRAM NEVER)
set(CMAKE_FIND_ROOT_PATH_MODE_LIBRARY ONLY)
set(CMAKE_FIND_ROOT_PATH_MODE_INCLUDE ONLY)
set(CMAKE_FIND_ROOT_PATH_MODE_PACKAGE ONLY)

# Tests run under Wine; cmake/windows.cmake sets CMAKE_CROSSCOMPILING_EMULATOR to a
# wrapper with a Wine prefix of the build's own.
