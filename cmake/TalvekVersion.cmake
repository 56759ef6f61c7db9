# The product version has one source, project(TalvekCPU VERSION ...) in the top-level
# CMakeLists.txt. This file makes it visible to code: a generated header talvek_version.h and an
# INTERFACE target `talvek_version` that puts the header on the include path and defines
# TALVEK_VERSION_STRING. Tools link it to print their version:
#
#     target_link_libraries(talvek-sim PRIVATE talvek_version)
#     ... printf("talvek-sim %s\n", TALVEK_VERSION_STRING);
# GNUInstallDirs picks Debian's multiarch library directory (lib/<triplet>) for /usr only in
# native builds; the 32-bit x86 toolchain build gets it here as well.
if(CMAKE_CROSSCOMPILING AND CMAKE_LIBRARY_ARCHITECTURE AND NOT DEFINED CMAKE_INSTALL_LIBDIR
   AND CMAKE_INSTALL_PREFIX MATCHES "^/usr/?$" AND EXISTS /etc/debian_version)
  set(CMAKE_INSTALL_LIBDIR "lib/${CMAKE_LIBRARY_ARCHITECTURE}" CACHE PATH
    "Object code libraries (lib)")
endif()
include(GNUInstallDirs)

set(TALVEK_VERSION_STRING "${PROJECT_VERSION}")
if(WIN32)
  set(TALVEK_LIBRARY_SONAME_FILE "Talvek_CPU.dll")
elseif(APPLE)
  set(TALVEK_LIBRARY_SONAME_FILE "libTalvek_CPU.${PROJECT_VERSION_MAJOR}.dylib")
else()
  set(TALVEK_LIBRARY_SONAME_FILE "libTalvek_CPU.so.${PROJECT_VERSION_MAJOR}")
endif()

set(TALVEK_GENERATED_INCLUDE_DIR ${CMAKE_BINARY_DIR}/generated)
configure_file(${CMAKE_CURRENT_LIST_DIR}/talvek_version.h.in
  ${TALVEK_GENERATED_INCLUDE_DIR}/talvek_version.h @ONLY)

add_library(talvek_version INTERFACE)
target_include_directories(talvek_version INTERFACE
  $<BUILD_INTERFACE:${TALVEK_GENERATED_INCLUDE_DIR}>)
target_compile_definitions(talvek_version INTERFACE
  TALVEK_VERSION_STRING="${TALVEK_VERSION_STRING}")
