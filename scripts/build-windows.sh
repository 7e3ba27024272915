#!/usr/bin/env bash
# Cross-compiles the 32-bit Windows build into build-windows/ (or $MORAVEL_WINDOWS_BUILD_DIR):
# moravel.exe and the Windows test programs. Installs the cross compiler and Wine when they are
# missing, and cross-builds the libraries once per set of versions (scripts/windows/build-deps.sh).
set -euo pipefail
cd "$(dirname "$0")/.."
scripts/setup-deps.sh --windows
build=${MORAVEL_WINDOWS_BUILD_DIR:-build-windows}
jobs=${MORAVEL_JOBS:-10}
deps=$(nice -n 10 scripts/windows/build-deps.sh)
if [ ! -f "$build/build.ninja" ]; then
  cmake -S . -B "$build" -G Ninja -DCMAKE_BUILD_TYPE=RelWithDebInfo \
    -DCMAKE_TOOLCHAIN_FILE="$PWD/cmake/mingw-i686.cmake" -DMORAVEL_WINDOWS_DEPS="$deps" "$@" >/dev/null
fi
# The tests run in a Wine prefix of the build's own (cmake/mingw-i686.cmake), made here once:
# the test programs' discovery runs them in parallel, and several Wine processes must not
# race to create one prefix.
export WINEPREFIX=$PWD/$build/wine WINEDEBUG=-all WINEDLLOVERRIDES=mscoree,mshtml=
if [ ! -d "$WINEPREFIX" ]; then
  wineboot -i >/dev/null 2>&1
  wineserver -w
fi
scripts/windows/wine-session.sh start
trap 'scripts/windows/wine-session.sh stop' EXIT
nice -n 10 ninja -C "$build" -j"$jobs"
