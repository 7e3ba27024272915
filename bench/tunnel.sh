#!/usr/bin/env bash
# The tunnel benchmark: our client's local proxies (SOCKS5, and HTTP CONNECT beside it), which
# send everything through a tunnel to the reference service's Shadowsocks proxy, against
# shadowsocks-libev's ss-local -> ss-server with the same cipher. Both fetch from one origin
# (a reference service of its own, so the proxy side shares no thread with it) with the same
# clients, in the same run.
#
#   bench/tunnel.sh [MiB [requests [connections]]]
#     MiB          size of each single-stream download (default 1024)
#     requests     small requests for the time to first byte (default 200)
#     connections  idle connections held for the memory figure (default 1000)
#
# Everything runs on loopback inside a private network namespace, so the client's usage
# reports and update checks cannot reach the network. The last line gives ours divided by
# the peer's: "ratios: throughput=X cpu_per_gib=Y ttfb_median=Z rss_per_conn=W".
set -euo pipefail
cd "$(dirname "$0")/.."

cipher=aes-256-gcm

if [[ ${1:-} != --isolated ]]; then
  case "${1:-}" in -h | --help) sed -n '2,15p' "$0" | cut -c3-; exit 0 ;; esac
  for arg in "$@"; do
    [[ $arg =~ ^[1-9][0-9]*$ ]] || { echo "usage: $0 [MiB [requests [connections]]]" >&2; exit 2; }
  done
  for tool in curl ss-local ss-server python3; do
    command -v "$tool" >/dev/null || { scripts/setup-deps.sh; break; }
  done
  build=${MORAVEL_BUILD_DIR:-build}
  if [[ ! -f $build/build.ninja ]]; then
    cmake -S . -B "$build" -G Ninja -DCMAKE_BUILD_TYPE=RelWithDebInfo >/dev/null
  fi
  ninja -C "$build" moravel-refservice client_with_archive resources/resources.tar
  if ! unshare --user --map-root-user --net true 2>/dev/null; then
    echo "FAILED: cannot make a private network namespace (unshare --user --net);" \
      "without one the client's usage reports would leave this machine" >&2
    exit 1
  fi
  exec unshare --user --map-root-user --net "$BASH" "$PWD/bench/tunnel.sh" --isolated "$(cd "$build" && pwd)" "$@"
fi

# ---- inside the namespace: only a loopback interface, brought up here ----
build=$2
shift 2
mib=${1:-1024}
requests=${2:-200}
conns=${3:-1000}
bytes=$((mib * 1048576))

service_bin=$build/refservice/moravel-refservice
client_bin=$build/tests/client_with_archive
deployment=$build/deployment
probe=bench/tunnel/socks_probe.py

run=$(mktemp -d "${TMPDIR:-/tmp}/moravel-tunnel-bench.XXXXXX")
pids=()
passed=0

stop_all() {
  local pid i
  for pid in "${pids[@]}"; do kill -TERM "$pid" 2>/dev/null || true; done
  for ((i = 0; i < 50; i++)); do
    local alive=0
    for pid in "${pids[@]}"; do kill -0 "$pid" 2>/dev/null && alive=1; done
    ((alive)) || break
    sleep 0.1
  done
  for pid in "${pids[@]}"; do kill -KILL "$pid" 2>/dev/null || true; done
  wait 2>/dev/null || true
  ((passed)) && rm -rf "$run"
}
trap stop_all EXIT
trap 'exit 130' INT TERM

fail() {
  echo "FAILED: $*" >&2
  echo "logs: $run" >&2
  exit 1
}

python3 - <<'EOF' || fail "cannot bring up the loopback interface"
import fcntl, socket, struct
SIOCGIFFLAGS, SIOCSIFFLAGS, IFF_UP = 0x8913, 0x8914, 0x1
s = socket.socket()
flags = struct.unpack("16sH", fcntl.ioctl(s, SIOCGIFFLAGS, struct.pack("16sH22x", b"lo", 0))[:18])[1]
fcntl.ioctl(s, SIOCSIFFLAGS, struct.pack("16sH22x", b"lo", flags | IFF_UP))
EOF
# Each idle connection costs the proxies two or more descriptors.
ulimit -n "$(ulimit -Hn)"

