#!/usr/bin/env bash
# Builds Moravel and runs the client headless on the embedded local deployment.
# Ctrl-C ends it.
set -euo pipefail
cd "$(dirname "$0")/.."
scripts/build.sh
build=${MORAVEL_BUILD_DIR:-build}
echo "Moravel: HTTP proxy 127.0.0.1:19180, SOCKS5 proxy 127.0.0.1:19181 (Ctrl-C to stop)"
exec "$build/moravel" -cmd
