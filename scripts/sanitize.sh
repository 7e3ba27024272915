#!/usr/bin/env bash
# Builds every test program (the test_* targets that tests/CMakeLists.txt makes) with
# AddressSanitizer, LeakSanitizer and UndefinedBehaviorSanitizer in a build directory of its
# own, ${MORAVEL_BUILD_DIR:-build}-sanitize, and runs their tests through CTest, all but the
# fuzz label. The programs that tests start (the client, the reference service) are built the
# same way, so a report from any process fails the run: a test binary's own report fails its
# test, a child's fails the test that started it (tests/support/child.cpp), and the script
# fails on any report left in the tests' output (forked children share it).
# Then ThreadSanitizer, which cannot share a build with AddressSanitizer, on the tests where the
# program's threads meet: test_app (the start-up on its own thread while the loop serves the web
# UI, the app-data writer, the helper's thread) and test_webui, in
# ${MORAVEL_BUILD_DIR:-build}-thread; only those two binaries (and the programs they start) are
# built there, through the compiler cache like every build. Suppressions, each a proven
# false positive of a library we did not write, are in scripts/tsan.supp.
# Output is one line per stage on success; on failure, the failing tests' output.
#   scripts/sanitize.sh [build|run]   both by default; test.sh times the two apart
#   scripts/sanitize.sh thread        the ThreadSanitizer stage alone, built and run
set -euo pipefail
cd "$(dirname "$0")/.."
mode=${1:-all}
build=${MORAVEL_BUILD_DIR:-build}-sanitize
tsan_build=${MORAVEL_BUILD_DIR:-build}-thread
tsan_targets=(test_app test_webui)

# thread_build: configures (once) and builds the ThreadSanitizer binaries.
thread_build() {
  if [ ! -f "$tsan_build/build.ninja" ]; then
    cmake -S . -B "$tsan_build" -G Ninja -DCMAKE_BUILD_TYPE=RelWithDebInfo -DMORAVEL_TSAN=ON \
      >/dev/null
  fi
  ninja -C "$tsan_build" build.ninja >/dev/null
  SECONDS=0
  if ! ninja -C "$tsan_build" "${tsan_targets[@]}" >"$tsan_build/tsan-build.log" 2>&1; then
    echo "== ThreadSanitizer build FAILED; the end of its output ($tsan_build/tsan-build.log):"
    grep -v "BOOST_BEAST_USE_STD_STRING_VIEW\|BOOST_PRAGMA_MESSAGE\|^ *|\|^ *[0-9]* |" \
      "$tsan_build/tsan-build.log" | tail -n 60
    return 1
  fi
  echo "== built ${tsan_targets[*]} (TSan) in ${SECONDS}s"
}

# thread_run: the GoogleTest cases of those binaries (the only ones built there: names with a
# dot), each in a process of its own as in the main suite. The first report ends its process
# with status 66, which fails the test; the tests' output is searched as well, for reports of
# the programs they start.
thread_run() {
  SECONDS=0
  local log=$tsan_build/tsan-test.log status=0
  TSAN_OPTIONS="halt_on_error=1:exitcode=66:second_deadlock_stack=1:suppressions=$PWD/scripts/tsan.supp" \
    ctest --test-dir "$tsan_build" -R '^[A-Za-z0-9_/]+\.' -j2 --output-on-failure >"$log" 2>&1 ||
    status=1
  local reports='WARNING: ThreadSanitizer|SUMMARY: ThreadSanitizer'
  if grep -Eq "$reports" "$tsan_build/Testing/Temporary/LastTest.log"; then
    status=1
  fi
  local summary
  summary=$(grep -m1 -E '^[0-9]+% tests passed' "$log" || echo "no summary")
  if [ $status -eq 0 ]; then
    echo "== ctest (TSan, ${tsan_targets[*]}): $summary, in ${SECONDS}s"
    return 0
  fi
  echo "== ctest (TSan) FAILED: $summary, in ${SECONDS}s; failing output ($log):"
  grep -Ev '^ +Start +[0-9]+: |Test +#[0-9]+: .* Passed|buffer too large' "$log" | tail -n 300
  if grep -Eq "$reports" "$tsan_build/Testing/Temporary/LastTest.log"; then
    echo "== ThreadSanitizer reports in the tests' output ($tsan_build/Testing/Temporary/LastTest.log):"
    grep -E -B2 -A40 "$reports" "$tsan_build/Testing/Temporary/LastTest.log" | head -n 300
  fi
  return 1
}

if [[ $mode == thread ]]; then
  thread_build
  thread_run
  exit
fi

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
  thread_build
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
else
  echo "== ctest (ASan+LSan+UBSan) FAILED: $summary, in ${SECONDS}s; failing output ($log):"
  grep -Ev '^ +Start +[0-9]+: |Test +#[0-9]+: .* Passed|buffer too large' "$log" | tail -n 300
  if grep -Eq "$reports" "$build/Testing/Temporary/LastTest.log"; then
    echo "== sanitizer reports in the tests' output ($build/Testing/Temporary/LastTest.log):"
    grep -E -B2 -A30 "$reports" "$build/Testing/Temporary/LastTest.log" | head -n 300
  fi
fi
thread_run || status=1
exit $status
