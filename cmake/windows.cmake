# The Windows build: a self-contained DLL and tests that run under Wine.
if(NOT MINGW)
  message(FATAL_ERROR "the Windows build expects the mingw-w64 toolchain (cmake/mingw64.toolchain.cmake)")
endif()

# One file to drop into a host: the GCC runtime, libstdc++, libgomp and winpthread are
# linked in, so the DLL and the test programs import only system DLLs.
add_link_options(-static)
# Libraries found by CMake (libgomp through FindOpenMP) are taken as archives, too.
set(CMAKE_FIND_LIBRARY_SUFFIXES .a)

if(CMAKE_CROSSCOMPILING AND NOT CMAKE_CROSSCOMPILING_EMULATOR)
  find_program(BTT_WINE NAMES wine64 wine PATHS /usr/lib/wine NO_DEFAULT_PATH)
  find_program(BTT_WINE NAMES wine64 wine)
  find_program(BTT_WINESERVER NAMES wineserver64 wineserver PATHS /usr/lib/wine NO_DEFAULT_PATH)
  find_program(BTT_WINESERVER NAMES wineserver)
  if(NOT BTT_WINE OR NOT BTT_WINESERVER)
    message(FATAL_ERROR "wine64 is needed to run the Windows tests (apt-get install wine64)")
  endif()
  set(BTT_WINE_PREFIX ${CMAKE_BINARY_DIR}/wine-prefix)
  configure_file(${CMAKE_CURRENT_LIST_DIR}/wine-run.sh.in ${CMAKE_BINARY_DIR}/wine-run.sh
    @ONLY FILE_PERMISSIONS OWNER_READ OWNER_WRITE OWNER_EXECUTE GROUP_READ GROUP_EXECUTE WORLD_READ WORLD_EXECUTE)
  set(CMAKE_CROSSCOMPILING_EMULATOR ${CMAKE_BINARY_DIR}/wine-run.sh)
  # Made once, before any test program runs (test discovery runs them at build time).
  add_custom_command(OUTPUT ${BTT_WINE_PREFIX}/.made
    COMMAND ${CMAKE_BINARY_DIR}/wine-run.sh --make-prefix
    COMMENT "Making the Wine prefix for the tests")
  add_custom_target(btt_wine_prefix DEPENDS ${BTT_WINE_PREFIX}/.made)
endif()

set(BTT_CROSSCHECK_LINUX_BUILD "" CACHE PATH
  "A Linux build folder whose crosscheck driver and module the DLL's outputs are compared with")
