#!/usr/bin/env bash
# Install test: builds the project, installs it into a temporary prefix and builds a small host
# against the installed package, once through find_package(TalvekCPU) and once through
# pkg-config. Each host build runs one polling cycle through the installed library.
#
#   bash tests/install/run.sh [extra cmake arguments, e.g. -DTALVEK_QT_MAJOR=6]
#
# TALVEK_INSTALL_KEEP=1 keeps the work directory for a look afterwards; TALVEK_JOBS sets the
# number of build jobs (at most 8).
set -euo pipefail

root=$(cd "$(dirname "${BASH_SOURCE[0]}")/../.." && pwd)
jobs=${TALVEK_JOBS:-$(nproc 2>/dev/null || echo 2)}
[ "$jobs" -gt 8 ] && jobs=8
work=$(mktemp -d -t talvek-install.XXXXXX)
cleanup() {
    if [ "${TALVEK_INSTALL_KEEP:-0}" = 1 ]; then
        echo "work directory kept: $work"
    else
        rm -rf "$work"
    fi
}
trap cleanup EXIT

prefix="$work/prefix"
source "$root/tests/install/checks.sh"

echo "== configure, build and install into $prefix"
cmake -S "$root" -B "$work/build" -DCMAKE_BUILD_TYPE=RelWithDebInfo \
    -DCMAKE_INSTALL_PREFIX="$prefix" -DTALVEK_BUILD_TESTS=OFF "$@" >"$work/configure.log" ||
    { cat "$work/configure.log"; exit 1; }
cmake --build "$work/build" -j"$jobs" >"$work/build.log" 2>&1 || { tail -50 "$work/build.log"; exit 1; }
cmake --install "$work/build" >"$work/install.log"

qt_major=$(sed -n 's/^set(TalvekCPU_QT_VERSION_MAJOR \([0-9]*\))$/\1/p' \
    "$(find "$prefix" -name TalvekCPUConfig.cmake | head -1)")
version=$(sed -n 's/^#define TALVEK_VERSION_STRING "\(.*\)"$/\1/p' "$work/build/generated/talvek_version.h")
echo "version $version, Qt $qt_major"

echo "== installed layout"
lib=$(find "$prefix" -name 'libTalvek_CPU.so.*.*.*' | head -1)
libdir=$(dirname "${lib:-$prefix/lib/none}")
expect "versioned library installed" test -f "$lib"
expect "SONAME is libTalvek_CPU.so.1" \
    bash -c "readelf -d '$lib' | grep -q 'Library soname: \[libTalvek_CPU.so.1\]'"
expect "libTalvek_CPU.so.1 and libTalvek_CPU.so link to it" \
    test -L "$libdir/libTalvek_CPU.so.1" -a -L "$libdir/libTalvek_CPU.so"
expect "public header installed" test -f "$prefix/include/talvek_cpu.h"
expect "header of codes installed, compiles alone as C++17 without warnings" \
    c++ -std=c++17 -Wall -Wextra -Wpedantic -Werror -fsyntax-only -x c++ "$prefix/include/talvek_cpu_codes.h"
expect "CMake package files installed" test -f "$libdir/cmake/TalvekCPU/TalvekCPUConfig.cmake" \
    -a -f "$libdir/cmake/TalvekCPU/TalvekCPUConfigVersion.cmake" \
    -a -f "$libdir/cmake/TalvekCPU/TalvekCPUTargets.cmake"
expect "exported targets name only TalvekCPU::Talvek_CPU" \
    bash -c "! grep -h 'talvek_objects' '$libdir'/cmake/TalvekCPU/*.cmake &&
             grep -q 'add_library(TalvekCPU::Talvek_CPU SHARED IMPORTED)' '$libdir/cmake/TalvekCPU/TalvekCPUTargets.cmake'"
expect "pkg-config file names the prefix and Qt${qt_major}Core" \
    bash -c "grep -qx 'prefix=$prefix' '$libdir/pkgconfig/talvek-cpu.pc' &&
             grep -qx 'Requires: Qt${qt_major}Core' '$libdir/pkgconfig/talvek-cpu.pc'"
