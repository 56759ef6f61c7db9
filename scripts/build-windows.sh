#!/usr/bin/env bash
# Builds the driver for 32-bit Windows on Debian 12 and proves it under Wine:
#   bash scripts/build-windows.sh [--no-install] [--qt-only]
#   --no-install  installs nothing (the packages are there); --qt-only stops after step 2 and
#                 prints the Qt prefix.
# 1. installs the MinGW-w64 cross compiler (POSIX threads) and Wine (as root, or through sudo);
# 2. cross-builds Qt Core and Network from Debian's qtbase source package, once, into a cache
#    outside the source tree, keyed by the Qt version and its configure flags;
# 3. builds the library, its tests and the tools with cmake/toolchain-mingw32.cmake;
# 4. runs the tests under Wine;
# 5. packs Talvek_CPU-<version>-win32.zip;
# 6. tests the package under Wine (tests/windows/run.sh), and talvek-host.exe on a Wine COM port
#    against the Linux talvek-sim (tests/windows/com_port.sh). The last line of output is the
#    zip's path; everything else goes to standard error.
# Environment:
#   TALVEK_JOBS          parallel jobs (default: all cores)
#   TALVEK_WIN_CACHE     Qt cache (default: ${XDG_CACHE_HOME:-~/.cache}/talvek-win)
#   TALVEK_WIN_BUILD     build tree (default: build-win32 in the source tree)
#   TALVEK_WIN_OUT       folder of the zip (default: the build tree)
#   TALVEK_WERROR=1      compiler warnings are errors
#   TALVEK_NATIVE_BUILD  a native build tree that holds sim/talvek-sim and host/talvek-host
#                        (else one is built)
# The whole script is one block, read before it runs: editing the file meanwhile is harmless.
{
set -euo pipefail
shopt -s inherit_errexit

SRC=$(cd "$(dirname "${BASH_SOURCE[0]}")/.." && pwd)
JOBS=${TALVEK_JOBS:-$(nproc)}
CACHE=${TALVEK_WIN_CACHE:-${XDG_CACHE_HOME:-$HOME/.cache}/talvek-win}
BUILD=${TALVEK_WIN_BUILD:-$SRC/build-win32}
OUT=${TALVEK_WIN_OUT:-$BUILD}
TRIPLET=i686-w64-mingw32
INSTALL=1
QT_ONLY=0
for arg in "$@"; do
  case $arg in
    --no-install) INSTALL=0 ;;
    --qt-only) QT_ONLY=1 ;;
    -h | --help)
      sed -n '2,22p' "$0" | sed 's/^# \{0,1\}//'
      exit 0
      ;;
    *)
      echo "unknown argument: $arg" >&2
      exit 2
      ;;
  esac
done

log() { printf '\n==> %s\n' "$*" >&2; }
now() { date +%s; }

as_root() {
  if [ "$(id -u)" -eq 0 ]; then
    "$@"
  else
    sudo "$@"
  fi
}

# ---- 1. Packages ----
# The cross compiler and Wine; make and perl for Qt's build; g++ and Qt 5 for the Linux
# talvek-sim that the TCP tests talk to; GoogleTest's sources.
PACKAGES=(cmake ninja-build make perl g++ dpkg-dev xz-utils zip unzip googletest qtbase5-dev
  g++-mingw-w64-i686-posix gcc-mingw-w64-i686-posix binutils-mingw-w64-i686
  wine wine32:i386)
