#!/usr/bin/env bash
# Builds everything and runs the whole test suite (unit, process, interop, e2e, fuzz), then
# the wire-protocol tests again under ASan+UBSan (scripts/sanitize.sh). Arguments go to the
# main suite's ctest (for example -L unit) and leave the sanitizer stage out.
set -euo pipefail
cd "$(dirname "$0")/.."
scripts/build.sh
build=${MORAVEL_BUILD_DIR:-build}
status=0
(cd "$build" && ctest --output-on-failure -j"$(nproc)" --timeout 600 "$@") || status=$?
if (($# == 0)); then
  scripts/sanitize.sh || status=1
fi
exit "$status"