for tool in talvek-sim talvek-host; do
    dir=${tool#talvek-}
    if [ -f "$root/$dir/CMakeLists.txt" ]; then
        expect "$tool installed" test -x "$prefix/bin/$tool"
        expect "$tool --version shows $version" \
            bash -c "'$prefix/bin/$tool' --version | grep -q -F '$version'"
        expect "$tool(1) man page installed" test -f "$prefix/share/man/man1/$tool.1.gz" -o \
            -f "$prefix/share/man/man1/$tool.1"
        expect "$tool bash completion installed" \
            test -f "$prefix/share/bash-completion/completions/$tool"
    fi
done
# The gateway is built where libmosquitto and libmodbus are installed: where it is, its man page
# and completion come with it.
if [ -x "$prefix/bin/talvek-gateway" ]; then
    expect "talvek-gateway(1) man page installed" test -f "$prefix/share/man/man1/talvek-gateway.1.gz" -o \
        -f "$prefix/share/man/man1/talvek-gateway.1"
    expect "talvek-gateway bash completion installed" \
        test -f "$prefix/share/bash-completion/completions/talvek-gateway"
fi
if [ -d "$root/examples" ]; then
    tags=$(find "$prefix/share/talvek-cpu/examples" -name '*.csv' 2>/dev/null | sort | head -1)
    expect "example tag files installed" test -n "$tags"
    if [ -n "$tags" ] && [ -x "$prefix/bin/talvek-host" ]; then
        # The installed tool finds the installed driver beside it; its built-in simulator answers.
        expect "talvek-host read --tags $(basename "$tags") from the prefix" \
            bash -c "timeout 60 '$prefix/bin/talvek-host' read --tags '$tags' >'$work/read.log' 2>&1 ||
                     { cat '$work/read.log'; false; }"
    fi
fi

echo "== installed guides"
expect "every relative link of the installed guides leads to an installed file" \
    bash "$root/tests/install/check_doc_links.sh" "$prefix/share/doc/talvek-cpu"

echo "== out-of-tree host through find_package(TalvekCPU)"
if cmake -S "$root/tests/install/host" -B "$work/host" -DCMAKE_PREFIX_PATH="$prefix" \
    >"$work/host-configure.log" 2>&1 &&
    cmake --build "$work/host" -j"$jobs" >"$work/host-build.log" 2>&1; then
    pass "host configured and built against the installed package"
    expect "host runs one polling cycle through the installed library" \
        "$work/host/install_host" "$libdir"
else
    cat "$work/host-configure.log" "$work/host-build.log" 2>/dev/null | tail -40
    fail "host configured and built against the installed package"
fi

echo "== find_package refuses another major version"
mkdir -p "$work/wrong-version"
cat >"$work/wrong-version/CMakeLists.txt" <<'EOF'
cmake_minimum_required(VERSION 3.16)
project(WrongVersion LANGUAGES CXX)
find_package(TalvekCPU 2 QUIET)
if(TalvekCPU_FOUND)
  message(FATAL_ERROR "TalvekCPU 2 was found")
endif()
EOF
expect "find_package(TalvekCPU 2) is not satisfied by version $version" \
    bash -c "cmake -S '$work/wrong-version' -B '$work/wrong-version/build' -DCMAKE_PREFIX_PATH='$prefix' >/dev/null 2>&1"

echo "== out-of-tree host through pkg-config"
if command -v pkg-config >/dev/null; then
    export PKG_CONFIG_PATH="$libdir/pkgconfig${PKG_CONFIG_PATH:+:$PKG_CONFIG_PATH}"
    # shellcheck disable=SC2046
    if c++ -std=c++17 -o "$work/pc_host" "$root/tests/install/host/main.cpp" \
        $(pkg-config --cflags --libs talvek-cpu) -Wl,-rpath,"$libdir" -ldl >"$work/pc.log" 2>&1; then
        pass "host built with pkg-config --cflags --libs talvek-cpu"
        expect "pkg-config host runs one polling cycle" "$work/pc_host" "$libdir"
    else
        cat "$work/pc.log"
        fail "host built with pkg-config --cflags --libs talvek-cpu"
    fi
else
    echo "pkg-config not found: skipped"
fi

echo "install test: $passed passed, $failed failed"
[ "$failed" -eq 0 ]
