#!/usr/bin/env bash
# Builds everything and runs the whole test suite (unit, process, interop, e2e).
set -euo pipefail
cd "$(dirname "$0")/.."
scripts/build.sh
build=${MORAVEL_BUILD_DIR:-build}
cd "$build"
ctest --output-on-failure -j"$(nproc)" --timeout 600 "$@"
