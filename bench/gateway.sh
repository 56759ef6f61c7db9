#!/usr/bin/env bash
# The gateway's figures on loopback: builds with optimisation, then runs talvek-gateway against
# talvek-sim processes and a mosquitto broker and prints one table.
#   bash bench/gateway.sh [--quick] [--link 'KEY = VALUE']... [--only latency|bridge|throughput|links|overload|metrics|sparkplug|sparkplug-store|store|dead-station]
#                         [--store-seconds N]
# The dead-station figure (bench/dead_station.py --gateway) follows the table, unless --only
# names another part; --only dead-station gives it alone.
# TALVEK_BENCH_BUILD names the build directory (build-bench); one that exists keeps its tests.
set -euo pipefail
cd "$(dirname "${BASH_SOURCE[0]}")/.."
build=${TALVEK_BENCH_BUILD:-build-bench}
broker=$(command -v mosquitto || echo /usr/sbin/mosquitto)
[ -x "$broker" ] || { echo "mosquitto not found (apt-get install mosquitto)"; exit 1; }
fresh=()
[ -f "$build/CMakeCache.txt" ] || fresh=(-DTALVEK_BUILD_TESTS=OFF)
cmake -S . -B "$build" -G Ninja -DCMAKE_BUILD_TYPE=Release -DTALVEK_BUILD_BENCH=ON "${fresh[@]}" >/dev/null
cmake --build "$build" -j"${TALVEK_JOBS:-$(nproc)}" --target talvek-gateway talvek-sim Talvek_CPU \
  talvek-gateway-bench >/dev/null
echo "$(nproc) CPUs, load average $(cut -d' ' -f1-3 /proc/loadavg)"
only=""
prev=""
for a in "$@"; do [ "$prev" = "--only" ] && only=$a; prev=$a; done
if [ "$only" != "dead-station" ]; then
  "$build/bench/talvek-gateway-bench" --gateway "$build/gateway/talvek-gateway" \
    --sim "$build/sim/talvek-sim" --broker "$broker" "$@"
fi
if [ -z "$only" ] || [ "$only" = "dead-station" ]; then
  seconds=20
  for a in "$@"; do [ "$a" = "--quick" ] && seconds=5; done
  python3 bench/dead_station.py --gateway --build "$build" --seconds "$seconds"
fi
