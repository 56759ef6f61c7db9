# 32-bit x86 Linux build on a 64-bit Debian host with multiarch:
#   dpkg --add-architecture i386
#   apt-get install g++-multilib qtbase5-dev:i386 (and the other :i386 -dev packages needed)
# Use: cmake -DCMAKE_TOOLCHAIN_FILE=cmake/toolchain-i386.cmake -DTALVEK_GTEST_FROM_SOURCE=ON ...
# The compilers are the host's, run with -m32. Qt's code generators (moc, rcc, uic) are the
# host's amd64 binaries, which the i386 Qt package configuration already refers to. The
# binaries built run natively on the 64-bit host, so tests run as usual.
set(CMAKE_SYSTEM_NAME Linux)
set(CMAKE_SYSTEM_PROCESSOR i686)

set(CMAKE_C_COMPILER gcc)
set(CMAKE_CXX_COMPILER g++)
set(CMAKE_C_FLAGS_INIT -m32)
set(CMAKE_CXX_FLAGS_INIT -m32)
set(CMAKE_EXE_LINKER_FLAGS_INIT -m32)
set(CMAKE_SHARED_LINKER_FLAGS_INIT -m32)
set(CMAKE_MODULE_LINKER_FLAGS_INIT -m32)

# Libraries and package configurations come from the i386 multiarch directories
# (/usr/lib/i386-linux-gnu, its cmake/ and pkgconfig/), never from the amd64 ones.
set(CMAKE_LIBRARY_ARCHITECTURE i386-linux-gnu)
set(CMAKE_IGNORE_PATH /usr/lib/x86_64-linux-gnu /usr/lib/x86_64-linux-gnu/cmake)
set(ENV{PKG_CONFIG_LIBDIR} /usr/lib/i386-linux-gnu/pkgconfig:/usr/share/pkgconfig)
