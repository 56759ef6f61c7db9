#!/usr/bin/env bash
# libFuzzer targets under ASan + UBSan, each for a bounded time, starting from the committed
# seed corpus. Any finding fails the step; its input is kept in $TALVEK_BUILD_ROOT/fuzz-findings/
# to be added to fuzz/regressions/<target>/.
#
# TALVEK_FUZZ_SECONDS is the time of each target. By default the targets share five minutes:
# 60 s each when they run in parallel; one after the other, the five minutes are divided among
# them (30 s each for the ten targets: the driver's, the simulator's framer and the gateway's
# Modbus server, tag writes, console write bodies and configuration files), so another target
# does not make the step longer.
set -euo pipefail
source scripts/ci-lib.sh
dir="$TALVEK_BUILD_ROOT/fuzz"
findings="$TALVEK_BUILD_ROOT/fuzz-findings"
rm -rf "$dir" "$findings"
mkdir -p "$findings"
run_step "fuzz: configure" env CC=clang CXX=clang++ cmake -S "$TALVEK_SRC" -B "$dir" -G Ninja \
  -DTALVEK_BUILD_FUZZ=ON -DTALVEK_SANITIZE=ON -DTALVEK_BUILD_TESTS=OFF -DTALVEK_BUILD_TOOLS=ON
run_step "fuzz: build" cmake --build "$dir" -j"$TALVEK_JOBS"

run_target() {
  local t=$1 work="$dir/corpus-$1"
  rm -rf "$work"
  mkdir -p "$work"
  cp "$TALVEK_SRC/fuzz/corpus/$t/"* "$work/"
  local dict=()
  [ -f "$TALVEK_SRC/fuzz/$t.dict" ] && dict=(-dict="$TALVEK_SRC/fuzz/$t.dict")
  "$dir/fuzz/fuzz_$t" -max_total_time="$seconds" -timeout=20 -rss_limit_mb=2048 \
    -print_final_stats=1 -artifact_prefix="$findings/$t-" "${dict[@]}" "$work" \
    >"$dir/fuzz-$t.log" 2>&1
}

# Targets in parallel where there are cores to spare, one after the other otherwise.
targets=()
for bin in "$dir"/fuzz/fuzz_*; do targets+=("$(basename "$bin" | sed 's/^fuzz_//')"); done
parallel=0
[ "$TALVEK_JOBS" -ge $(( ${#targets[@]} + 1 )) ] && parallel=1
if [ -n "${TALVEK_FUZZ_SECONDS:-}" ]; then
  seconds=$TALVEK_FUZZ_SECONDS
elif [ "$parallel" = 1 ]; then
  seconds=60
else
  seconds=$(( 300 / ${#targets[@]} ))
fi
fail=0
if [ "$parallel" = 1 ]; then
  pids=()
  for t in "${targets[@]}"; do run_target "$t" & pids+=($!); done
  for i in "${!targets[@]}"; do
    if wait "${pids[$i]}"; then echo "fuzz ${targets[$i]}: clean"; else echo "fuzz ${targets[$i]}: FINDING"; fail=1; fi
  done
else
  for t in "${targets[@]}"; do
    if run_step "fuzz: $t" run_target "$t"; then echo "fuzz $t: clean"; else echo "fuzz $t: FINDING"; fail=1; fi
  done
fi
for t in "${targets[@]}"; do
  grep -E '^(#[0-9]+\s+DONE|stat::number_of_executed_units|SUMMARY)' "$dir/fuzz-$t.log" | sed "s/^/  $t: /" || true
done
if [ "$fail" != 0 ]; then
  echo "fuzz findings kept in $findings:"; ls -l "$findings"
  for t in "${targets[@]}"; do tail -n 40 "$dir/fuzz-$t.log"; done
  exit 1
fi