install_packages() {
  local missing=() p
  for p in "${PACKAGES[@]}"; do
    dpkg-query -W -f='${Status}' "$p" 2>/dev/null | grep -q 'install ok installed' || missing+=("$p")
  done
  [ ${#missing[@]} -eq 0 ] && return
  log "installing ${missing[*]}"
  dpkg --print-foreign-architectures | grep -qx i386 || as_root dpkg --add-architecture i386
  as_root apt-get update
  as_root env DEBIAN_FRONTEND=noninteractive apt-get install -y --no-install-recommends "${missing[@]}"
}
[ "$INSTALL" = 1 ] && install_packages

# The POSIX-thread variant of the compilers: std::thread and std::mutex need it.
for tool in gcc g++; do
  if ! "$TRIPLET-$tool-posix" --version >/dev/null 2>&1; then
    echo "$TRIPLET-$tool-posix not found (install g++-mingw-w64-i686-posix)" >&2
    exit 1
  fi
done

# The MinGW compiler Qt's build calls (i686-w64-mingw32-g++, chosen by update-alternatives)
# must be the POSIX-thread one too: its libstdc++ is the one the driver is built against.
if ! "$TRIPLET-g++" -v 2>&1 | grep -q 'Thread model: posix'; then
  echo "$TRIPLET-g++ is not the POSIX-thread compiler; as root:" >&2
  echo "  update-alternatives --set $TRIPLET-g++ /usr/bin/$TRIPLET-g++-posix" >&2
  echo "  update-alternatives --set $TRIPLET-gcc /usr/bin/$TRIPLET-gcc-posix" >&2
  exit 1
fi

# ---- 2. Qt Core and Network for Windows, cached ----
QT_VERSION=5.15.8
QT_SOURCE_PACKAGE=qtbase-opensource-src
# Only what the driver and the host tool need: Core and Network, no GUI, no SQL, no XML.
QT_CONFIGURE_FLAGS=(-xplatform win32-g++ -device-option CROSS_COMPILE=$TRIPLET-
  -release -shared -opensource -confirm-license -nomake examples -nomake tests
  -no-gui -no-widgets -no-opengl -no-dbus -no-icu -no-openssl -qt-zlib -qt-pcre
  -no-feature-sql -no-feature-xml -no-feature-testlib -no-feature-concurrent)
QT_KEY=$(printf '%s\n' "$QT_VERSION" "${QT_CONFIGURE_FLAGS[@]}" "$("$TRIPLET-g++-posix" -dumpversion)" |
  sha256sum | cut -c1-12)
QT_PREFIX=$CACHE/qt-$QT_VERSION-$QT_KEY

# Debian's source package, fetched with a private apt configuration that lists the deb-src
# entry: the system's apt sources stay as they are.
fetch_qt_source() {
  local dir=$1 apt_dir=$1/apt
  mkdir -p "$apt_dir/lists/partial" "$apt_dir/cache/archives/partial"
  cat >"$apt_dir/sources.list" <<EOF
deb-src [signed-by=/usr/share/keyrings/debian-archive-keyring.gpg] http://deb.debian.org/debian bookworm main
deb-src [signed-by=/usr/share/keyrings/debian-archive-keyring.gpg] http://deb.debian.org/debian-security bookworm-security main
EOF
  local opts=(-o "Dir::Etc::SourceList=$apt_dir/sources.list" -o "Dir::Etc::SourceParts=/nonexistent"
    -o "Dir::State::Lists=$apt_dir/lists" -o "Dir::Cache=$apt_dir/cache" -o "APT::Sandbox::User=$(id -un)"
    -o "Debug::NoLocking=1")
  apt-get "${opts[@]}" update >&2
  (cd "$dir" && apt-get "${opts[@]}" source --download-only "$QT_SOURCE_PACKAGE" >&2)
  if ! grep -q "^Version: $QT_VERSION[+-]" "$dir"/"$QT_SOURCE_PACKAGE"_*.dsc; then
    echo "Debian's $QT_SOURCE_PACKAGE is not Qt $QT_VERSION: update QT_VERSION in $0" >&2
    return 1
  fi
  # apt checked the files against the signed archive index; dpkg-source checks the tarballs
  # against the .dsc, unpacks them and applies Debian's patches (security fixes among them).
  (cd "$dir" && dpkg-source -x "$QT_SOURCE_PACKAGE"_*.dsc qtbase >&2)
  sed -n 's/^Version: //p' "$dir"/"$QT_SOURCE_PACKAGE"_*.dsc | head -n1
}

build_qt() {
  local work=$CACHE/work-$QT_KEY start
  start=$(now)
  log "cross-building Qt $QT_VERSION Core and Network into $QT_PREFIX ($JOBS jobs)"
  rm -rf "$work" "$QT_PREFIX"
  mkdir -p "$work"
  local debian_version
  debian_version=$(fetch_qt_source "$work")
  (
    cd "$work/qtbase"
    MAKEFLAGS=-j$JOBS ./configure -prefix "$QT_PREFIX" "${QT_CONFIGURE_FLAGS[@]}" >&2
    make -j"$JOBS" >&2
    make install >&2
  )
  printf 'qtbase %s\nflags %s\nbuilt in %s s with %s jobs\n' "$debian_version" \
    "${QT_CONFIGURE_FLAGS[*]}" "$(($(now) - start))" "$JOBS" >"$QT_PREFIX/talvek-qt-build.txt"
  rm -rf "$work"
  log "Qt built in $(($(now) - start)) s"
}

qt_cached() { [ -f "$QT_PREFIX/talvek-qt-build.txt" ] && [ -f "$QT_PREFIX/bin/Qt5Core.dll" ]; }
mkdir -p "$CACHE"
# One build of a cache entry at a time; a second run waits and then finds it built.
exec 8>"$CACHE/qt-$QT_VERSION-$QT_KEY.lock"
flock 8
if qt_cached; then
  log "Qt $QT_VERSION for Windows from the cache: $QT_PREFIX"
else
  build_qt
fi
flock -u 8
[ "$QT_ONLY" = 1 ] && { echo "$QT_PREFIX"; exit 0; }

# ---- 3. The library, its tests and the tools ----
# Wine in a prefix of its own, made once (wineboot) before the build runs test discovery in it;
# quiet, and without a display: the programs are console programs.
export WINEPREFIX=${WINEPREFIX:-$CACHE/wineprefix}
if [ ! -f "$WINEPREFIX/system.reg" ]; then
  log "creating the Wine prefix $WINEPREFIX"
  mkdir -p "$WINEPREFIX"
  env -u DISPLAY -u WAYLAND_DISPLAY WINEARCH=win32 WINEDEBUG=-all \
    WINEDLLOVERRIDES="mscoree,mshtml=;winemenubuilder.exe=d" wineboot --init >/dev/null 2>&1 || true
  wineserver -w || true
fi
extra=()
[ "${TALVEK_WERROR:-0}" = 1 ] && extra+=(-DCMAKE_COMPILE_WARNING_AS_ERROR=ON)
log "building for 32-bit Windows in $BUILD"
cmake -S "$SRC" -B "$BUILD" -G Ninja \
  -DCMAKE_TOOLCHAIN_FILE="$SRC/cmake/toolchain-mingw32.cmake" -DCMAKE_PREFIX_PATH="$QT_PREFIX" \
  -DCMAKE_BUILD_TYPE=Release -DTALVEK_GTEST_FROM_SOURCE=ON -DTALVEK_WINEPREFIX="$WINEPREFIX" \
  "${extra[@]}" >&2
cmake --build "$BUILD" -j"$JOBS" >&2

# ---- 4. The tests under Wine ----
log "tests under Wine"
# Counted with the other builds' tests when run from CI (scripts/ci-lib.sh).
: "${TALVEK_TEST_COUNTS:=$BUILD/test-counts.txt}"
TALVEK_BUILD_ROOT=${TALVEK_BUILD_ROOT:-$BUILD} TALVEK_JOBS=$JOBS TALVEK_TEST_COUNTS=$TALVEK_TEST_COUNTS
source "$SRC/scripts/ci-lib.sh"
ctest_counted "$BUILD" >&2

# ---- 5. The package ----
version=$(sed -n 's/^#define TALVEK_VERSION_STRING "\(.*\)"$/\1/p' "$BUILD/generated/talvek_version.h")
name=Talvek_CPU-$version-win32
stage=$BUILD/package/$name
log "packing $name.zip"
rm -rf "$BUILD/package"
mkdir -p "$stage" "$OUT"
cp "$BUILD/Talvek_CPU.dll" "$BUILD/Talvek_CPU.dll.a" "$SRC/include/talvek_cpu.h" \
  "$SRC/include/talvek_cpu_codes.h" \
  "$BUILD/host/talvek-host.exe" "$QT_PREFIX/bin/Qt5Core.dll" "$stage/"
# The example tags and memory that README-Windows.txt's commands use.
cp "$SRC/examples/plant.csv" "$SRC/examples/plant-memory.txt" "$stage/"
for dll in libstdc++-6.dll libgcc_s_dw2-1.dll libwinpthread-1.dll; do
  cp "$(realpath "$("$TRIPLET-g++-posix" -print-file-name=$dll)")" "$stage/"
done
# Every DLL the package's binaries import is part of Windows or in the package: other Qt DLLs
# (Qt5Network.dll, should talvek-host.exe come to use it) are added from the Qt build.
imports() { "$TRIPLET-objdump" -p "$1" | sed -n 's/^\tDLL Name: //p'; }
added=1
while [ "$added" = 1 ]; do
  added=0
  for f in "$stage"/*.dll "$stage"/*.exe; do
    for dep in $(imports "$f"); do
      case ${dep,,} in
        kernel32.dll | user32.dll | advapi32.dll | shell32.dll | ole32.dll | ws2_32.dll | \
          msvcrt.dll | netapi32.dll | userenv.dll | version.dll | winmm.dll | mpr.dll | \
          iphlpapi.dll | dnsapi.dll | crypt32.dll | secur32.dll | api-ms-win-*) continue ;;
      esac
      ls "$stage" | grep -qix "$dep" && continue
      if [ -f "$QT_PREFIX/bin/$dep" ]; then
        cp "$QT_PREFIX/bin/$dep" "$stage/"
        added=1
      else
        echo "$(basename "$f") needs $dep, which is not in the package" >&2
        exit 1
      fi
    done
  done
done
# Symbols and debug information out of every binary (Debian's MinGW runtime DLLs carry them).
"$TRIPLET-strip" --strip-unneeded "$stage"/*.dll "$stage"/*.exe
sed "s/@VERSION@/$version/g" "$SRC/docs/README-Windows.txt.in" | sed 's/$/\r/' >"$stage/README-Windows.txt"
zip_file=$OUT/$name.zip
rm -f "$zip_file"
(cd "$BUILD/package" && zip -q -r -X "$zip_file" "$name")

# ---- 6. The package under Wine: a Windows host beside the DLLs, talvek-host.exe ----
# The Linux talvek-sim that the TCP and COM port tests talk to, and the Linux talvek-host whose
# values the Windows one must match.
native=${TALVEK_NATIVE_BUILD:-}
if [ -z "$native" ] || [ ! -x "$native/sim/talvek-sim" ] || [ ! -x "$native/host/talvek-host" ]; then
  log "building the Linux talvek-sim and talvek-host for the TCP and COM port tests"
  native=$BUILD/native
  cmake -S "$SRC" -B "$native" -G Ninja -DCMAKE_BUILD_TYPE=Release -DTALVEK_BUILD_TESTS=OFF >&2
  cmake --build "$native" -j"$JOBS" --target talvek-sim talvek-host >&2
fi
log "the package under Wine"
TALVEK_JOBS=$JOBS bash "$SRC/tests/windows/run.sh" "$zip_file" "$QT_PREFIX" "$BUILD" \
  "$native/sim/talvek-sim" >&2
log "talvek-host.exe on a COM port under Wine"
bash "$SRC/tests/windows/com_port.sh" "$stage" "$native/sim/talvek-sim" "$native/host/talvek-host" >&2

log "Talvek_CPU.dll $(stat -c %s "$stage/Talvek_CPU.dll") bytes, $name.zip $(stat -c %s "$zip_file") bytes"
echo "$zip_file"
exit 0
}
