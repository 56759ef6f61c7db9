#!/usr/bin/env bash
# ThreadSanitizer: the concurrency tests (the polling-cycle stress against the simulator with
# four screen threads, and the image readers and writer) and the rest of the suite. Built with
# Qt 6, whose mutex is visible to ThreadSanitizer; Qt 5's contended QMutex is not, which would
# report every value it guards as a race.
set -euo pipefail
source scripts/ci-lib.sh
export TSAN_OPTIONS="halt_on_error=1:second_deadlock_stack=1:suppressions=$TALVEK_SRC/tests/tsan.supp"
configure_and_test tsan -DTALVEK_TSAN=ON -DTALVEK_QT_MAJOR=6 -DCMAKE_BUILD_TYPE=RelWithDebInfo
