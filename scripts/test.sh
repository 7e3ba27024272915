#!/usr/bin/env bash
# Builds everything and runs the whole test suite (the fuzz targets, then unit, process,
# interop and e2e), then the Windows stage (the 32-bit Windows build cross-compiled, its unit
# tests and the client end to end under Wine; scripts/windows/test.sh), then every test binary
# again under ASan+UBSan with leak detection (scripts/sanitize.sh). --no-windows leaves the
# Windows stage out; -L windows runs it alone. Other arguments go to the main suite's ctest
# (for example -L unit) and leave the fuzz, Windows and sanitizer stages out. When anything
# failed, the last lines printed name the failed tests and show their output again, so that a
# log cut to its tail still says what went wrong; before them, the seconds each stage took.
set -euo pipefail
cd "$(dirname "$0")/.."
build=${MORAVEL_BUILD_DIR:-build}

stages=()
# stage NAME COMMAND...: runs the command, records its seconds, returns its status.
stage() {
  local name=$1 start=$SECONDS rc=0
  shift
  "$@" || rc=$?
  stages+=("$(printf '%-18s %5d s%s' "$name" $((SECONDS - start)) "$( ((rc == 0)) || echo "  (status $rc)")")")
  return "$rc"
}
print_stages() {
  echo
  echo "== stage times"
  printf '%s\n' "${stages[@]}"
}
trap print_stages EXIT

suite() { (cd "$build" && ctest --output-on-failure -j"$(nproc)" --timeout 600 "$@"); }
# Each ctest run replaces the list of failed tests; keep the fuzz stage's for the summary.
fuzz_failed=$build/Testing/fuzz-failed.log

windows=1
if [[ ${1:-} == --no-windows ]]; then
  windows=0
  shift
fi

stage set-up scripts/setup-deps.sh
stage build scripts/build.sh

status=0
sanitize=0
windows_status=0
if [[ $* == "-L windows" ]]; then
  stage windows scripts/windows/test.sh || windows_status=1
elif (($# == 0)); then
  rm -f "$fuzz_failed"
  if ! stage fuzz suite -L fuzz; then
    status=1
    cp "$build/Testing/Temporary/LastTestsFailed.log" "$fuzz_failed" 2>/dev/null || true
  fi
  stage suite suite -LE fuzz || status=$?
  if ((windows)); then
    stage windows scripts/windows/test.sh || windows_status=1
  fi
  stage sanitizer-build scripts/sanitize.sh build || sanitize=1
  if ((sanitize == 0)); then
    stage sanitizer-run scripts/sanitize.sh run || sanitize=1
  fi
else
  stage suite suite "$@" || status=$?
fi

if ((status != 0)); then
  failed=$build/Testing/Temporary/LastTestsFailed.log
  echo
  echo "== failed tests of the main suite (ctest status $status):"
  cat "$fuzz_failed" "$failed" 2>/dev/null || true
  echo "== their output, run once more on their own:"
  (cd "$build" && ctest --rerun-failed --output-on-failure --timeout 600 2>&1 | tail -n 150) || true
fi
((windows_status == 0)) || { echo "== the Windows stage failed (see above)"; status=1; }
((sanitize == 0)) || { echo "== the sanitizer stage failed (see above)"; status=1; }
exit "$status"
