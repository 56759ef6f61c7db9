#!/usr/bin/env bash
# Debian package test: builds talvek-cpu_<version>_<arch>.deb with CPack, checks its control
# data and contents, and, when run as root, installs it, runs the tools and a small host from the
# installed paths, and removes the package again.
#
#   bash tests/install/deb.sh [extra cmake arguments, e.g. -DTALVEK_QT_MAJOR=6]
#
# TALVEK_DEB_KEEP=1 keeps the work directory (and the .deb in it); TALVEK_JOBS sets the number
# of build jobs (at most 8).
set -euo pipefail

root=$(cd "$(dirname "${BASH_SOURCE[0]}")/../.." && pwd)
jobs=${TALVEK_JOBS:-$(nproc 2>/dev/null || echo 2)}
[ "$jobs" -gt 8 ] && jobs=8
work=$(mktemp -d -t talvek-deb.XXXXXX)
installed_here=0
sim_pid=
cleanup() {
    if [ -n "$sim_pid" ]; then kill "$sim_pid" 2>/dev/null || true; fi
    if [ "$installed_here" = 1 ]; then
        echo "== removing the package"
        dpkg --purge talvek-cpu >/dev/null || echo "dpkg --purge talvek-cpu failed"
    fi
    if [ "${TALVEK_DEB_KEEP:-0}" = 1 ]; then
        echo "work directory kept: $work"
    else
        rm -rf "$work"
    fi
}
trap cleanup EXIT

source "$root/tests/install/checks.sh"

for tool in cmake cpack dpkg-deb; do
    command -v "$tool" >/dev/null || { echo "$tool not found"; exit 1; }
done

echo "== build the package"
cmake -S "$root" -B "$work/build" -DCMAKE_BUILD_TYPE=Release -DCMAKE_INSTALL_PREFIX=/usr \
    -DTALVEK_BUILD_TESTS=OFF "$@" >"$work/configure.log" || { cat "$work/configure.log"; exit 1; }
cmake --build "$work/build" -j"$jobs" >"$work/build.log" 2>&1 || { tail -50 "$work/build.log"; exit 1; }
(cd "$work/build" && cpack -G DEB >"$work/cpack.log" 2>&1) || { cat "$work/cpack.log"; exit 1; }
deb=$(find "$work/build" -maxdepth 1 -name 'talvek-cpu_*.deb' | head -1)
[ -n "$deb" ] || { echo "no package built"; cat "$work/cpack.log"; exit 1; }
echo "package: $(basename "$deb")"

version=$(sed -n 's/^#define TALVEK_VERSION_STRING "\(.*\)"$/\1/p' "$work/build/generated/talvek_version.h")
qt_major=$(sed -n 's/^#define TALVEK_QT_VERSION_MAJOR \([0-9]*\)$/\1/p' "$work/build/generated/talvek_version.h")
multiarch=$(dpkg-architecture -qDEB_HOST_MULTIARCH 2>/dev/null || gcc -print-multiarch)
libdir=/usr/lib/$multiarch
case "$qt_major" in
5) qt_core_pkg=libqt5core5a ;;
6) qt_core_pkg=libqt6core6 ;;
*) echo "unknown Qt major version '$qt_major'"; exit 1 ;;
esac

echo "== control data and contents"
expect "package name talvek-cpu" test "$(dpkg-deb -f "$deb" Package)" = talvek-cpu
expect "package version $version" test "$(dpkg-deb -f "$deb" Version)" = "$version"
expect "depends on $qt_core_pkg" bash -c "dpkg-deb -f '$deb' Depends | grep -q '$qt_core_pkg'"
dpkg-deb -c "$deb" | awk '{print $6}' | sed 's|^\./|/|' >"$work/contents"
for f in "$libdir/libTalvek_CPU.so.$version" "$libdir/libTalvek_CPU.so.1" "$libdir/libTalvek_CPU.so" \
    /usr/include/talvek_cpu.h /usr/include/talvek_cpu_codes.h "$libdir/cmake/TalvekCPU/TalvekCPUConfig.cmake" \
    "$libdir/pkgconfig/talvek-cpu.pc"; do
    expect "ships $f" grep -qx -- "$f" "$work/contents"
