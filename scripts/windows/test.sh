#!/usr/bin/env bash
# The Windows stage: cross-builds into build-windows/ (scripts/build-windows.sh), runs the
# Windows unit tests under Wine through CTest, then the end-to-end test of moravel.exe against
# the Linux build's reference service (scripts/windows/e2e.sh), which must be built already.
set -euo pipefail
cd "$(dirname "$0")/../.."
linux=${MORAVEL_BUILD_DIR:-build}
windows=${MORAVEL_WINDOWS_BUILD_DIR:-build-windows}
jobs=${MORAVEL_JOBS:-10}

scripts/build-windows.sh
status=0
(cd "$windows" && nice -n 10 ctest --output-on-failure -j"$jobs" --timeout 300 -L windows) || status=1
nice -n 10 scripts/windows/e2e.sh "$linux" "$windows" || status=1
exit "$status"
