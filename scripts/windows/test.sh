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
# One Wine session for all the test programs, as for the build's discovery.
export WINEPREFIX=$PWD/$windows/wine WINEDEBUG=-all
scripts/windows/wine-session.sh start
# Under Wine 8 a test program now and then crashes in its exit, after its tests have passed
# (seen about once in 2,000 runs, never in the same test twice; not on Linux, and not traced
# to the program yet), and MeekSession.CloseMarkingOpensANewConnectionNextTime failed once in
# 300 runs of ten copies at a time. A failed test runs once more: one that fails twice has
# failed. The time limit is far above the slowest test's 3 s.
(cd "$windows" && nice -n 10 ctest --output-on-failure -j"$jobs" --timeout 60 --repeat until-pass:2 -L windows) ||
  status=1
scripts/windows/wine-session.sh stop
unset WINEPREFIX
nice -n 10 scripts/windows/e2e.sh "$linux" "$windows" || status=1
exit "$status"
