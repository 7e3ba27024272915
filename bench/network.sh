#!/usr/bin/env bash
# The network benchmark: the tunnel over the network lab's link (scripts/netlab.sh), a client
# host and a server host whose link has a round trip of 0, 50 or 200 ms and loses 0 or 1 % of
# its packets each way. For each of these conditions, three proxies on the client host, each
# reaching the server host over that same link:
#   - ours: our client, its tunnel on the Shadowsocks transport to the reference service;
#   - meek: our client whose service's Shadowsocks listeners are stopped (through its proxy
#     admin view), so that its tunnel is the meek one, through the service's fronts;
#   - ss-libev: shadowsocks-libev's ss-local -> ss-server, aes-256-gcm, both with --no-delay
#     (TCP_NODELAY, as ours sets it): by default they leave Nagle's algorithm on, which on the
#     0 ms link makes their page load many times as slow (docs/performance.md).
# All three fetch from one origin on the server host (a reference service of its own, its
# built-in origin), so each proxy dials the destination as a real one does. Figures:
#   - single-stream download (MB/s) of MiB bytes through the SOCKS5 port, byte count checked;
#     a download still running after the time limit stops there and gives the speed of what
#     came so far, marked "*";
#   - time to first byte of a small GET, each on a fresh SOCKS5 connection over the standing
#     tunnel (median and p90, ms);
#   - a page load: 40 objects of 20 KiB over 6 fresh SOCKS5 connections, each fetching one
#     object after another on a keep-alive connection (median of the page loads, s);
#   - for ours and meek, the time from the client's start to the end of the first request
#     through its tunnel (s), the client starting afresh in each condition (cold), then again
#     with the home the first run left, its device and proxy list stored (warm).
# The 0 ms link is the lab's plain bridge, without wirefilter: its round trip is what ping
# measures (well under a millisecond); the others delay each direction by half the round
# trip, without jitter. The table gives each condition's ping round trip too. Both hosts send
# one TCP segment per packet (no GSO aggregates), so that a loss of 1 % is 1 % of segments
# whatever the sizes of a proxy's writes.
#
#   bench/network.sh [--quick] [--rtt MS,...] [--loss PCT,...] [--seconds S] [--keep]
#                    [MiB [requests [pages]]]
#     --quick      a short run: 2 MiB, 5 requests, 1 page load, 5 s limit per download
#     --rtt        the round trips (default 0,50,200)
#     --loss       the losses each way, whole percents (default 0,1)
#     --seconds    the time limit of each download (default 20)
#     --keep       keep the programs' logs (their directory is named at the end)
#     MiB          size of each single-stream download (default 16)
#     requests     small requests for the time to first byte (default 20)
#     pages        page loads (default 3)
#
# Needs root (the lab's namespaces); it builds the programs it needs. The lab is removed on
# exit, Ctrl-C included. The last line gives, for each condition, ours over ss-libev:
# "ratios: 0ms/0%: download=X ttfb_median=Y page_load=Z; 0ms/1%: ...".
set -euo pipefail
cd "$(dirname "$0")/.."

cipher=aes-256-gcm
rtts=0,50,200
losses=0,1
limit=
sizes=()
quick=0
keep=0
usage() {
  echo "usage: $0 [--quick] [--rtt MS,...] [--loss PCT,...] [--seconds S] [--keep] [MiB [requests [pages]]]" >&2
  exit 2
}
while (($#)); do
  case $1 in
    -h | --help) sed -n '2,/^set -e/{/^#/p}' "$0" | cut -c3-; exit 0 ;;
    --quick) quick=1; shift ;;
    --keep) keep=1; shift ;;
    --rtt) rtts=${2:-}; shift 2 || usage ;;
    --loss) losses=${2:-}; shift 2 || usage ;;
    --seconds) limit=${2:-}; shift 2 || usage ;;
    *) [[ $1 =~ ^[1-9][0-9]*$ ]] || usage; sizes+=("$1"); shift ;;
  esac