# wait_for_line FILE TEXT PID: waits until FILE holds TEXT, while PID lives.
wait_for_line() {
  local i
  for ((i = 0; i < 300; i++)); do
    grep -q -- "$2" "$1" 2>/dev/null && return 0
    kill -0 "$3" 2>/dev/null || return 1
    sleep 0.1
  done
  return 1
}

# listening ADDR: whether something accepts TCP connections at ADDR (host:port).
listening() { (exec 3<>"/dev/tcp/${1%:*}/${1##*:}") 2>/dev/null; }

# wait_listening ADDR PID: waits up to 10 s for ADDR to accept, while PID lives.
wait_listening() {
  local i
  for ((i = 0; i < 100; i++)); do
    listening "$1" && return 0
    kill -0 "$2" 2>/dev/null || return 1
    sleep 0.1
  done
  return 1
}

# Free loopback ports, held together while they are chosen so that none repeats.
read -r socks_port http_port ss_server_port ss_local_port < <(python3 -c '
import socket
socks = [socket.socket() for _ in range(4)]
for s in socks: s.bind(("127.0.0.1", 0))
print(*(s.getsockname()[1] for s in socks))')

# cpu_ticks PID: user plus system time of PID in clock ticks (fields after the command name,
# which may hold spaces).
cpu_ticks() { sed 's/.*) //' "/proc/$1/stat" | awk '{print $12 + $13}'; }
hz=$(getconf CLK_TCK)

# ---- the origin, and the service with its proxies ----
start_service() { # NAME ARGS...: starts a reference service and waits for its ready line
  local name=$1
  shift
  mkdir -p "$run/$name-state"
  "$service_bin" --deployment "$deployment" --state "$run/$name-state" "$@" \
    >"$run/$name.out" 2>"$run/$name.log" &
  pids+=($!)
  wait_for_line "$run/$name.out" "ready:" "$!" || fail "the $name did not start (see $name.log)"
}
start_service origin --front 127.0.0.1:0 --origin-listen 127.0.0.1:0
origin=$(grep -o 'origin=[^ ]*' "$run/origin.out" | head -1 | cut -d= -f2)
start_service service --front 127.0.0.1:0 --front 127.0.0.1:0 --origin-listen 127.0.0.1:0
service_pid=${pids[-1]}
front=$(grep -o 'front=[^ ]*' "$run/service.out" | head -1 | cut -d= -f2)
[[ -n $origin && -n $front ]] || fail "no origin or front address in the ready lines"
url=http://$origin/bytes

# streams: how many tunnel streams to the origin the service has opened so far.
streams() { grep -c "stream to $origin " "$run/service.log" || true; }

# ---- our client, with a configuration naming the service and free local ports ----
socks=127.0.0.1:$socks_port
http_proxy=127.0.0.1:$http_port
mkdir -p "$run/resources" "$run/home"
tar -xf "$build/resources/resources.tar" -C "$run/resources"
meek="\"https://$front,api.moravel.test\""
cat >"$run/resources/config.json" <<EOF
{
  "httpAddr": "$http_proxy",
  "socksAddr": "$socks",
  "accountCtrlUrl": "https://api.moravel.test",
  "accountCtrlMeek": [$meek],
  "proxyCtrlUrl": "https://api.moravel.test",
  "proxyCtrlMeek": [$meek],
  "updateCtrlUrl": "https://api.moravel.test",
  "updateCtrlMeek": [$meek],
  "trackingID": "UA-00000000-1"
}
EOF
(cd "$run/resources" && find . -type f -printf '%P\n' | LC_ALL=C sort >"$run/names" &&
  tar --format=ustar -cf "$run/client.tar" -T "$run/names")
# "Proxy all traffic" is on, so the origin's address literal goes through the tunnel, as it
# does through ss-local.
app_name=$(sed -n 's/.*kAppName = "\([^"]*\)".*/\1/p' src/app/mv_client.hpp)
[[ -n $app_name ]] || fail "cannot find the client's application name"
(umask 077 && echo '{"proxyAll":"1"}' >"$run/home/.$app_name.conf")

HOME=$run/home XDG_DATA_HOME=$run/home/.local/share SSL_CERT_FILE=$deployment/front-ca.crt \
  "$client_bin" "$run/client.tar" -cmd >"$run/client.log" 2>&1 &
client_pid=$!
pids+=("$client_pid")
wait_listening "$socks" "$client_pid" ||
  fail "the client does not listen on its SOCKS port $socks (see client.log)"
wait_listening "$http_proxy" "$client_pid" ||
  fail "the client does not listen on its HTTP port $http_proxy (see client.log)"

# ---- the peer ----
ss_key=$(python3 -c 'import secrets; print(secrets.token_urlsafe(24))')
(umask 077 && printf '{"password": "%s", "method": "%s", "timeout": 3600}\n' "$ss_key" "$cipher" \
  >"$run/ss.json")
ss-server -c "$run/ss.json" -s 127.0.0.1 -p "$ss_server_port" >"$run/ss-server.log" 2>&1 &
pids+=($!)
ss_server_pid=$!
ss-local -c "$run/ss.json" -s 127.0.0.1 -p "$ss_server_port" -b 127.0.0.1 -l "$ss_local_port" \
  >"$run/ss-local.log" 2>&1 &
pids+=($!)
ss_local_pid=$!
ss=127.0.0.1:$ss_local_port
wait_listening "127.0.0.1:$ss_server_port" "$ss_server_pid" || fail "ss-server did not start"
wait_listening "$ss" "$ss_local_pid" || fail "ss-local did not start"

# ---- warm-up: both tunnels stand, and ours carries the request ----
before=$(streams)
curl -sS --max-time 120 -o /dev/null --socks5-hostname "$socks" "$url/16" 2>"$run/warmup.err" ||
  fail "no answer through the client's SOCKS port: $(cat "$run/warmup.err")"
(($(streams) > before)) || fail "the request through the client did not go through the tunnel"
curl -sS --max-time 30 -o /dev/null --socks5-hostname "$ss" "$url/16" 2>"$run/warmup.err" ||
  fail "no answer through ss-local: $(cat "$run/warmup.err")"
# The tunnel must be the Shadowsocks one: its address is one of the service's proxy listeners.
tunnel=$(grep -o '\[[^]]*\] tunnel established' "$run/client.log" | tail -1 | cut -d']' -f1 | tr -d '[')
grep -qF "proxy=$tunnel" "$run/service.out" ||
  fail "the client's tunnel (${tunnel:-none logged}) is not a Shadowsocks listener of the service"

echo "tunnel benchmark: $mib MiB single stream, $requests small requests, $conns idle connections;" \
  "$cipher; ours: client -> $tunnel, peer: ss-local -> ss-server; origin $origin"

# ---- memory: resident memory gained per idle connection ----
idle() { # PROXY PID -> KiB per connection
  local out
  out=$(timeout 600 python3 "$probe" idle -n "$conns" --proxy "$1" --target "$origin" --pid "$2" \
    2>&1) || fail "idle connections through $1: $out"
  echo "$out" >>"$run/figures.txt"
  grep -o 'per_conn_kib=[^ ]*' <<<"$out" | cut -d= -f2
}
before=$(streams)
rss_ours=$(idle "$socks" "$client_pid")
(($(streams) - before >= conns)) || fail "the idle connections did not all go through the tunnel"
rss_peer=$(idle "$ss" "$ss_local_pid")
sleep 1 # let both close the connections before timing anything

# ---- time to first byte on the standing tunnels ----
ttfb() { # PROXY -> "median p99"
  local out
  out=$(timeout 600 python3 "$probe" ttfb -n "$requests" --proxy "$1" --target "$origin" 2>&1) ||
    fail "small requests through $1: $out"
  echo "$out" >>"$run/figures.txt"
  echo "$(grep -o 'median_ms=[^ ]*' <<<"$out" | cut -d= -f2) $(grep -o 'p99_ms=[^ ]*' <<<"$out" | cut -d= -f2)"
}
# A failure inside $(...) ends only that subshell; the assignment's status ends the script.
res=$(ttfb "$socks")
read -r ttfb_ours ttfb_ours_p99 <<<"$res"
res=$(ttfb "$ss")
read -r ttfb_peer ttfb_peer_p99 <<<"$res"

# ---- single-stream download, with the CPU time of the local and remote side ----
download() { # LOCAL_PID REMOTE_PID CURL_PROXY_ARGS... -> "MB/s local_cpu_s/GiB remote_cpu_s/GiB"
  local lp=$1 rp=$2 l0 r0 l1 r1 out
  shift 2
  l0=$(cpu_ticks "$lp") r0=$(cpu_ticks "$rp")
  out=$(curl -sS -o /dev/null --max-time 900 "$@" -w '%{size_download} %{speed_download}' \
    "$url/$bytes" 2>&1) || fail "download through $*: $out"
  l1=$(cpu_ticks "$lp") r1=$(cpu_ticks "$rp")
  read -r size speed <<<"$out"
  [[ $size == "$bytes" ]] || fail "download through $* got $size of $bytes bytes"
  awk -v sp="$speed" -v l=$((l1 - l0)) -v r=$((r1 - r0)) -v hz="$hz" -v n="$bytes" \
    'BEGIN { g = n / 1073741824; printf "%.0f %.2f %.2f\n", sp / 1e6, l / hz / g, r / hz / g }'
}
before=$(streams)
res=$(download "$client_pid" "$service_pid" --socks5-hostname "$socks")
read -r mbs_ours cpu_ours cpu_service <<<"$res"
res=$(download "$ss_local_pid" "$ss_server_pid" --socks5-hostname "$ss")
read -r mbs_peer cpu_peer cpu_ss_server <<<"$res"
res=$(download "$client_pid" "$service_pid" -p -x "http://$http_proxy")
read -r mbs_http cpu_http _ <<<"$res"
(($(streams) - before >= 2)) || fail "the downloads through the client did not go through the tunnel"

row() { printf '  %-40s %12s %12s\n' "$@"; }
row "" "ours" "ss-libev"
row "SOCKS5 download (MB/s)" "$mbs_ours" "$mbs_peer"
row "HTTP CONNECT download (MB/s)" "$mbs_http" "-"
row "local side CPU (s/GiB), SOCKS5" "$cpu_ours" "$cpu_peer"
row "local side CPU (s/GiB), HTTP CONNECT" "$cpu_http" "-"
row "remote side CPU (s/GiB), SOCKS5" "$cpu_service" "$cpu_ss_server"
row "time to first byte, median (ms)" "$ttfb_ours" "$ttfb_peer"
row "time to first byte, p99 (ms)" "$ttfb_ours_p99" "$ttfb_peer_p99"
row "resident memory per idle conn (KiB)" "$rss_ours" "$rss_peer"
passed=1
awk -v t1="$mbs_ours" -v t2="$mbs_peer" -v c1="$cpu_ours" -v c2="$cpu_peer" \
  -v f1="$ttfb_ours" -v f2="$ttfb_peer" -v m1="$rss_ours" -v m2="$rss_peer" '
  function ratio(a, b) { return b > 0 ? sprintf("%.2f", a / b) : "n/a" }
  BEGIN { printf "ratios: throughput=%s cpu_per_gib=%s ttfb_median=%s rss_per_conn=%s\n",
          ratio(t1, t2), ratio(c1, c2), ratio(f1, f2), ratio(m1, m2) }'
