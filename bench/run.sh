#!/usr/bin/env bash
# Builds with optimisation and runs every benchmark: one table of the library's own figures,
# then the side-by-side comparison with libmodbus on loopback TCP and the serial arithmetic.
#   bash bench/run.sh [--quick]
set -euo pipefail
cd "$(dirname "${BASH_SOURCE[0]}")/.."
build=${TALVEK_BENCH_BUILD:-build-bench}
reps=5 runs=5 seconds=2
if [ "${1:-}" = --quick ]; then reps=2 runs=3 seconds=1; fi
cmake -S . -B "$build" -G Ninja -DCMAKE_BUILD_TYPE=Release -DTALVEK_BUILD_BENCH=ON \
  -DTALVEK_BUILD_TESTS=OFF >/dev/null
cmake --build "$build" -j"$(nproc)" >/dev/null
python3 bench/report.py "$build" --repetitions "$reps" --cycle-out "$build/cycle-ns.txt"
echo
python3 bench/compare.py --build "$build" --runs "$runs" --seconds "$seconds" \
  --cycle-ns "$(cat "$build/cycle-ns.txt")"
python3 bench/serial_wire.py --build "$build" --seconds "$seconds"
