#!/usr/bin/env bash
# Installs the build dependencies (Debian 12, as root or through sudo), builds the driver from
# scratch in three configurations and runs all tests of each:
#   qt5   Qt 5 on amd64 (the default build)
#   qt6   Qt 6 on amd64
#   i386  Qt 5 on 32-bit x86, built with -m32 against Debian's i386 multiarch packages
# then every extra step in .ci/steps/*.sh. CI runs exactly this script (.ci/run).
#
# Usage: scripts/setup-and-test.sh [--no-install] [--no-steps] [CONFIG...]
#   CONFIG        run only the named configurations (default: qt5 qt6 i386)
#   --no-install  skip apt-get (the packages are already there)
#   --no-steps    skip the extra steps in .ci/steps/
# Environment: TALVEK_BUILD_ROOT (default: build-ci/ in the source tree), TALVEK_JOBS (default:
# nproc), TALVEK_WERROR=1 (compiler warnings fail the build).
set -euo pipefail

TALVEK_SRC=$(cd "$(dirname "${BASH_SOURCE[0]}")/.." && pwd)
# shellcheck source=scripts/ci-lib.sh
source "$TALVEK_SRC/scripts/ci-lib.sh"
cd "$TALVEK_SRC"

install=1
steps=1
configs=()
for arg in "$@"; do
  case $arg in
    --no-install) install=0 ;;
    --no-steps) steps=0 ;;
    qt5 | qt6 | i386) configs+=("$arg") ;;
    *)
      sed -n '2,14p' "${BASH_SOURCE[0]}" | sed 's/^# \{0,1\}//'
      exit 2
      ;;
  esac
done
[ ${#configs[@]} -gt 0 ] || configs=(qt5 qt6 i386)

# ---- Packages ----
# Everything the builds, tests and extra steps need. Add new dependencies here.
AMD64_PACKAGES=(
  cmake ninja-build g++ pkg-config python3
  libgtest-dev libgmock-dev googletest libbenchmark-dev
  clang libclang-rt-14-dev                    # sanitizer and fuzzing builds
  qtbase5-dev qtbase5-dev-tools libqt5serialport5-dev
  qt6-base-dev qt6-base-dev-tools qt6-serialport-dev
  libmodbus-dev dpkg-dev file util-linux # comparison benchmark, packaging (cpack), taskset
  socat                                  # the simulator on a serial line: a pty pair in its tests
  libcpp-httplib-dev nlohmann-json3-dev  # the web consoles: HTTP server, JSON bodies
  libprotobuf-c-dev protobuf-c-compiler   # the gateway's Sparkplug B payloads
  protobuf-compiler python3-protobuf      # their independent decoder in the tests
  chromium nodejs                        # the web consoles' tests in headless Chromium
  mosquitto mosquitto-clients libmosquitto-dev # the gateway: MQTT client library and the tests' broker
  prometheus                             # promtool: the gateway's /metrics is checked with it
  libsqlite3-dev                         # the gateway's store on disk ([store])
  g++-mingw-w64-i686-posix gcc-mingw-w64-i686-posix wine xz-utils zip unzip # Windows build
  groff-base                             # the man pages are checked for formatting warnings
  tshark wireshark-common tcpdump        # dissector tests: tshark, loopback captures
)
# The 32-bit build: the i386 libraries beside the amd64 ones (multiarch). Qt's tools (moc, ...)
# are Multi-Arch: foreign, so the amd64 ones serve both.
I386_PACKAGES=(
  g++-multilib
  qtbase5-dev:i386 libqt5serialport5-dev:i386
  libmodbus-dev:i386 libmosquitto-dev:i386 libsqlite3-dev:i386
  wine32:i386 # the Windows tests
)

apt_retry() {
  local i
  for i in 1 2 3; do
    "$@" && return 0
    echo "apt failed (try $i of 3), retrying in 10 s" >&2
    sleep 10
  done
  return 1
}

install_packages() {
  local sudo=()
  if [ "$(id -u)" -ne 0 ]; then
    command -v sudo >/dev/null || {
      echo "not root and no sudo: install the packages by hand or pass --no-install" >&2
      return 1
    }
    sudo=(sudo)
  fi
  export DEBIAN_FRONTEND=noninteractive
  local packages=("${AMD64_PACKAGES[@]}")
  if printf '%s\n' "${configs[@]}" | grep -qx i386; then
    if ! dpkg --print-foreign-architectures | grep -qx i386; then
      "${sudo[@]}" dpkg --add-architecture i386
    fi
    packages+=("${I386_PACKAGES[@]}")
  fi
  apt_retry "${sudo[@]}" apt-get update -q
  apt_retry "${sudo[@]}" apt-get install -y -q --no-install-recommends "${packages[@]}" </dev/null
}

# ---- Configurations ----
config_qt5() {
  configure_and_test qt5 -DTALVEK_QT_MAJOR=5 -DTALVEK_BUILD_BENCH=ON
}
config_qt6() {
  configure_and_test qt6 -DTALVEK_QT_MAJOR=6 -DTALVEK_BUILD_BENCH=ON
}
config_i386() {
  # GoogleTest has no i386 build in Debian: it is built from /usr/src/googletest.
  configure_and_test i386 -DTALVEK_QT_MAJOR=5 \
    -DCMAKE_TOOLCHAIN_FILE="$TALVEK_SRC/cmake/toolchain-i386.cmake" \
    -DTALVEK_GTEST_FROM_SOURCE=ON
}

# ---- Main ----
export TALVEK_INSTALL=$install # steps that install packages of their own skip that when 0
mkdir -p "$TALVEK_BUILD_ROOT"
: >"$TALVEK_TIMINGS"
: >"$TALVEK_TEST_COUNTS"
: >"$TALVEK_FAILURES"
trap print_summary EXIT
echo "source: $TALVEK_SRC  builds: $TALVEK_BUILD_ROOT  jobs: $TALVEK_JOBS  configs: ${configs[*]}"

if [ "$install" = 1 ]; then
  run_step "install packages" install_packages
fi

# All configurations run even if one fails, so that one run shows every failure.
failed=()
for c in "${configs[@]}"; do
  "config_$c" || failed+=("$c")
done

# ---- Extra steps ----
# Every .ci/steps/*.sh runs in name order (e.g. 10-asan.sh, 20-tsan.sh, 30-fuzz.sh,
# 40-soak.sh, 50-package.sh), with bash, from the source tree. A step may source
# scripts/ci-lib.sh and call configure_and_test for a build of its own under
# $TALVEK_BUILD_ROOT; it fails by exiting non-zero.
if [ "$steps" = 1 ]; then
  for s in "$TALVEK_SRC"/.ci/steps/*.sh; do
    [ -e "$s" ] || continue
    run_step "step $(basename "$s" .sh)" bash "$s" || failed+=("$(basename "$s")")
  done
fi

if [ ${#failed[@]} -gt 0 ]; then
  echo "FAILED: ${failed[*]}" >&2
  exit 1
fi
echo "all configurations passed: ${configs[*]}"
