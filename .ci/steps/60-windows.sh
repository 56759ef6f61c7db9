#!/usr/bin/env bash
# The 32-bit Windows build: Talvek_CPU.dll, its tests and the tools cross-built with MinGW-w64
# and run under Wine, then the Windows package and its host test (scripts/build-windows.sh).
# Qt for Windows is cross-built once into a cache outside the clone (TALVEK_WIN_CACHE, default
# ~/.cache/talvek-win): with the cache warm the Qt part is skipped.
set -euo pipefail
source scripts/ci-lib.sh
args=()
[ "${TALVEK_INSTALL:-1}" = 1 ] || args+=(--no-install)
export TALVEK_WIN_BUILD=$TALVEK_BUILD_ROOT/win32
rm -rf "$TALVEK_WIN_BUILD"
# The Linux talvek-sim for the TCP tests: the qt5 configuration's, when there is one.
[ -x "$TALVEK_BUILD_ROOT/qt5/sim/talvek-sim" ] && export TALVEK_NATIVE_BUILD=$TALVEK_BUILD_ROOT/qt5
run_step "windows: Qt for MinGW" bash scripts/build-windows.sh "${args[@]}" --qt-only
run_step "windows: build, Wine tests, zip" bash scripts/build-windows.sh --no-install
