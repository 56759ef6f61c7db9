#!/usr/bin/env bash
# Packaging check: the installed tree with its CMake and pkg-config packages, built against
# Qt 5 and Qt 6, each used by an out-of-tree host; then the Debian package, which is installed,
# used from the installed paths and removed again (the install part only as root).
set -uo pipefail
# shellcheck source=scripts/ci-lib.sh
source scripts/ci-lib.sh
rc=0
run_step "package: install test, Qt 5" bash tests/install/run.sh -DTALVEK_QT_MAJOR=5 || rc=1
run_step "package: install test, Qt 6" bash tests/install/run.sh -DTALVEK_QT_MAJOR=6 || rc=1
run_step "package: Debian package" bash tests/install/deb.sh || rc=1
exit $rc
