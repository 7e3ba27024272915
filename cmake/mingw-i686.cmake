# Cross-compiling for 32-bit Windows with Debian's mingw-w64 (the posix-threads variant, which
# std::thread needs). The tests and programs run under Wine (CTest's emulator).
set(CMAKE_SYSTEM_NAME Windows)
set(CMAKE_SYSTEM_PROCESSOR x86)
set(mv_cross i686-w64-mingw32)
set(CMAKE_C_COMPILER ${mv_cross}-gcc-posix)
set(CMAKE_CXX_COMPILER ${mv_cross}-g++-posix)
set(CMAKE_RC_COMPILER ${mv_cross}-windres)
set(CMAKE_AR ${mv_cross}-ar CACHE FILEPATH "")
set(CMAKE_RANLIB ${mv_cross}-ranlib CACHE FILEPATH "")
set(CMAKE_FIND_ROOT_PATH /usr/${mv_cross} ${MORAVEL_WINDOWS_DEPS})
set(CMAKE_FIND_ROOT_PATH_MODE_PROGRAM NEVER)
set(CMAKE_FIND_ROOT_PATH_MODE_LIBRARY ONLY)
set(CMAKE_FIND_ROOT_PATH_MODE_INCLUDE ONLY)
set(CMAKE_FIND_ROOT_PATH_MODE_PACKAGE ONLY)
# Wine in a prefix of the build's own (never the user's ~/.wine), quiet, and without the
# .NET and browser engines it would offer to install into a new prefix.
find_program(MV_WINE NAMES wine REQUIRED)
set(CMAKE_CROSSCOMPILING_EMULATOR ${CMAKE_COMMAND} -E env WINEPREFIX=${CMAKE_BINARY_DIR}/wine
    WINEDEBUG=-all WINEDLLOVERRIDES=mscoree,mshtml= ${MV_WINE})