done
((${#sizes[@]} <= 3)) || usage
if ((quick)); then
  mib=2 requests=5 pages=1 limit=${limit:-5}
else
  mib=16 requests=20 pages=3 limit=${limit:-20}
fi
[[ $rtts =~ ^[0-9]+(,[0-9]+)*$ && $losses =~ ^[0-9]+(,[0-9]+)*$ && $limit =~ ^[1-9][0-9]*$ ]] || usage
mib=${sizes[0]:-$mib}
requests=${sizes[1]:-$requests}
pages=${sizes[2]:-$pages}
bytes=$((mib * 1048576))
IFS=, read -r -a rtt_list <<<"$rtts"
IFS=, read -r -a loss_list <<<"$losses"
for rtt in "${rtt_list[@]}"; do ((rtt % 2 == 0)) || { echo "round trips must be even (ms each way: half)" >&2; exit 2; }; done
for loss in "${loss_list[@]}"; do ((loss <= 100)) || usage; done

if ((EUID != 0)); then
  echo "FAILED: the network lab needs root (network namespaces)" >&2
  exit 1
fi
for tool in curl ss-local ss-server python3 vde_switch wirefilter nft ping; do
  command -v "$tool" >/dev/null || { scripts/setup-deps.sh; break; }
done
build=${MORAVEL_BUILD_DIR:-build}
if [[ ! -f $build/build.ninja ]]; then
  cmake -S . -B "$build" -G Ninja -DCMAKE_BUILD_TYPE=RelWithDebInfo >/dev/null
fi
ninja -C "$build" moravel-refservice client_with_archive resources/resources.tar >/dev/null
build=$(cd "$build" && pwd)
service_bin=$build/refservice/moravel-refservice
client_bin=$build/tests/client_with_archive
probe=$PWD/bench/tunnel/socks_probe.py
netlab_sh=$PWD/scripts/netlab.sh

server=198.18.0.2
# The client host's loopback is its own: these ports are free in every lab.
socks=127.0.0.1:19181
ss=127.0.0.1:1080
ss_port=8388

lab=mvnb$$
run=$(mktemp -d "${TMPDIR:-/tmp}/moravel-network-bench.XXXXXX")
lab_up=0
passed=0
netlab() { "$netlab_sh" -n "$lab" "$@"; }
# The lab's removal ends every process in its namespaces: the services, clients and probes.
# The shell's notes of our processes killed so go to the log, not to the table.
lab_down() {
  { netlab down && wait; } 2>>"$run/netlab-down.log"
}
clean_up() {
  if ((lab_up)); then
    lab_down
  fi
  if ((passed && !keep)); then
    rm -rf "$run"
  elif ((passed)); then
    echo "logs: $run" >&2
  fi
  return 0
}
trap clean_up EXIT
trap 'exit 130' INT TERM

fail() {
  echo "FAILED: $*" >&2
  echo "logs: $run" >&2
  exit 1
}

# wait_for_line FILE TEXT PID: waits up to 30 s until FILE holds TEXT, while PID lives.
wait_for_line() {
  local i
  for ((i = 0; i < 300; i++)); do
    grep -q -- "$2" "$1" 2>/dev/null && return 0
    kill -0 "$3" 2>/dev/null || return 1
    sleep 0.1
  done
  return 1
}

# wait_listening HOST ADDR PID: waits up to 10 s for ADDR (ip:port) to accept on HOST, while PID lives.
wait_listening() {
  local i
  for ((i = 0; i < 100; i++)); do
    netlab shell "$1" bash -c "exec 3<>/dev/tcp/${2%:*}/${2##*:}" 2>/dev/null && return 0
    kill -0 "$3" 2>/dev/null || return 1
    sleep 0.1
  done
  return 1
}

# stop PID: ends one of our processes in the lab, SIGTERM first.
stop() {
  local i
  kill -TERM "$1" 2>/dev/null || true
  for ((i = 0; i < 50; i++)); do
    kill -0 "$1" 2>/dev/null || break
    sleep 0.1
  done
  kill -KILL "$1" 2>/dev/null || true
  wait "$1" 2>/dev/null || true
}

now_ns() { date +%s%N; }

netlab deployment "$run/deployment" || fail "cannot make the lab's deployment"
deployment=$run/deployment
mkdir -p "$run/resources"
tar -xf "$build/resources/resources.tar" -C "$run/resources"
app_name=$(sed -n 's/.*kAppName = "\([^"]*\)".*/\1/p' src/app/mv_client.hpp)
[[ -n $app_name ]] || fail "cannot find the client's application name"
ss_key=$(python3 -c 'import secrets; print(secrets.token_urlsafe(24))')
(umask 077 && printf '{"password": "%s", "method": "%s", "timeout": 3600}\n' "$ss_key" "$cipher" \
  >"$run/ss.json")

# ---- the server host: the origin, our two services, ss-server ----
start_service() { # NAME ARGS...: a reference service on the server host, once it is ready
  local name=$1
  shift
  mkdir -p "$run/$name-state"
  "$netlab_sh" -n "$lab" shell server "$service_bin" --deployment "$deployment" \
    --state "$run/$name-state" "$@" >"$run/$name.out" 2>"$run/$name.log" &
  wait_for_line "$run/$name.out" "ready:" "$!" || fail "the $name did not start (see $name.log)"
}
ready_entry() { grep -o "$2=[^ ]*" "$run/$1.out" | head -1 | cut -d= -f2; }

# proxy_admin FRONT [QUERY]: the meek service's proxy admin view (a POST with a query), from
# the server host.
proxy_admin() {
  local method=GET
  [[ -n ${2:-} ]] && method=POST
  netlab shell server curl -sS --fail --max-time 10 --cacert "$deployment/front-ca.crt" -X "$method" \
    -H 'Host: meek.moravel.test' "https://$1/_admin/proxies${2:+?$2}"
}

start_server_host() {
  local any=$server:0 i listeners
  start_service origin --front "$any" --origin-listen "$any" --proxy-listen "$server"
  origin=$(ready_entry origin origin)
  start_service service --front "$any" --front "$any" --origin-listen "$any" --proxy-listen "$server"
  front=$(ready_entry service front)
  # Its second front, on the server host's loopback, serves the admin view, which answers
  # loopback callers only; the client knows the first.
  start_service meek-service --front "$any" --front 127.0.0.1:0 --origin-listen "$any" \
    --proxy-listen "$server"
  meek_front=$(ready_entry meek-service front)
  admin_front=$(grep -o 'front=127.0.0.1:[0-9]*' "$run/meek-service.out" | head -1 | cut -d= -f2)
  [[ -n $origin && -n $front && -n $meek_front && -n $admin_front ]] ||
    fail "no origin or front address in the ready lines"
  listeners=$(proxy_admin "$admin_front" | python3 -c 'import json, sys; print(len(json.load(sys.stdin)["Listeners"]))') ||
    fail "no proxy admin view on the meek service's front"
  for ((i = 0; i < listeners; i++)); do
    proxy_admin "$admin_front" "stop=$i" >/dev/null || fail "cannot stop the meek service's listener $i"
  done
  "$netlab_sh" -n "$lab" shell server ss-server -c "$run/ss.json" -s "$server" -p "$ss_port" \
    --no-delay >>"$run/ss-server.log" 2>&1 &
  wait_listening server "$server:$ss_port" "$!" || fail "ss-server did not start"
  url=http://$origin/bytes
}

# streams SERVICE [LABEL]: tunnel streams to the origin SERVICE has opened so far (with LABEL,
# those its log labels so: "[meek SESSION]" for meek sessions).
streams() { grep -c "${2:-}.*stream to $origin " "$run/$1.log" || true; }

# ---- the client host: our client, or ss-local ----
start_client() { # NAME FRONT [warm]: our client in a fresh home, or in the one the last
  # run left with "warm"; its pid in client_pid
  local name=$1 meek="\"https://$2,api.moravel.test\"" home=$run/$1-home
  cat >"$run/resources/config.json" <<EOF
{
  "httpAddr": "127.0.0.1:19180",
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
    tar --format=ustar -cf "$run/$name.tar" -T "$run/names")
  # "Proxy all traffic" is on, so the origin's address literal goes through the tunnel, as it
  # does through ss-local.
  if [[ ${3:-} != warm ]]; then
    rm -rf "$home"
    mkdir -p "$home"
    (umask 077 && echo '{"proxyAll":"1"}' >"$home/.$app_name.conf")
  fi
  HOME=$home XDG_DATA_HOME=$home/.local/share XDG_CONFIG_HOME=$home/.config \
    SSL_CERT_FILE=$deployment/front-ca.crt GSETTINGS_BACKEND=memory \
    "$netlab_sh" -n "$lab" shell client "$client_bin" "$run/$name.tar" -cmd >"$run/$name.log" 2>&1 &
  client_pid=$!
}

# first_request SINCE_NS PID: seconds from SINCE_NS until a small GET through the SOCKS port
# succeeds, tried again 50 ms after each failure for up to 120 s while PID lives.
first_request() {
  local i
  for ((i = 0; i < 2400; i++)); do
    if netlab shell client curl -s -o /dev/null --max-time 60 --socks5-hostname "$socks" \
      "$url/16" 2>/dev/null; then
      awk -v t="$(($(now_ns) - $1))" 'BEGIN { printf "%.2f\n", t / 1e9 }'
      return 0
    fi
    kill -0 "$2" 2>/dev/null || return 1
    sleep 0.05
  done
  return 1
}

# on_kind NAME SERVICE: fails unless every tunnel the client NAME made is of its transport: the
# meek one for meek, else Shadowsocks listeners of SERVICE. The client may move among those
# (it prefers a regular listener to a backup one), and that is part of what it costs.
on_kind() {
  local carrier carriers
  carriers=$(grep -o '\[[^]]*\] tunnel established' "$run/$1.log" | cut -d']' -f1 | tr -d '[' | sort -u)
  [[ -n $carriers ]] || fail "the $1 logged no tunnel"
  for carrier in $carriers; do
    if [[ $1 == meek ]]; then
      [[ $carrier == meek.moravel.test ]] || fail "the meek client had a tunnel to $carrier, not meek"
    else
      grep -qF "proxy=$carrier" "$run/$2.out" ||
        fail "the client's tunnel to $carrier is not a Shadowsocks listener of the service"
    fi
  done
}

# ---- the measurements, through a SOCKS5 port on the client host ----
download() { # PROXY -> "MB/s", "*" after it when the time limit stopped the download
  local out status=0 size speed
  out=$(netlab shell client curl -sS -o /dev/null --max-time "$limit" --socks5-hostname "$1" \
    -w '%{size_download} %{speed_download}' "$url/$bytes" 2>"$run/curl.err") || status=$?
  read -r size speed <<<"$out"
  if ((status == 28)) && [[ -n $size ]] && ((size > 0 && size < bytes)); then
    awk -v s="$speed" 'BEGIN { printf "%.2f*\n", s / 1e6 }'
    return 0
  fi
  ((status == 0)) || fail "download through $1: $(cat "$run/curl.err")"
  [[ $size == "$bytes" ]] || fail "download through $1 got $size of $bytes bytes"
  awk -v s="$speed" 'BEGIN { printf "%.2f\n", s / 1e6 }'
}
ttfb() { # PROXY -> "median_ms p90_ms"
  local out
  out=$(netlab shell client python3 "$probe" ttfb -n "$requests" --warmup 2 --proxy "$1" \
    --target "$origin" 2>&1) || fail "small requests through $1: $out"
  awk '{ for (i = 1; i <= NF; i++) { split($i, kv, "="); f[kv[1]] = kv[2] } }
    END { printf "%.2f %.2f\n", f["median_ms"], f["p90_ms"] }' <<<"$out"
}
page_load() { # PROXY -> "median_s"
  local out
  out=$(netlab shell client python3 "$probe" pageload -n "$pages" --proxy "$1" \
    --target "$origin" 2>&1) || fail "page loads through $1: $out"
  awk '{ for (i = 1; i <= NF; i++) { split($i, kv, "="); f[kv[1]] = kv[2] } }
    END { printf "%.3f\n", f["median_s"] }' <<<"$out"
}
# measure WHO PROXY: one row's figures into fig[WHO.*]
declare -A fig
measure() {
  local res
  res=$(download "$2")
  fig[$1.download]=$res
  res=$(ttfb "$2")
  read -r "fig[$1.ttfb]" "fig[$1.p90]" <<<"$res"
  res=$(page_load "$2")
  fig[$1.page]=$res
}

# ours NAME SERVICE FRONT LABEL: our client against SERVICE, from its start; LABEL names the
# service's log lines of the transport it must use.
ours() {
  local name=$1 service=$2 before t0 res
  before=$(streams "$service" "$4")
  t0=$(now_ns)
  start_client "$name" "$3"
  res=$(first_request "$t0" "$client_pid") || fail "no request through the $name's tunnel (see $name.log)"
  fig[$name.first]=$res
  (($(streams "$service" "$4") > before)) || fail "the $name's first request did not go through its tunnel"
  on_kind "$name" "$service"
  before=$(streams "$service" "$4")
  measure "$name" "$socks"
  (($(streams "$service" "$4") > before)) || fail "the $name's figures did not go through its tunnel"
  on_kind "$name" "$service"
  stop "$client_pid"
  # Again in the same home: a start that has its device and its proxy list.
  t0=$(now_ns)
  start_client "$name" "$3" warm
  res=$(first_request "$t0" "$client_pid") || fail "no request through the warm $name's tunnel (see $name.log)"
  fig[$name.warm]=$res
  on_kind "$name" "$service"
  stop "$client_pid"
}

peer() {
  "$netlab_sh" -n "$lab" shell client ss-local -c "$run/ss.json" -s "$server" -p "$ss_port" \
    -b "${ss%:*}" -l "${ss##*:}" --no-delay >>"$run/ss-local.log" 2>&1 &
  local pid=$!
  wait_listening client "$ss" "$pid" || fail "ss-local did not start"
  netlab shell client curl -sS -o /dev/null --max-time 60 --socks5-hostname "$ss" "$url/16" \
    2>"$run/curl.err" || fail "no answer through ss-local: $(cat "$run/curl.err")"
  measure peer "$ss"
  fig[peer.first]=-
  fig[peer.warm]=-
  stop "$pid"
}

echo "network benchmark: round trips ${rtts//,/, } ms, loss ${losses//,/, } % each way;" \
  "$mib MiB downloads (at most $limit s), $requests small requests, $pages page loads of" \
  "40 x 20 KiB over 6 connections; $cipher"
rows=()
ratios=()
row() { printf '  %-10s %-9s %8s %14s %10s %10s %11s %14s %13s\n' "$@"; }
for rtt in "${rtt_list[@]}"; do
  netlab up --delay $((rtt / 2)) --owner $$ >/dev/null || fail "cannot bring the lab up"
  lab_up=1
  # One TCP segment per packet: else a host hands the bridge aggregates of up to 64 KiB
  # (GSO), a loss drops one of those whole, and how often depends on how each proxy writes.
  for host in client server; do
    netlab shell "$host" ip link set dev eth0 gso_max_segs 1 || fail "cannot limit the $host's GSO"
  done
  start_server_host
  for loss in "${loss_list[@]}"; do
    netlab loss "$loss"
    cond="${rtt}ms/${loss}%"
    ping_ms=$(netlab shell client ping -n -q -c 10 -i 0.2 -W 2 "$server" |
      sed -n 's|.*= [0-9.]*/\([0-9.]*\)/.*|\1|p') || true
    echo "  $cond: ping round trip ${ping_ms:-?} ms (mean of 10)" >&2
    fig=()
    ours ours service "$front" ""
    ours meek meek-service "$meek_front" '\[meek '
    peer
    for who in ours meek peer; do
      label=$who
      [[ $who == peer ]] && label="ss-libev"
      rows+=("$(row "$cond" "$label" "${ping_ms:-?}" "${fig[$who.download]}" "${fig[$who.ttfb]}" \
        "${fig[$who.p90]}" "${fig[$who.page]}" "${fig[$who.first]}" "${fig[$who.warm]}")")
    done
    ratios+=("$(awk -v c="$cond" -v d1="${fig[ours.download]%\*}" -v d2="${fig[peer.download]%\*}" \
      -v t1="${fig[ours.ttfb]}" -v t2="${fig[peer.ttfb]}" -v p1="${fig[ours.page]}" -v p2="${fig[peer.page]}" '
      function ratio(a, b) { return b > 0 ? sprintf("%.2f", a / b) : "n/a" }
      BEGIN { printf "%s: download=%s ttfb_median=%s page_load=%s", c, ratio(d1, d2), ratio(t1, t2), ratio(p1, p2) }')")
  done
  lab_down
  lab_up=0
done

row "condition" "proxy" "ping ms" "download MB/s" "ttfb ms" "ttfb p90" "page load s" "start->req s" "warm->req s"
printf '%s\n' "${rows[@]}"
echo "  (* the download reached the $limit s limit: the speed of what came by then)"
passed=1
printf -v line '%s; ' "${ratios[@]}"
echo "ratios: ${line%; }"
