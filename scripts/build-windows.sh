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
nice -n 10 ninja -C "$build" -j"$jobs"
