#!/usr/bin/env bash
# Builds every test program (the test_* targets that tests/CMakeLists.txt makes) with
# AddressSanitizer, LeakSanitizer and UndefinedBehaviorSanitizer in a build directory of its
# own, ${MORAVEL_BUILD_DIR:-build}-sanitize, and runs their tests through CTest, all but the
# fuzz label. The programs that tests start (the client, the reference service) are built the
# same way, so a report from any process fails the run: a test binary's own report fails its
# test, a child's fails the test that started it (tests/support/child.cpp), and the script
# fails on any report left in the tests' output (forked children share it).
# Output is one line per stage on success; on failure, the failing tests' output.
#   scripts/sanitize.sh [build|run]   both by default; test.sh times the two apart
set -euo pipefail
cd "$(dirname "$0")/.."
mode=${1:-all}
build=${MORAVEL_BUILD_DIR:-build}-sanitize
# cmake/compiler_defaults.cmake builds it at -O1 -g1: line tables are all a report's stack
# needs, and instrumented code at -O2 -g takes the compiler about twice as long.
if [ ! -f "$build/build.ninja" ]; then
  cmake -S . -B "$build" -G Ninja -DCMAKE_BUILD_TYPE=RelWithDebInfo -DMORAVEL_SANITIZE=ON \
    >/dev/null
fi
# Regenerate first: a test folder added since the last configure is only a target after it.
ninja -C "$build" build.ninja >/dev/null
mapfile -t tests < <(ninja -C "$build" -t targets | sed -n 's/^\(test_[A-Za-z0-9_]*\): .*/\1/p')
if [ ${#tests[@]} -eq 0 ]; then
  echo "== no test_* targets in $build" >&2
  exit 1
fi
SECONDS=0
if [[ $mode != run ]]; then
  if ! ninja -C "$build" "${tests[@]}" >"$build/sanitize-build.log" 2>&1; then
    echo "== sanitizer build FAILED; the end of its output ($build/sanitize-build.log):"
    grep -v "BOOST_BEAST_USE_STD_STRING_VIEW\|BOOST_PRAGMA_MESSAGE\|^ *|\|^ *[0-9]* |" \
      "$build/sanitize-build.log" | tail -n 60
    exit 1
  fi
  echo "== built ${tests[*]} (ASan+LSan+UBSan) in ${SECONDS}s"
fi
[[ $mode != build ]] || exit 0

export ASAN_OPTIONS=halt_on_error=1:abort_on_error=1:detect_leaks=1:detect_stack_use_after_return=1:strict_init_order=1
export UBSAN_OPTIONS=halt_on_error=1:print_stacktrace=1
SECONDS=0
log=$build/sanitize-test.log
status=0
ctest --test-dir "$build" --label-exclude fuzz -j2 --output-on-failure >"$log" 2>&1 || status=1
# Whichever process printed it (undefined behaviour stops the process without a summary).
reports='ERROR: (Address|Leak)Sanitizer|SUMMARY: [A-Za-z]+Sanitizer|: runtime error: '
if grep -Eq "$reports" "$build/Testing/Temporary/LastTest.log"; then
  status=1
fi
summary=$(grep -m1 -E '^[0-9]+% tests passed' "$log" || echo "no summary")
if [ $status -eq 0 ]; then
  echo "== ctest (ASan+LSan+UBSan): $summary, in ${SECONDS}s"
  exit 0
fi
echo "== ctest (ASan+LSan+UBSan) FAILED: $summary, in ${SECONDS}s; failing output ($log):"
grep -Ev '^ +Start +[0-9]+: |Test +#[0-9]+: .* Passed|buffer too large' "$log" | tail -n 300
if grep -Eq "$reports" "$build/Testing/Temporary/LastTest.log"; then
  echo "== sanitizer reports in the tests' output ($build/Testing/Temporary/LastTest.log):"
  grep -E -B2 -A30 "$reports" "$build/Testing/Temporary/LastTest.log" | head -n 300
fi
exit 1
