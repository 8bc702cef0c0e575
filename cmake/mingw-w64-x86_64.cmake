# Cross build for 64-bit Windows with Debian's mingw-w64 (g++-mingw-w64-x86-64-posix: the posix
# thread model, which std::thread and std::mutex need).
#
# Libraries for the target are looked up only in the mingw sysroot and in ZUDRVNET_WINDOWS_DEPS, the
# prefix scripts/windows-deps.sh fills (hidapi, GoogleTest, the header-only libraries), so nothing
# from the Linux host's /usr slips into a Windows program.
set(CMAKE_SYSTEM_NAME Windows)
set(CMAKE_SYSTEM_PROCESSOR x86_64)

set(ZUDRVNET_MINGW_TRIPLE x86_64-w64-mingw32)
set(CMAKE_C_COMPILER ${ZUDRVNET_MINGW_TRIPLE}-gcc-posix)
set(CMAKE_CXX_COMPILER ${ZUDRVNET_MINGW_TRIPLE}-g++-posix)
set(CMAKE_RC_COMPILER ${ZUDRVNET_MINGW_TRIPLE}-windres)

if(NOT ZUDRVNET_WINDOWS_DEPS AND DEFINED ENV{ZUDRVNET_WINDOWS_DEPS})
  set(ZUDRVNET_WINDOWS_DEPS "$ENV{ZUDRVNET_WINDOWS_DEPS}")
endif()
# try_compile projects see the same prefix.
list(APPEND CMAKE_TRY_COMPILE_PLATFORM_VARIABLES ZUDRVNET_WINDOWS_DEPS)

set(CMAKE_FIND_ROOT_PATH /usr/${ZUDRVNET_MINGW_TRIPLE} ${ZUDRVNET_WINDOWS_DEPS})
set(CMAKE_FIND_ROOT_PATH_MODE_PROGRAM NEVER)
set(CMAKE_FIND_ROOT_PATH_MODE_LIBRARY ONLY)
set(CMAKE_FIND_ROOT_PATH_MODE_INCLUDE ONLY)
set(CMAKE_FIND_ROOT_PATH_MODE_PACKAGE ONLY)

# Programs that need no mingw DLLs beside them: copy one .exe to a Windows machine and run it.
set(CMAKE_EXE_LINKER_FLAGS_INIT "-static")

# Lets CTest (and gtest_discover_tests) run the test programs on Linux, under Wine in a prefix of
# the build's own. Without the Mono and Gecko installers a fresh prefix takes seconds, not minutes.
find_program(ZUDRVNET_WINE NAMES wine64 PATHS /usr/lib/wine NO_CMAKE_FIND_ROOT_PATH)
if(ZUDRVNET_WINE)
  set(ZUDRVNET_WINEPREFIX "${CMAKE_BINARY_DIR}/wine" CACHE PATH "Wine prefix the test programs run in")
  set(CMAKE_CROSSCOMPILING_EMULATOR ${CMAKE_COMMAND} -E env WINEPREFIX=${ZUDRVNET_WINEPREFIX} WINEDEBUG=-all
      WINEDLLOVERRIDES=mscoree,mshtml= ${ZUDRVNET_WINE})
endif()
