#!/usr/bin/env bash
# Installs what is missing, configures and builds into build/ (or $MORAVEL_BUILD_DIR).
set -euo pipefail
cd "$(dirname "$0")/.."
scripts/setup-deps.sh
build=${MORAVEL_BUILD_DIR:-build}
if [ ! -f "$build/build.ninja" ]; then
  cmake -S . -B "$build" -G Ninja -DCMAKE_BUILD_TYPE=RelWithDebInfo "$@" >/dev/null
fi
ninja -C "$build"
