# shellcheck shell=bash
# Shared helpers of the build-and-test scripts; sourced, not run.
#   source scripts/ci-lib.sh
#   run_step NAME COMMAND...              runs a command, prints its wall time
#   configure_and_test NAME CMAKE_ARGS... fresh build in $TALVEK_BUILD_ROOT/NAME, then ctest
# Extra steps in .ci/steps/*.sh source this file too and use the same functions.

: "${TALVEK_SRC:=$(cd "$(dirname "${BASH_SOURCE[0]}")/.." && pwd)}"
: "${TALVEK_BUILD_ROOT:=$TALVEK_SRC/build-ci}"
: "${TALVEK_JOBS:=$(nproc)}"
: "${TALVEK_TIMINGS:=$TALVEK_BUILD_ROOT/timings.txt}"
: "${TALVEK_TEST_COUNTS:=$TALVEK_BUILD_ROOT/test-counts.txt}"
: "${TALVEK_FAILURES:=$TALVEK_BUILD_ROOT/test-failures.txt}"
export TALVEK_SRC TALVEK_BUILD_ROOT TALVEK_JOBS TALVEK_TIMINGS TALVEK_TEST_COUNTS TALVEK_FAILURES

log() { printf '\n==> %s\n' "$*"; }

# run_step NAME COMMAND...: the step's wall time goes to the log and to $TALVEK_TIMINGS.
run_step() {
  local name=$1
  shift
  local start=$EPOCHREALTIME rc=0
  log "$name"
  "$@" || rc=$?
  local secs
  secs=$(awk -v a="$start" -v b="$EPOCHREALTIME" 'BEGIN { printf "%.1f", b - a }')
  mkdir -p "$(dirname "$TALVEK_TIMINGS")"
  printf '%-28s %8s s  %s\n' "$name" "$secs" "$([ "$rc" -eq 0 ] && echo ok || echo "FAILED ($rc)")" |
    tee -a "$TALVEK_TIMINGS"
  return "$rc"
}

# ctest_counted DIR: runs the tests of one build and adds "passed failed" to $TALVEK_TEST_COUNTS.
ctest_counted() {
  local dir=$1 out rc=0
  out="$dir/ctest.log"
  # PIPESTATUS: ctest's status, whether or not the caller set pipefail or errexit.
  {
    ctest --test-dir "$dir" --output-on-failure --timeout 900 -j"$TALVEK_JOBS" 2>&1 | tee "$out"
    rc=${PIPESTATUS[0]}
  } || true
  # "100% tests passed, 0 tests failed out of 39"
  local line failed total
  line=$(grep -E 'tests passed, [0-9]+ tests? failed out of [0-9]+' "$out" | tail -n1 || true)
  if [ -z "$line" ]; then
    echo "ctest in $dir reported no test result" >&2
    return 1
  fi
  failed=$(sed -E 's/.* ([0-9]+) tests? failed out of ([0-9]+).*/\1/' <<<"$line")
  total=$(sed -E 's/.* ([0-9]+) tests? failed out of ([0-9]+).*/\2/' <<<"$line")
  echo "$((total - failed)) $failed" >>"$TALVEK_TEST_COUNTS"
  [ "$failed" -eq 0 ] || _note_failures "$dir"
  if [ "$total" -eq 0 ]; then
    echo "ctest in $dir ran no test" >&2
    return 1
  fi
  return "$rc"
}

# _note_failures DIR: each failed test of a build, with the end of its output, goes to
# $TALVEK_FAILURES so that the summary (the end of the log) names it.
_note_failures() {
  local dir=$1 name
  local list="$dir/Testing/Temporary/LastTestsFailed.log" full="$dir/Testing/Temporary/LastTest.log"
  [ -f "$list" ] || return 0
  while IFS=: read -r _ name; do
    {
      echo "--- $(basename "$dir"): $name"
      # The test's output in ctest's full log runs from "Output:" to "<end of output>".
      awk -v t="$name" '
        $0 ~ "^[0-9]+/[0-9]+ Test: " && substr($0, index($0, ": ") + 2) == t { on = 1; next }
        on && /^<end of output>/ { exit }
        on { print }' "$full" 2>/dev/null | tail -n 25
    } >>"$TALVEK_FAILURES"
  done <"$list"
}

# configure_and_test NAME CMAKE_ARGS...: configures a clean build tree, builds everything and
# runs all its tests. Set TALVEK_WERROR=1 to turn compiler warnings into errors.
configure_and_test() {
  local name=$1
  shift
  local dir="$TALVEK_BUILD_ROOT/$name"
  local extra=()
  if [ "${TALVEK_WERROR:-0}" = 1 ]; then
    extra+=(-DCMAKE_COMPILE_WARNING_AS_ERROR=ON)
  fi
  rm -rf "$dir"
  # Each stage runs only if the one before passed (also when the caller tests our status, which
  # switches off set -e in here).
  run_step "$name: configure" cmake -S "$TALVEK_SRC" -B "$dir" -G Ninja "${extra[@]}" "$@" || return
  run_step "$name: build" _build_and_count_warnings "$dir" || return
  run_step "$name: test" ctest_counted "$dir"
}

_build_and_count_warnings() {
  local dir=$1 rc=0
  {
    cmake --build "$dir" -j"$TALVEK_JOBS" 2>&1 | tee "$dir/build.log"
    rc=${PIPESTATUS[0]}
  } || true
  local warnings
  warnings=$(grep -c 'warning:' "$dir/build.log" || true)
  if [ "$warnings" -gt 0 ]; then
    echo "*** $warnings compiler warning(s) in $dir (see build.log there)"
  fi
  return "$rc"
}

# print_summary: the wall time of every step, then the tests of all builds on one line.
print_summary() {
  log "Summary"
  [ -f "$TALVEK_TIMINGS" ] && cat "$TALVEK_TIMINGS"
  local passed=0 failed=0 p f
  if [ -f "$TALVEK_TEST_COUNTS" ]; then
    while read -r p f; do
      passed=$((passed + p))
      failed=$((failed + f))
    done <"$TALVEK_TEST_COUNTS"
  fi
  if [ -s "$TALVEK_FAILURES" ]; then
    echo "failed tests (the end of each one's output):"
    cat "$TALVEK_FAILURES"
  fi
  echo "tests: $passed passed, $failed failed"
}
