#!/usr/bin/env bash
# Fault soak: the host tool's polling loop drives the driver against the simulator with dropped,
# corrupted, cut, padded, replaced and delayed answers and stations offline for a while, in
# both framings and in station mode, in process and over loopback TCP, while it writes. Uses
# the qt5 build that scripts/setup-and-test.sh made and prints the figures of every
# configuration. TALVEK_SOAK_SECONDS: seconds of faults per configuration (default 12: five
# configurations, about a minute).
set -euo pipefail
source scripts/ci-lib.sh

tests="$TALVEK_BUILD_ROOT/qt5/runtime/tests/talvek_runtime_tests"
if [ ! -x "$tests" ]; then
  echo "no $tests: the qt5 configuration must be built first" >&2
  exit 1
fi
export TALVEK_SOAK_SECONDS="${TALVEK_SOAK_SECONDS:-12}"

soak() {
  local log="$TALVEK_BUILD_ROOT/soak.log" rc=0
  "$tests" --gtest_filter='Configurations/Soak.*:SoakLateAnswers.*' >"$log" 2>&1 || rc=$?
  # The figures, one line each per configuration; the whole output when something failed.
  if [ "$rc" -eq 0 ]; then
    grep -E '^\[soak |^\[  (PASSED|FAILED) ' "$log"
  else
    cat "$log"
  fi
  return "$rc"
}

run_step "soak (${TALVEK_SOAK_SECONDS} s per configuration)" soak
