#!/usr/bin/env bash
# start: a Wine server for $WINEPREFIX that stays up until stop, with the prefix's own
# processes (services, device drivers) already running. The first program of a session
# starts those processes and they inherit its standard streams: started by a program whose
# output a caller reads through a pipe (CTest, the test discovery), they would keep the pipe
# open and the caller waiting for its end. Started here, they hold nothing but /dev/null, and
# one session serves every later program, so none of them meets a server that is shutting
# down.
# A session left from a run that was interrupted is ended first.
# stop: ends the server and every process of the prefix.
set -euo pipefail
: "${WINEPREFIX:?}"
case "${1:-}" in
  start)
    wineserver -k 2>/dev/null || true
    wineserver -p
    wineboot </dev/null >/dev/null 2>&1
    ;;
  stop) wineserver -k 2>/dev/null || true ;;
  *) echo "usage: $0 start|stop" >&2; exit 2 ;;
esac
