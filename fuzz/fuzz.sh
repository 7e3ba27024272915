#!/usr/bin/env bash
# Builds and runs the libFuzzer targets with clang 16 (the fuzz tests of the main build call
# it; so can a developer, for longer runs).
#   fuzz/fuzz.sh build <dir>                      configure (once) and build every target in <dir>
#   fuzz/fuzz.sh run <dir> <target> [seconds]     run one target, 5 seconds by default
# A run starts from the committed seeds in fuzz/corpus/<target> and keeps what it finds in
# <dir>/corpus/<target>, so later runs go on from there. Exit status 77: clang++-16 is
# missing (scripts/setup-deps.sh installs it), which the tests report as skipped.
set -euo pipefail
here=$(cd "$(dirname "$0")" && pwd)
usage() { echo "usage: $0 build <dir> | run <dir> <target> [seconds]" >&2; exit 2; }
(($# >= 2)) || usage
mode=$1 dir=$2
if ! command -v clang++-16 >/dev/null; then
  echo "clang++-16 not found: skipped"
  exit 77
fi

case $mode in
  build)
    if [ ! -f "$dir/build.ninja" ]; then
      cmake -S "$here" -B "$dir" -G Ninja -DCMAKE_CXX_COMPILER=clang++-16 >/dev/null
    fi
    ninja -C "$dir"
    ;;
  run)
    (($# >= 3)) || usage
    target=$3 seconds=${4:-5}
    bin=$dir/$target
    if [ ! -x "$bin" ]; then
      echo "$bin is missing: run '$0 build $dir' first" >&2
      exit 1
    fi
    mkdir -p "$dir/corpus/$target"
    # Crash inputs go to the run directory rather than to wherever the caller stands.
    exec "$bin" -max_total_time="$seconds" -timeout=10 -rss_limit_mb=2048 \
      -artifact_prefix="$dir/" "$dir/corpus/$target" "$here/corpus/$target"
    ;;
  *) usage ;;
esac
