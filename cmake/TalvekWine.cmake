# Windows programs of a cross build run under Wine: tests, test discovery and the tools' checks.
# Included by the top-level CMakeLists.txt when cross-building with MinGW, after Qt is found.
# Every test program goes through the wrapper below (CMAKE_CROSSCOMPILING_EMULATOR), which:
#   - runs Wine in its own prefix (TALVEK_WINEPREFIX), quiet, without a display;
#   - puts the Qt and MinGW runtime DLL folders on WINEPATH;
#   - strips the CRs Windows programs print, so that gtest_discover_tests can read test lists.
find_program(TALVEK_WINE NAMES wine)
set(TALVEK_WINEPREFIX "${CMAKE_BINARY_DIR}/wineprefix" CACHE PATH "Wine prefix for the tests")

# The runtime DLLs of the compiler: libstdc++, libgcc (dw2 unwinding on i686) and winpthread.
set(TALVEK_MINGW_RUNTIME_DLLS "")
foreach(_talvek_dll IN ITEMS libstdc++-6.dll libgcc_s_dw2-1.dll libwinpthread-1.dll)
  execute_process(COMMAND ${CMAKE_CXX_COMPILER} -print-file-name=${_talvek_dll}
    OUTPUT_VARIABLE _talvek_path OUTPUT_STRIP_TRAILING_WHITESPACE)
  if(IS_ABSOLUTE "${_talvek_path}" AND EXISTS "${_talvek_path}")
    get_filename_component(_talvek_path "${_talvek_path}" REALPATH)
    list(APPEND TALVEK_MINGW_RUNTIME_DLLS "${_talvek_path}")
  endif()
endforeach()

# Qt's DLLs sit in bin/ of its prefix.
get_target_property(_talvek_qtcore Qt${QT_VERSION_MAJOR}::Core IMPORTED_LOCATION_RELEASE)
if(NOT _talvek_qtcore)
  get_target_property(_talvek_qtcore Qt${QT_VERSION_MAJOR}::Core LOCATION)
endif()
get_filename_component(TALVEK_QT_DLL_DIR "${_talvek_qtcore}" DIRECTORY)

set(_talvek_dll_dirs "${TALVEK_QT_DLL_DIR}")
foreach(_talvek_dll IN LISTS TALVEK_MINGW_RUNTIME_DLLS)
  get_filename_component(_talvek_dir "${_talvek_dll}" DIRECTORY)
  list(APPEND _talvek_dll_dirs "${_talvek_dir}")
endforeach()
list(REMOVE_DUPLICATES _talvek_dll_dirs)
# WINEPATH takes Windows paths separated by ';'; Wine's Z: drive is the Unix root.
set(TALVEK_WINEPATH "")
foreach(_talvek_dir IN LISTS _talvek_dll_dirs)
  string(REPLACE "/" "\\\\" _talvek_dir "${_talvek_dir}")
  string(APPEND TALVEK_WINEPATH "Z:${_talvek_dir};")
endforeach()

if(TALVEK_WINE)
  configure_file(${CMAKE_CURRENT_LIST_DIR}/wine-run.sh.in ${CMAKE_BINARY_DIR}/wine-run.sh @ONLY
    FILE_PERMISSIONS OWNER_READ OWNER_WRITE OWNER_EXECUTE GROUP_READ GROUP_EXECUTE WORLD_READ WORLD_EXECUTE)
  set(CMAKE_CROSSCOMPILING_EMULATOR ${CMAKE_BINARY_DIR}/wine-run.sh)
  message(STATUS "Windows programs run under ${TALVEK_WINE}, prefix ${TALVEK_WINEPREFIX}")
else()
  message(STATUS "Wine not found: the Windows test programs are built but cannot run here")
endif()
