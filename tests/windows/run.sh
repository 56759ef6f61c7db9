#!/usr/bin/env bash
# Windows package test under Wine: unpacks the zip as an integrator does, builds a small Windows
# host against its header and puts it beside the DLLs, then runs, with nothing on WINEPATH:
#   - the host against the simulator core in process, and over TCP against talvek-sim on Linux;
#   - README-Windows.txt's commands as a user types them in the unpacked folder: the built-in
#     simulator, TCP to talvek-sim over 127.0.0.1, and a COM port (Wine's COM3 mapped to
#     talvek-sim's pseudo-terminal), where read must print the built-in simulator's table;
#   - --help's serial options, and the message of a COM port that does not exist.
# tests/windows/com_port.sh tests the COM port further.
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
trap end_wine_test EXIT
source "$root/tests/install/checks.sh"
source "$root/tests/windows/wine.sh"

echo "== unpack $(basename "$zip")"
(cd "$work" && unzip -q "$zip")
pkg=$(find "$work" -mindepth 1 -maxdepth 1 -type d -name 'Talvek_CPU-*' | head -1)
for f in Talvek_CPU.dll Talvek_CPU.dll.a talvek_cpu.h talvek_cpu_codes.h Qt5Core.dll talvek-host.exe \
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
# The memory of the host's session (h:100..101).
{ echo "h:100 = 0x1234 0x5678"; } >"$work/host-memory.txt"

if [ -f "$pkg/windows_host.exe" ]; then
    expect "windows_host.exe sim: polling cycles against the simulator core in process" \
        win windows_host.exe sim
    if start_sim --tcp 0 --memory "$work/host-memory.txt"; then
        expect "windows_host.exe tcp: polling cycles against talvek-sim at 127.0.0.1:$port" \
            win windows_host.exe tcp "$port"
    else
        fail "talvek-sim starts"
    fi
fi

echo "== README-Windows.txt's commands, from the unpacked folder"
for f in plant.csv plant-memory.txt; do expect "package holds $f" test -f "$pkg/$f"; done
command=()
# readme_command PATTERN: the words of README-Windows.txt's first command line matching PATTERN.
readme_command() {
    local line
    line=$(tr -d '\r' <"$pkg/README-Windows.txt" | grep -E '^ +talvek-host\.exe ' | sed 's/^ *//' |
        grep -E -m1 -e "$1")
    [ -n "$line" ] || { echo "README-Windows.txt has no command matching $1" >&2; return 1; }
    read -ra command <<<"$line"
}
readme_command '--sim-memory' && win "${command[@]}" >"$work/read-sim.txt" || true
expect "${command[*]}" test -s "$work/read-sim.txt"
cat "$work/read-sim.txt"
rows=$(grep -vc '^NAME ' "$work/read-sim.txt" || true)
expect "every tag of plant.csv is read good" \
    test "$rows" -gt 0 -a "$(grep -c ' good ' "$work/read-sim.txt")" = "$rows"
expect "the values are plant-memory.txt's (line_speed 1500 0, totals 0x1234 0x5678)" \
    bash -c "grep -Eq '^line_speed .* good +1500 0 ' '$work/read-sim.txt' &&
             grep -Eq '^totals .* 0x1234 0x5678\$' '$work/read-sim.txt'"

# One talvek-sim, paced as a 9600 baud 8E1 line, on TCP and on a pseudo-terminal that Wine's
# COM3 is: the README's TCP command goes to 127.0.0.1 and its port, the COM ones run as written.
if start_sim --tcp 0 --pty --baud 9600 --parity even --memory "$root/examples/plant-memory.txt"; then
    map_com 3 "$pty"
    # Wine's settings for 8E1 leave the pseudo-terminal (which has no parity of its own) in a
    # state its next tcsetattr refuses: each COM command starts on a line as fresh as a real
    # port is, which takes the settings every time.
    on_com3() { # on_com3 PATTERN OUTPUT: runs the README's COM3 command matching PATTERN
        readme_command "^talvek-host\.exe $1 .*--serial COM3" && stty -F "$pty" sane raw -echo &&
            win "${command[@]}" >"$2" || true
    }
    readme_command '--tcp ' && command=("${command[@]/#*:5020/127.0.0.1:$port}") &&
        win "${command[@]}" >"$work/read-tcp.txt" || true
    expect "${command[*]}: the built-in simulator's table" diff "$work/read-sim.txt" "$work/read-tcp.txt"
    on_com3 read "$work/read-com.txt"
    expect "${command[*]}: the built-in simulator's table" diff "$work/read-sim.txt" "$work/read-com.txt"
    on_com3 poll "$work/poll-com.txt"
    polled=$(awk '$3 == "good" { print $2 }' "$work/poll-com.txt" | sort -u | wc -l)
    expect "${command[*]}: a good line for every tag" test "$polled" = "$rows"
    on_com3 write "$work/write-com.txt"
    expect "${command[*]}: acknowledged and read back" grep -q '^setpoints = .*: ok' "$work/write-com.txt"
else
    fail "talvek-sim starts on TCP and a pseudo-terminal"
fi
help_lists_serial() {
    win talvek-host.exe --help >"$work/help.txt" &&
        grep -q -- '--serial DEVICE' "$work/help.txt" && grep -q -- '--parity PARITY' "$work/help.txt" && grep -q 'none, even or odd' "$work/help.txt" &&
        grep -q 'DEVICE is a COM port' "$work/help.txt"
}
expect "talvek-host.exe --help lists the serial options and COM ports" help_lists_serial
serial_fails() {
    local rc=0
    win talvek-host.exe read --tags plant.csv --serial COM99 >/dev/null 2>"$work/serial.err" || rc=$?
    [ "$rc" = 4 ] && grep -q '^talvek-host: cannot open serial port COM99: ' "$work/serial.err"
}
expect "talvek-host.exe --serial COM99 (no such port) fails with exit code 4 and says why" serial_fails

echo "$passed passed, $failed failed"
[ "$failed" -eq 0 ]
