#!/usr/bin/env bash
# The demo: installs what the build needs (Debian packages, when run as root), builds the
# driver library, the simulator and talvek-host, and reads the example plant from the
# simulator built into talvek-host.
#
#   scripts/run-demo.sh            read every variable once and print the table
#   scripts/run-demo.sh --json     any further options go to talvek-host read
#
# TALVEK_BUILD_DIR picks the build directory (default: build-demo in the source tree).
set -euo pipefail

here="$(cd "$(dirname "${BASH_SOURCE[0]}")/.." && pwd)"
build="${TALVEK_BUILD_DIR:-$here/build-demo}"
packages=(build-essential cmake qtbase5-dev libqt5serialport5-dev)

if command -v dpkg-query >/dev/null 2>&1; then
    missing=()
    for p in "${packages[@]}"; do
        if ! dpkg-query -W -f='${Status}' "$p" 2>/dev/null | grep -q "install ok installed"; then
            missing+=("$p")
        fi
    done
    if ((${#missing[@]})); then
        if [[ $(id -u) -eq 0 ]]; then
            echo "run-demo: installing ${missing[*]}" >&2
            apt-get update -qq
            DEBIAN_FRONTEND=noninteractive apt-get install -y -qq --no-install-recommends \
                "${missing[@]}"
        else
            echo "run-demo: missing packages: ${missing[*]}" >&2
            echo "run-demo: run as root, or: sudo apt-get install ${missing[*]}" >&2
            exit 1
        fi
    fi
fi

jobs="$(nproc 2>/dev/null || echo 2)"
echo "run-demo: building in $build" >&2
cmake -S "$here" -B "$build" -DCMAKE_BUILD_TYPE=Release -DTALVEK_BUILD_TESTS=OFF >/dev/null
cmake --build "$build" --target talvek-host -j"$jobs" >/dev/null

echo "talvek-host read --tags examples/plant.csv (built-in simulator)" >&2
exec "$build/host/talvek-host" read --tags "$here/examples/plant.csv" \
    --sim-memory "$here/examples/plant-memory.txt" --sim-live counter:h:101 "$@"
