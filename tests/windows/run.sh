#!/usr/bin/env bash
# Windows package test under Wine: unpacks the zip as an integrator does, builds a small Windows
# host against its header and puts it beside the DLLs, then runs, with nothing on WINEPATH:
#   - the host against the simulator core in process, and over TCP against talvek-sim on Linux;
#   - talvek-host.exe read --tags examples/plant.csv with its built-in simulator and against
#     talvek-sim over 127.0.0.1, which must print the same table.
#
#   bash tests/windows/run.sh ZIP QT_PREFIX BUILD_TREE TALVEK_SIM
#
# QT_PREFIX is the Qt for MinGW the package was built with (headers for the host's build),
# BUILD_TREE the Windows build tree (its generated version header), TALVEK_SIM the Linux
# simulator program. WINEPREFIX (default: a fresh one under the work directory) is used as it is.
set -euo pipefail

root=$(cd "$(dirname "${BASH_SOURCE[0]}")/../.." && pwd)
zip=$(realpath "$1")
qt=$2
build=$(realpath "$3")
sim=$(realpath "$4")
jobs=${TALVEK_JOBS:-2}
work=$(mktemp -d -t talvek-windows.XXXXXX)
sim_pid=
cleanup() {
    [ -n "$sim_pid" ] && kill "$sim_pid" 2>/dev/null && wait "$sim_pid" 2>/dev/null
    if [ "${TALVEK_WINDOWS_KEEP:-0}" = 1 ]; then echo "work directory kept: $work"; else rm -rf "$work"; fi
}
trap cleanup EXIT
source "$root/tests/install/checks.sh"

export WINEPREFIX=${WINEPREFIX:-$work/wineprefix}
export WINEARCH=win32 WINEDEBUG=-all WINEDLLOVERRIDES="mscoree,mshtml=;winemenubuilder.exe=d"
unset DISPLAY WAYLAND_DISPLAY WINEPATH
[ -f "$WINEPREFIX/system.reg" ] || wineboot --init >/dev/null 2>&1

# win PROGRAM ARGS...: runs a program of the unpacked package from its folder; CRs stripped.
win() {
    local rc=0
    # A server that outlives its clients by 30 s (see cmake/wine-run.sh.in).
    wineserver -p30 >/dev/null 2>&1 || true
    (cd "$pkg" && timeout 120 wine "$@" 2>"$work/stderr" | tr -d '\r') || rc=$?
    tr -d '\r' <"$work/stderr" >&2
    return "$rc"
}

echo "== unpack $(basename "$zip")"
(cd "$work" && unzip -q "$zip")
pkg=$(find "$work" -mindepth 1 -maxdepth 1 -type d -name 'Talvek_CPU-*' | head -1)
for f in Talvek_CPU.dll Talvek_CPU.dll.a talvek_cpu.h Qt5Core.dll talvek-host.exe \
    libstdc++-6.dll libgcc_s_dw2-1.dll libwinpthread-1.dll README-Windows.txt; do
    expect "package holds $f" test -f "$pkg/$f"
done

echo "== the Windows host, built against the package's header"
if cmake -S "$root/tests/windows/host" -B "$work/host" -G Ninja \
    -DCMAKE_TOOLCHAIN_FILE="$root/cmake/toolchain-mingw32.cmake" -DCMAKE_PREFIX_PATH="$qt" \
    -DCMAKE_BUILD_TYPE=Release -DCMAKE_COMPILE_WARNING_AS_ERROR=ON -DTALVEK_PACKAGE_DIR="$pkg" \
    -DTALVEK_SOURCE_DIR="$root" -DTALVEK_GENERATED_DIR="$build/generated" >"$work/host.log" 2>&1 &&
    cmake --build "$work/host" -j"$jobs" >>"$work/host.log" 2>&1; then
    pass "windows_host.exe builds"
    cp "$work/host/windows_host.exe" "$pkg/"
else
    cat "$work/host.log"
    fail "windows_host.exe builds"
fi

echo "== talvek-sim on Linux, 127.0.0.1"
# The memory of the host's session (h:100..101) and of the example tags.
{ echo "h:100 = 0x1234 0x5678"; } >"$work/host-memory.txt"
start_sim() { # start_sim MEMORY_FILE: starts talvek-sim on a free port, sets sim_pid and port
    [ -n "$sim_pid" ] && kill "$sim_pid" 2>/dev/null && wait "$sim_pid" 2>/dev/null
    rm -f "$work/sim.out"
    "$sim" --tcp 0 --memory "$1" >"$work/sim.out" 2>"$work/sim.err" &
    sim_pid=$!
    port=
    for _ in $(seq 1 200); do
        port=$(sed -n 's/^listening on 127\.0\.0\.1:\([0-9]*\)$/\1/p' "$work/sim.out")
        [ -n "$port" ] && return 0
        sleep 0.05
    done
    cat "$work/sim.err" >&2
    return 1
}

if [ -f "$pkg/windows_host.exe" ]; then
    expect "windows_host.exe sim: polling cycles against the simulator core in process" \
        win windows_host.exe sim
    if start_sim "$work/host-memory.txt"; then
        expect "windows_host.exe tcp: polling cycles against talvek-sim at 127.0.0.1:$port" \
            win windows_host.exe tcp "$port"
    else
        fail "talvek-sim starts"
    fi
fi

echo "== talvek-host.exe read --tags examples/plant.csv"
cp "$root/examples/plant.csv" "$root/examples/plant-memory.txt" "$pkg/"
if win talvek-host.exe read --tags plant.csv --sim-memory plant-memory.txt >"$work/read-sim.txt"; then
    pass "talvek-host.exe read with the built-in simulator"
else
    fail "talvek-host.exe read with the built-in simulator"
fi
cat "$work/read-sim.txt"
rows=$(grep -vc '^NAME ' "$work/read-sim.txt" || true)
expect "every tag of plant.csv is read good" \
    test "$rows" -gt 0 -a "$(grep -c ' good ' "$work/read-sim.txt")" = "$rows"
expect "the values are plant-memory.txt's (line_speed 1500 0, totals 0x1234 0x5678)" \
    bash -c "grep -Eq '^line_speed .* good +1500 0 ' '$work/read-sim.txt' &&
             grep -Eq '^totals .* 0x1234 0x5678\$' '$work/read-sim.txt'"
if start_sim "$root/examples/plant-memory.txt" &&
    win talvek-host.exe read --tags plant.csv --tcp "127.0.0.1:$port" >"$work/read-tcp.txt"; then
    pass "talvek-host.exe read --tcp 127.0.0.1:$port against talvek-sim"
else
    fail "talvek-host.exe read --tcp against talvek-sim"
fi
expect "over TCP the table is the built-in simulator's" diff "$work/read-sim.txt" "$work/read-tcp.txt"
no_serial_in_help() { win talvek-host.exe --help | grep -q 'no serial link'; }
expect "talvek-host.exe --help says the build has no serial link" no_serial_in_help
serial_fails() {
    local rc=0
    win talvek-host.exe read --tags plant.csv --serial COM1 >/dev/null 2>"$work/serial.err" || rc=$?
    [ "$rc" = 4 ] && grep -q 'built without Qt Serial Port' "$work/serial.err"
}
expect "talvek-host.exe --serial COM1 fails with exit code 4 and says why" serial_fails

echo "$passed passed, $failed failed"
[ "$failed" -eq 0 ]
