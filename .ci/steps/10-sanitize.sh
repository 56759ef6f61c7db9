#!/usr/bin/env bash
# The whole test suite under AddressSanitizer and UndefinedBehaviorSanitizer (gcc, Qt 5).
set -euo pipefail
source scripts/ci-lib.sh
export ASAN_OPTIONS=detect_leaks=1:abort_on_error=1
export UBSAN_OPTIONS=print_stacktrace=1:halt_on_error=1
configure_and_test asan-ubsan -DTALVEK_SANITIZE=ON -DCMAKE_BUILD_TYPE=Debug
