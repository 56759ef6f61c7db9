# 32-bit Windows build with MinGW-w64 on Debian (POSIX threads variant):
#   apt-get install g++-mingw-w64-i686-posix gcc-mingw-w64-i686-posix
#   cmake -DCMAKE_TOOLCHAIN_FILE=cmake/toolchain-mingw32.cmake -DCMAKE_PREFIX_PATH=<Qt for MinGW>
#         -DTALVEK_GTEST_FROM_SOURCE=ON ...
# scripts/build-windows.sh cross-builds that Qt and drives the whole build. With Wine installed
# the test programs run under it (cmake/TalvekWine.cmake).
set(CMAKE_SYSTEM_NAME Windows)
set(CMAKE_SYSTEM_PROCESSOR x86)
set(TALVEK_MINGW_TRIPLET i686-w64-mingw32)

# The -posix compilers: std::thread and std::mutex need the winpthreads thread model.
set(CMAKE_C_COMPILER ${TALVEK_MINGW_TRIPLET}-gcc-posix)
set(CMAKE_CXX_COMPILER ${TALVEK_MINGW_TRIPLET}-g++-posix)
set(CMAKE_RC_COMPILER ${TALVEK_MINGW_TRIPLET}-windres)

# Headers, libraries and packages for the target only: the MinGW sysroot and the Qt prefix,
# never the build machine's own /usr. Programs (moc from the Qt prefix, the compilers) run here.
set(CMAKE_FIND_ROOT_PATH /usr/${TALVEK_MINGW_TRIPLET} ${CMAKE_PREFIX_PATH})
set(CMAKE_FIND_ROOT_PATH_MODE_PROGRAM NEVER)
set(CMAKE_FIND_ROOT_PATH_MODE_LIBRARY ONLY)
set(CMAKE_FIND_ROOT_PATH_MODE_INCLUDE ONLY)
set(CMAKE_FIND_ROOT_PATH_MODE_PACKAGE ONLY)
