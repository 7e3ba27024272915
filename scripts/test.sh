#!/usr/bin/env bash
# Builds everything and runs the whole test suite (unit, process, interop, e2e, fuzz), then
# every test program again under ASan, LSan and UBSan (scripts/sanitize.sh). Arguments go to the
# main suite's ctest (for example -L unit) and leave the sanitizer stage out. When anything
# failed, the last lines printed name the failed tests and show their output again, so that a
# log cut to its tail still says what went wrong.
set -euo pipefail
cd "$(dirname "$0")/.."
scripts/build.sh
build=${MORAVEL_BUILD_DIR:-build}
status=0
(cd "$build" && ctest --output-on-failure -j"$(nproc)" --timeout 600 "$@") || status=$?
sanitize=0
if (($# == 0)); then
  scripts/sanitize.sh || sanitize=1
fi
if ((status != 0)); then
  failed=$build/Testing/Temporary/LastTestsFailed.log
  echo
  echo "== failed tests of the main suite (ctest status $status):"
  cat "$failed" 2>/dev/null || true
  echo "== their output, run once more on their own:"
  (cd "$build" && ctest --rerun-failed --output-on-failure --timeout 600 2>&1 | tail -n 150) || true
fi
((sanitize == 0)) || { echo "== the sanitizer stage failed (see above)"; status=1; }
exit "$status"
