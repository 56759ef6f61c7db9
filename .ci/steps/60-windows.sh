#!/usr/bin/env bash
# The 32-bit Windows build: Talvek_CPU.dll, its tests and the tools cross-built with MinGW-w64
# and run under Wine, then the Windows package and its host test, and talvek-host.exe on a Wine
# COM port against the Linux talvek-sim (scripts/build-windows.sh).
# Qt for Windows is cross-built once into a cache outside the clone (TALVEK_WIN_CACHE, default
# ~/.cache/talvek-win): with the cache warm the Qt part is skipped.
set -euo pipefail
source scripts/ci-lib.sh
args=()
[ "${TALVEK_INSTALL:-1}" = 1 ] || args+=(--no-install)
export TALVEK_WIN_BUILD=$TALVEK_BUILD_ROOT/win32
rm -rf "$TALVEK_WIN_BUILD"
# The Linux talvek-sim and talvek-host for the TCP and COM port tests: the qt5 configuration's,
# when there is one (else scripts/build-windows.sh builds them).
[ -x "$TALVEK_BUILD_ROOT/qt5/sim/talvek-sim" ] && [ -x "$TALVEK_BUILD_ROOT/qt5/host/talvek-host" ] &&
  export TALVEK_NATIVE_BUILD=$TALVEK_BUILD_ROOT/qt5
run_step "windows: Qt for MinGW" bash scripts/build-windows.sh "${args[@]}" --qt-only
run_step "windows: build, Wine tests, zip" bash scripts/build-windows.sh --no-install