done
for tool in talvek-sim talvek-host; do
    if [ -f "$root/${tool#talvek-}/CMakeLists.txt" ]; then
        expect "ships /usr/bin/$tool" grep -qx "/usr/bin/$tool" "$work/contents"
        expect "ships the man page $tool(1)" grep -qx "/usr/share/man/man1/$tool.1.gz" "$work/contents"
        expect "ships the bash completion of $tool" \
            grep -qx "/usr/share/bash-completion/completions/$tool" "$work/contents"
    fi
done
# The gateway is built where libmosquitto and libmodbus are installed.
if grep -qx /usr/bin/talvek-gateway "$work/contents"; then
    expect "ships the man page talvek-gateway(1)" grep -qx /usr/share/man/man1/talvek-gateway.1.gz "$work/contents"
    expect "ships the bash completion of talvek-gateway" \
        grep -qx /usr/share/bash-completion/completions/talvek-gateway "$work/contents"
fi
gateway=0
if [ -f "$root/gateway/CMakeLists.txt" ] && pkg-config --exists libmosquitto libmodbus 2>/dev/null; then
    gateway=1
    for f in /usr/bin/talvek-gateway /usr/lib/systemd/system/talvek-gateway.service \
        /usr/share/talvek-cpu/examples/gateway.conf /usr/share/doc/talvek-cpu/docs/gateway.md \
        /usr/share/doc/talvek-cpu/docs/web.md; do
        expect "ships $f" grep -qx -- "$f" "$work/contents"
    done
    expect "depends on libmosquitto1" bash -c "dpkg-deb -f '$deb' Depends | grep -q libmosquitto1"
fi
for doc in README.md docs/integration.md docs/host-tool.md docs/simulator.md docs/capture.md; do
    expect "ships $doc in /usr/share/doc/talvek-cpu" \
        grep -qx "/usr/share/doc/talvek-cpu/$doc" "$work/contents"
done
mkdir -p "$work/unpacked"
dpkg-deb -x "$deb" "$work/unpacked"
expect "every relative link of the packed guides leads to a packed file" \
    bash "$root/tests/install/check_doc_links.sh" "$work/unpacked/usr/share/doc/talvek-cpu"
