#!/usr/bin/env bash
# Builds the tests of the wire protocols, their foundation and the local proxy backend
# (test_base, test_net, test_proto, test_backend) with AddressSanitizer and
# UndefinedBehaviorSanitizer in a build directory of their own,
# ${MORAVEL_BUILD_DIR:-build}-sanitize, and runs them. Any sanitizer report fails the run.
# Each test's output goes to a log in that directory and is shown only when it fails.
# The backend's tests run without leak detection: several end with a tunnel still open, and
# its tasks, parked when the test's loop is torn down, hold their session's buffers; memory
# errors are what they are here for.
#   scripts/sanitize.sh [build|run]   both by default; test.sh times the two apart
set -euo pipefail
cd "$(dirname "$0")/.."
mode=${1:-all}
build=${MORAVEL_BUILD_DIR:-build}-sanitize
tests=(test_base test_net test_proto test_backend)
if [ ! -f "$build/build.ninja" ]; then
  cmake -S . -B "$build" -G Ninja -DCMAKE_BUILD_TYPE=RelWithDebInfo -DMORAVEL_SANITIZE=ON \
    >/dev/null
fi
if [[ $mode != run ]]; then
  ninja -C "$build" "${tests[@]}"
fi
[[ $mode != build ]] || exit 0

export ASAN_OPTIONS=halt_on_error=1:abort_on_error=1:detect_leaks=1:detect_stack_use_after_return=1:strict_init_order=1
export UBSAN_OPTIONS=halt_on_error=1:print_stacktrace=1
cd "$build"  # where the tests expect to run, as under CTest
status=0
for t in "${tests[@]}"; do
  log=$t.log
  leaks=1
  [[ $t == test_backend ]] && leaks=0
  if ASAN_OPTIONS=$ASAN_OPTIONS:detect_leaks=$leaks "tests/$t" --gtest_brief=1 >"$log" 2>&1; then
    echo "== $t (ASan+UBSan): $(grep -m1 -o '[0-9]* tests\? from [0-9]* test suites\? ran' "$log" || echo done), passed"
  else
    echo "== $t (ASan+UBSan) FAILED; the end of its output ($build/$log):"
    grep -v "buffer too large" "$log" | tail -n 200
    status=1
  fi
done
exit $status
