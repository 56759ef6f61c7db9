# Binary packages with CPack. On Linux the default generator is DEB: one package, talvek-cpu,
# holding the driver library (with its development symlink, header, CMake package and pkg-config
# file), the tools and the example tag files. Configure with -DCMAKE_INSTALL_PREFIX=/usr for a
# package that installs into /usr:
#
#     cmake -S . -B build -DCMAKE_INSTALL_PREFIX=/usr -DTALVEK_BUILD_TESTS=OFF
#     cmake --build build -j8
#     (cd build && cpack -G DEB)

set(TALVEK_PACKAGE_MAINTAINER "Talvek CPU maintainers <maintainers@talvek.invalid>"
  CACHE STRING "Maintainer named in binary packages")

set(CPACK_PACKAGE_NAME "talvek-cpu")
set(CPACK_PACKAGE_VENDOR "Talvek")
set(CPACK_PACKAGE_VERSION "${PROJECT_VERSION}")
set(CPACK_PACKAGE_CONTACT "${TALVEK_PACKAGE_MAINTAINER}")
set(CPACK_PACKAGE_DESCRIPTION_SUMMARY "PLC CPU communication driver for operator-panel and SCADA host runtimes")
set(CPACK_PACKAGE_DESCRIPTION
  "A Qt Core shared library that a host runtime loads to talk to a PLC CPU over a link the host \
owns: it plans block reads of the host's variables, builds the ASCII or binary request frames, \
checks and decodes the answers into a local register image, and queues writes ahead of reads. \
Includes the simulator talvek-sim, the command-line host talvek-host, the gateway talvek-gateway \
(PLC values over MQTT and Modbus TCP, with its systemd unit) and example files.")
set(CPACK_PACKAGE_INSTALL_DIRECTORY "TalvekCPU")
set(CPACK_PACKAGING_INSTALL_PREFIX "${CMAKE_INSTALL_PREFIX}")
set(CPACK_STRIP_FILES OFF)

if(NOT CPACK_GENERATOR)
  find_program(TALVEK_DPKG_DEB dpkg-deb)
  if(CMAKE_SYSTEM_NAME STREQUAL "Linux" AND TALVEK_DPKG_DEB)
    set(CPACK_GENERATOR "DEB")
  else()
    set(CPACK_GENERATOR "TGZ")
  endif()
endif()

# ---- Debian ----
set(CPACK_DEBIAN_PACKAGE_NAME "talvek-cpu")
set(CPACK_DEBIAN_FILE_NAME DEB-DEFAULT) # talvek-cpu_<version>_<arch>.deb
set(CPACK_DEBIAN_PACKAGE_MAINTAINER "${TALVEK_PACKAGE_MAINTAINER}")
set(CPACK_DEBIAN_PACKAGE_SECTION "libs")
set(CPACK_DEBIAN_PACKAGE_PRIORITY "optional")
# The package architecture is the one built for, also when a 64-bit machine builds for 32-bit
# x86 (the i386 toolchain file); otherwise CPack asks dpkg for the machine's own.
set(_talvek_deb_arch_i386-linux-gnu i386)
set(_talvek_deb_arch_x86_64-linux-gnu amd64)
set(_talvek_deb_arch_aarch64-linux-gnu arm64)
set(_talvek_deb_arch_arm-linux-gnueabihf armhf)
if(CMAKE_LIBRARY_ARCHITECTURE AND DEFINED _talvek_deb_arch_${CMAKE_LIBRARY_ARCHITECTURE})
  set(CPACK_DEBIAN_PACKAGE_ARCHITECTURE "${_talvek_deb_arch_${CMAKE_LIBRARY_ARCHITECTURE}}")
endif()
# The shared library gets a shlibs file and the ldconfig trigger.
set(CPACK_DEBIAN_PACKAGE_GENERATE_SHLIBS ON)
set(CPACK_DEBIAN_PACKAGE_GENERATE_SHLIBS_POLICY ">=")

# Runtime dependencies: dpkg-shlibdeps (package dpkg-dev) derives them from the binaries. Without
# it, the Qt runtime packages of the modules the library and the tools link are named here.
find_program(TALVEK_DPKG_SHLIBDEPS dpkg-shlibdeps)
if(TALVEK_DPKG_SHLIBDEPS)
  set(CPACK_DEBIAN_PACKAGE_SHLIBDEPS ON)
  # A tool that links the driver library finds it in the build tree.
  get_target_property(_talvek_libdir Talvek_CPU LIBRARY_OUTPUT_DIRECTORY)
  if(NOT _talvek_libdir)
    set(_talvek_libdir "${CMAKE_BINARY_DIR}")
  endif()
  set(CPACK_DEBIAN_PACKAGE_SHLIBDEPS_PRIVATE_DIRS "${_talvek_libdir}")
else()
  set(_talvek_qt_modules Core)
  foreach(_talvek_tool IN ITEMS talvek-sim talvek-host)
    if(TARGET ${_talvek_tool})
      get_target_property(_talvek_libs ${_talvek_tool} LINK_LIBRARIES)
      foreach(_talvek_module IN ITEMS Network SerialPort)
        if(_talvek_libs MATCHES "Qt[56]?::${_talvek_module}")
          list(APPEND _talvek_qt_modules ${_talvek_module})
        endif()
      endforeach()
    endif()
  endforeach()
  list(REMOVE_DUPLICATES _talvek_qt_modules)

  # Debian's runtime package of each Qt module, by Qt major version.
  set(_talvek_deb_Core_5 "libqt5core5a")
  set(_talvek_deb_Network_5 "libqt5network5")
  set(_talvek_deb_SerialPort_5 "libqt5serialport5")
  set(_talvek_deb_Core_6 "libqt6core6")
  set(_talvek_deb_Network_6 "libqt6network6")
  set(_talvek_deb_SerialPort_6 "libqt6serialport6")
  set(_talvek_depends "")
  foreach(_talvek_module IN LISTS _talvek_qt_modules)
    set(_talvek_pkg "${_talvek_deb_${_talvek_module}_${QT_VERSION_MAJOR}}")
    if(_talvek_module STREQUAL "Core")
      string(APPEND _talvek_pkg " (>= ${QT_VERSION_MAJOR}.${QT_VERSION_MINOR})")
    endif()
    list(APPEND _talvek_depends "${_talvek_pkg}")
  endforeach()
  if(TARGET talvek-gateway)
    list(APPEND _talvek_depends "libmosquitto1" "libmodbus5")
  endif()
  string(REPLACE ";" ", " CPACK_DEBIAN_PACKAGE_DEPENDS "${_talvek_depends}")
endif()
# Hosts build against the installed header, which includes Qt Core's headers.
if(QT_VERSION_MAJOR EQUAL 5)
  set(CPACK_DEBIAN_PACKAGE_SUGGESTS "qtbase5-dev")
else()
  set(CPACK_DEBIAN_PACKAGE_SUGGESTS "qt6-base-dev")
endif()

# ---- Source archive ----
set(CPACK_SOURCE_GENERATOR "TGZ")
set(CPACK_SOURCE_IGNORE_FILES "/\\\\.git/" "/\\\\.git$" "/build[^/]*/" "/out/")

include(CPack)