# The man pages as packed read as man pages.
for page in "$work"/unpacked/usr/share/man/man1/*.1.gz; do
    [ -f "$page" ] || continue
    command -v groff >/dev/null && expect "$(basename "$page") formats" bash -c "gzip -dc '$page' | groff -man -ww -z -T utf8 2>&1 | { ! grep -q .; }"
done
expect "installs below /usr only" bash -c "! grep -v -e '^/usr/' -e '^/$' '$work/contents'"

if [ "$(id -u)" != 0 ]; then
    echo "not root: installing the package skipped"
    echo "deb test: $passed passed, $failed failed"
    [ "$failed" -eq 0 ]
    exit
fi
if dpkg-query -W -f='${Status}' talvek-cpu 2>/dev/null | grep -q 'ok installed'; then
    echo "talvek-cpu is installed on this machine already: installing the package skipped"
    echo "deb test: $passed passed, $failed failed"
    [ "$failed" -eq 0 ]
    exit
fi

echo "== install the package"
installed_here=1
if ! apt-get install -y --no-install-recommends "$deb" >"$work/apt.log" 2>&1; then
    # Without package lists apt may refuse; the dependencies may still all be there.
    dpkg -i "$deb" >"$work/apt.log" 2>&1 || { cat "$work/apt.log"; exit 1; }
fi
expect "dpkg lists talvek-cpu $version" \
    bash -c "dpkg-query -W -f='\${Version}' talvek-cpu | grep -qx '$version'"
expect "the dynamic linker finds libTalvek_CPU.so.1" \
    bash -c "ldconfig -p | grep -q 'libTalvek_CPU.so.1 '"

cd "$work"
if [ -x /usr/bin/talvek-sim ]; then
    expect "talvek-sim --version shows $version" bash -c "/usr/bin/talvek-sim --version | grep -q -F '$version'"
fi
if [ -x /usr/bin/talvek-host ]; then
    expect "talvek-host --version shows $version" bash -c "/usr/bin/talvek-host --version | grep -q -F '$version'"
    tags=$(find /usr/share/talvek-cpu/examples -name '*.csv' 2>/dev/null | sort | head -1)
    if [ -n "$tags" ]; then
        # The tool's built-in simulator answers; the driver comes from the installed library.
        if timeout 60 /usr/bin/talvek-host read --tags "$tags" >"$work/read.log" 2>&1; then
            pass "talvek-host read --tags $tags"
        else
            cat "$work/read.log"
            fail "talvek-host read --tags $tags"
        fi
        # Both installed tools over loopback TCP.
        if [ -x /usr/bin/talvek-sim ]; then
            /usr/bin/talvek-sim --tcp 127.0.0.1:0 >"$work/sim.log" 2>&1 &
            sim_pid=$!
            endpoint=
            for _ in $(seq 300); do # up to 30 s on a loaded machine
                endpoint=$(sed -n 's/.*listening on \([^ ]*:[0-9]*\).*/\1/p' "$work/sim.log" | head -1)
                [ -n "$endpoint" ] && break
                sleep 0.1
            done
            if [ -n "$endpoint" ] &&
                timeout 60 /usr/bin/talvek-host read --tags "$tags" --tcp "$endpoint" >"$work/tcp.log" 2>&1; then
                pass "talvek-host read over TCP from talvek-sim ($endpoint)"
            else
                cat "$work/sim.log" "$work/tcp.log" 2>/dev/null
                fail "talvek-host read over TCP from talvek-sim"
            fi
            kill "$sim_pid" 2>/dev/null || true
            wait "$sim_pid" 2>/dev/null || true
            sim_pid=
        fi
    fi
fi

if [ "$gateway" = 1 ] && [ -x /usr/bin/talvek-gateway ]; then
    expect "talvek-gateway --version shows $version" \
        bash -c "/usr/bin/talvek-gateway --version | grep -q -F '$version'"
    # The example configuration checks out and the installed driver loads, once for its link.
    expect "talvek-gateway --check of the installed example" \
        /usr/bin/talvek-gateway --config /usr/share/talvek-cpu/examples/gateway.conf --check
fi

echo "== a host built against the installed package"
if cmake -S "$root/tests/install/host" -B "$work/host" >"$work/host.log" 2>&1 &&
    cmake --build "$work/host" -j"$jobs" >>"$work/host.log" 2>&1; then
    pass "find_package(TalvekCPU) host built against /usr"
    expect "host runs one polling cycle through $libdir" "$work/host/install_host" "$libdir"
else
    tail -40 "$work/host.log"
    fail "find_package(TalvekCPU) host built against /usr"
fi
if command -v pkg-config >/dev/null; then
    # shellcheck disable=SC2046
    if c++ -std=c++17 -o "$work/pc_host" "$root/tests/install/host/main.cpp" \
        $(pkg-config --cflags --libs talvek-cpu) -ldl >"$work/pc.log" 2>&1; then
        pass "pkg-config host built against /usr"
        expect "pkg-config host runs one polling cycle" "$work/pc_host" "$libdir"
    else
        cat "$work/pc.log"
        fail "pkg-config host built against /usr"
    fi
fi

echo "deb test: $passed passed, $failed failed"
[ "$failed" -eq 0 ]
