#!/usr/bin/env bash
# The tunnel benchmark: our client's local proxies (SOCKS5, and HTTP beside it: CONNECT, and
# plain-HTTP GETs it forwards), which send everything through a tunnel to the reference
# service's Shadowsocks proxy, against shadowsocks-libev's ss-local -> ss-server with the same
# cipher. Both fetch from one origin (a reference service of its own, so the proxy side shares
# no thread with it) with the same clients, in the same run. Figures:
#   - single-stream download (MB/s) and the CPU seconds per GiB of the local side (client or
#     ss-local) and of the remote side (service or ss-server), each download byte-exact and,
#     for ours, seen in the service's log as a tunnel stream;
#   - time to first byte of small requests, each on a fresh SOCKS5 connection (median, p99);
#   - resident memory gained per idle connection, and the local side's resident memory before
#     the idle connections opened and once it stopped falling after they all closed;
#   - a paced download (4 s at 12.5 MB/s, written by the origin 1448 bytes at a time): the
#     local side's CPU as a part of one core, which is what each piece costs when pieces
#     come one at a time;
#   - meek: a second client, on a reference service of its own whose Shadowsocks listeners are
#     stopped (through its proxy admin view), so that of its proxy list only the meek entry
#     answers and its tunnel is the meek one (checked in its log, and its streams in the
#     service's log): single-stream download of min(MiB, 256) MiB, and time to first byte.
#
#   bench/tunnel.sh [MiB [requests [connections]]]
#     MiB          size of each single-stream download (default 1024)
#     requests     small requests for the time to first byte (default 200)
#     connections  idle connections held for the memory figures (default 1000)
#
# Everything runs on loopback inside a private network namespace, so the client's usage
# reports and update checks cannot reach the network. The last line gives ours divided by
# the peer's, and our HTTP CONNECT download speed divided by our SOCKS5 one: "ratios:
# throughput=X cpu_per_gib=Y ttfb_median=Z rss_per_conn=W connect_vs_socks=V paced_cpu=P"
# (P: our paced download's CPU over ss-local's).
#
# MORAVEL_BENCH_PROFILE=DIR bench/tunnel.sh ... also records `perf record -g` profiles into
# DIR: the client during the SOCKS5 download (download.perf.data), during our small requests
# (burst.perf.data) and during the paced download (paced.perf.data), the service during that
# download (service-download.perf.data), each with its `perf report --no-children --sort
# dso,sym --stdio` text (NAME.txt), and the run's figures (figures.txt). perf runs outside the
# namespace, where the kernel lets it attach; it installs linux-perf when perf is missing. The
# figures of such a run include perf's overhead.
set -euo pipefail
# The profile directory as the caller named it, before the working directory changes.
profile_dir=${MORAVEL_BENCH_PROFILE:+$(realpath -m -- "$MORAVEL_BENCH_PROFILE")}
cd "$(dirname "$0")/.."

cipher=aes-256-gcm

if [[ ${1:-} != --isolated ]]; then
  case "${1:-}" in -h | --help) sed -n '2,/^set -e/{/^#/p}' "$0" | cut -c3-; exit 0 ;; esac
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
  isolated=(unshare --user --map-root-user --net "$BASH" "$PWD/bench/tunnel.sh" --isolated
    "$(cd "$build" && pwd)" "$@")
  if [[ -z $profile_dir ]]; then
    unset MORAVEL_BENCH_PROFILE_CTL
    exec "${isolated[@]}"
  fi

  # ---- profiling: perf attaches from here to the pids the namespace's part names ----
  # That part announces a phase PHASE by the file CTL/PHASE.begin, one "NAME PID" a line, and
  # waits for CTL/PHASE.recording (or CTL/PHASE.failed); its end by CTL/PHASE.end, and waits
  # for CTL/PHASE.stopped. There is no pid namespace, so its pids are ours too.
  if ! command -v perf >/dev/null; then
    echo "installing linux-perf for the profile" >&2
    sudo=()
    ((EUID == 0)) || sudo=(sudo)
    DEBIAN_FRONTEND=noninteractive "${sudo[@]}" apt-get update -qq
    DEBIAN_FRONTEND=noninteractive "${sudo[@]}" apt-get install -y -qq --no-install-recommends \
      linux-perf >/dev/null
  fi
  mkdir -p "$profile_dir"
  ctl=$(mktemp -d "${TMPDIR:-/tmp}/moravel-tunnel-profile.XXXXXX")
  recorders=()
  # shellcheck disable=SC2317 # a trap runs it
  end_profile() {
    local pid
    for pid in "${recorders[@]}"; do kill -INT "$pid" 2>/dev/null || true; done
    wait 2>/dev/null || true
    rm -rf "$ctl"
  }
  trap end_profile EXIT
  trap 'exit 130' INT TERM
  MORAVEL_BENCH_PROFILE_CTL=$ctl "${isolated[@]}" &
  bench=$!
  while kill -0 "$bench" 2>/dev/null; do
    for f in "$ctl"/*.begin "$ctl"/*.end; do
      [[ -e $f ]] || continue
      phase=$(basename "${f%.*}")
      if [[ $f == *.begin ]]; then
        mv "$f" "$ctl/$phase.names"
        recorders=()
        while read -r name pid; do
          perf record -g -p "$pid" -o "$profile_dir/$name.perf.data" \
            >"$profile_dir/$name.perf.log" 2>&1 &
          recorders+=($!)
        done <"$ctl/$phase.names"
        sleep 1 # perf has attached by now, or given up
        for pid in "${recorders[@]}"; do
          kill -0 "$pid" 2>/dev/null || echo "perf record stopped at once (see $profile_dir)" \
            >"$ctl/$phase.failed"
        done
        [[ -e $ctl/$phase.failed ]] || touch "$ctl/$phase.recording"
      else
        for pid in "${recorders[@]}"; do kill -INT "$pid" 2>/dev/null || true; done
        for pid in "${recorders[@]}"; do wait "$pid" || true; done
        recorders=()
        rm "$f"
        touch "$ctl/$phase.stopped"
      fi
    done
    sleep 0.05
  done
  status=0
  wait "$bench" || status=$?
  ((status == 0)) || exit "$status"
  [[ -f $ctl/figures.txt ]] && cp "$ctl/figures.txt" "$profile_dir/figures.txt"
  for data in "$profile_dir"/*.perf.data; do
    perf report -i "$data" --no-children --sort dso,sym --stdio >"${data%.perf.data}.txt" \
      2>"${data%.perf.data}.report.log" || { echo "FAILED: perf report of $data" >&2; exit 1; }
  done
  # On standard error: the last line of standard output stays the ratios.
  echo "profiles: $profile_dir ($(cd "$profile_dir" && echo ./*.perf.data ./*.txt))" >&2
  exit 0
fi

# ---- inside the namespace: only a loopback interface, brought up here ----
build=$2
shift 2
mib=${1:-1024}
requests=${2:-200}
conns=${3:-1000}
bytes=$((mib * 1048576))
# Meek may be much slower than Shadowsocks (docs/backend.md once measured 19 MB/s), so its
# download is at most 256 MiB: about a second at the 250-330 MB/s it carries now, 14 s at
# 19 MB/s. Its small requests take about as long as the others, so there are as many.
meek_mib=$((mib < 256 ? mib : 256))
meek_bytes=$((meek_mib * 1048576))
meek_requests=$requests
profile_ctl=${MORAVEL_BENCH_PROFILE_CTL:-}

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
  [[ -n $profile_ctl && -f $run/figures.txt ]] && cp "$run/figures.txt" "$profile_ctl/"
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

# Free loopback ports for the listeners that start later, held together while they are
# chosen so that none repeats. They come from below the kernel's range of ephemeral ports:
# one the kernel handed out would be free again once chosen, and the services' own
# listeners and every outgoing connection started before our listeners take ports from
# that range, one of which could take it first.
read -r socks_port http_port ss_server_port ss_local_port meek_socks_port meek_http_port < <(python3 -c '
import random, socket
low = int(open("/proc/sys/net/ipv4/ip_local_port_range").read().split()[0])
held = []
for port in random.sample(range(10000, low), low - 10000):
    s = socket.socket()
    try:
        s.bind(("127.0.0.1", port))
    except OSError:
        s.close()
        continue
    held.append(s)
    if len(held) == 6:
        break
print(*(s.getsockname()[1] for s in held))')

# cpu_ticks PID: user plus system time of PID in clock ticks (fields after the command name,
# which may hold spaces).
cpu_ticks() { sed 's/.*) //' "/proc/$1/stat" | awk '{print $12 + $13}'; }
hz=$(getconf CLK_TCK)

# profile_begin PHASE NAME=PID...: with MORAVEL_BENCH_PROFILE, has the outer part record each
# PID into NAME.perf.data, and waits until it does. profile_end PHASE: until it stopped.
profile_begin() {
  [[ -n $profile_ctl ]] || return 0
  local phase=$1
  shift
  printf '%s\n' "${@/=/ }" >"$profile_ctl/$phase.new"
  mv "$profile_ctl/$phase.new" "$profile_ctl/$phase.begin"
  profile_wait "$phase" recording
}
profile_end() {
  [[ -n $profile_ctl ]] || return 0
  touch "$profile_ctl/$1.end"
  profile_wait "$1" stopped
}
profile_wait() { # PHASE STATE
  local i
  for ((i = 0; i < 1200; i++)); do
    [[ -e $profile_ctl/$1.$2 ]] && return 0
    [[ -e $profile_ctl/$1.failed ]] && fail "profile of the $1: $(cat "$profile_ctl/$1.failed")"
    sleep 0.05
  done
  fail "the profile of the $1 is not $2 after 60 s"
}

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
# The meek client's service: its Shadowsocks listeners are stopped below, so that of its proxy
# list only the meek entry answers.
start_service meek-service --front 127.0.0.1:0 --origin-listen 127.0.0.1:0
meek_service_pid=${pids[-1]}
meek_front=$(grep -o 'front=[^ ]*' "$run/meek-service.out" | head -1 | cut -d= -f2)
[[ -n $origin && -n $front && -n $meek_front ]] || fail "no origin or front address in the ready lines"
url=http://$origin/bytes

# proxy_admin FRONT [QUERY]: the service's proxy admin view (a POST with a query).
proxy_admin() {
  local method=GET
  [[ -n ${2:-} ]] && method=POST
  curl -sS --fail --max-time 10 --cacert "$deployment/front-ca.crt" -X "$method" \
    -H 'Host: meek.moravel.test' "https://$1/_admin/proxies${2:+?$2}"
}
listeners=$(proxy_admin "$meek_front" | python3 -c 'import json, sys; print(len(json.load(sys.stdin)["Listeners"]))') ||
  fail "no proxy admin view on the meek service's front"
for ((i = 0; i < listeners; i++)); do
  proxy_admin "$meek_front" "stop=$i" >/dev/null || fail "cannot stop the meek service's listener $i"
done

# streams [SERVICE [LABEL]]: how many tunnel streams to the origin the service has opened so
# far (of those, with LABEL, the ones its log labels so: "[meek SESSION]" for meek sessions).
streams() { grep -c "${2:-}.*stream to $origin " "$run/${1:-service}.log" || true; }
# tunnelled SERVICE BEFORE WHAT [LABEL]: fails unless SERVICE opened a stream since it had BEFORE.
tunnelled() { (($(streams "$1" "${4:-}") > $2)) || fail "$3 did not go through the tunnel"; }

# ---- our clients, each with a configuration naming its service and free local ports ----
socks=127.0.0.1:$socks_port
http_proxy=127.0.0.1:$http_port
meek_socks=127.0.0.1:$meek_socks_port
meek_http=127.0.0.1:$meek_http_port
mkdir -p "$run/resources"
tar -xf "$build/resources/resources.tar" -C "$run/resources"
app_name=$(sed -n 's/.*kAppName = "\([^"]*\)".*/\1/p' src/app/mv_client.hpp)
[[ -n $app_name ]] || fail "cannot find the client's application name"

start_client() { # NAME FRONT SOCKS HTTP: a client in a fresh home; its pid is left in pids
  local name=$1 front=$2 socks=$3 http=$4 meek home=$run/$1-home
  meek="\"https://$front,api.moravel.test\""
  cat >"$run/resources/config.json" <<EOF
{
  "httpAddr": "$http",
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
  mkdir -p "$home"
  (umask 077 && echo '{"proxyAll":"1"}' >"$home/.$app_name.conf")
  HOME=$home XDG_DATA_HOME=$home/.local/share SSL_CERT_FILE=$deployment/front-ca.crt \
    "$client_bin" "$run/$name.tar" -cmd >"$run/$name.log" 2>&1 &
  pids+=($!)
  wait_listening "$socks" "$!" ||
    fail "the $name does not listen on its SOCKS port $socks (see $name.log)"
  wait_listening "$http" "$!" ||
    fail "the $name does not listen on its HTTP port $http (see $name.log)"
}
start_client client "$front" "$socks" "$http_proxy"
client_pid=${pids[-1]}

# ---- the peer ----
ss_key=$(python3 -c 'import secrets; print(secrets.token_urlsafe(24))')
(umask 077 && printf '{"password": "%s", "method": "%s", "timeout": 3600}\n' "$ss_key" "$cipher" \
  >"$run/ss.json")
# With MORAVEL_BENCH_SS_NODELAY=1 the peer leaves Nagle's algorithm off (--no-delay), as ours
# does (TCP_NODELAY) and as bench/network.sh runs it. By default ss-server's carrier writes
# wait for the previous one's acknowledgement and carry a dozen pieces of the paced download
# each, so ss-local wakes a dozen times less often than a peer that sends every piece at once.
ss_opts=()
[[ ${MORAVEL_BENCH_SS_NODELAY:-} == 1 ]] && ss_opts=(--no-delay)
ss-server -c "$run/ss.json" -s 127.0.0.1 -p "$ss_server_port" "${ss_opts[@]}" \
  >"$run/ss-server.log" 2>&1 &
pids+=($!)
ss_server_pid=$!
ss-local -c "$run/ss.json" -s 127.0.0.1 -p "$ss_server_port" -b 127.0.0.1 -l "$ss_local_port" \
  "${ss_opts[@]}" >"$run/ss-local.log" 2>&1 &
pids+=($!)
ss_local_pid=$!
ss=127.0.0.1:$ss_local_port
wait_listening "127.0.0.1:$ss_server_port" "$ss_server_pid" || fail "ss-server did not start"
wait_listening "$ss" "$ss_local_pid" || fail "ss-local did not start"

# ---- warm-up: both tunnels stand, and ours carries the request ----
before=$(streams)
curl -sS --max-time 120 -o /dev/null --socks5-hostname "$socks" "$url/16" 2>"$run/warmup.err" ||
  fail "no answer through the client's SOCKS port: $(cat "$run/warmup.err")"
tunnelled service "$before" "the request through the client"
curl -sS --max-time 30 -o /dev/null --socks5-hostname "$ss" "$url/16" 2>"$run/warmup.err" ||
  fail "no answer through ss-local: $(cat "$run/warmup.err")"
# The tunnel must be the Shadowsocks one: its address is one of the service's proxy listeners.
tunnel=$(grep -o '\[[^]]*\] tunnel established' "$run/client.log" | tail -1 | cut -d']' -f1 | tr -d '[')
grep -qF "proxy=$tunnel" "$run/service.out" ||
  fail "the client's tunnel (${tunnel:-none logged}) is not a Shadowsocks listener of the service"

echo "tunnel benchmark: $mib MiB single stream, $requests small requests, $conns idle connections;" \
  "$cipher; ours: client -> $tunnel, peer: ss-local -> ss-server; origin $origin;" \
  "meek: $meek_mib MiB, $meek_requests requests"
[[ -n $profile_ctl ]] && echo "profiling: perf records the client and the service (figures include its overhead)"

# ---- memory: resident memory gained per idle connection, and given back after they close ----
idle() { # WHO PROXY PID -> "KiB_per_connection idle_KiB after_close_KiB"
  local out
  out=$(timeout 600 python3 "$probe" idle -n "$conns" --proxy "$2" --target "$origin" --pid "$3" \
    --settle 5 2>&1) || fail "idle connections through $2: $out"
  echo "${out/#idle: /idle: who=$1 }" >>"$run/figures.txt"
  field() { grep -o "$1=[^ ]*" <<<"$out" | cut -d= -f2; }
  echo "$(field per_conn_kib) $(field rss_before_kib) $(field rss_closed_kib)"
}
before=$(streams)
res=$(idle ours "$socks" "$client_pid")
read -r rss_ours rss_idle_ours rss_closed_ours <<<"$res"
(($(streams) - before >= conns)) || fail "the idle connections did not all go through the tunnel"
res=$(idle peer "$ss" "$ss_local_pid")
read -r rss_peer rss_idle_peer rss_closed_peer <<<"$res"
sleep 1 # let both close the connections before timing anything

# ---- time to first byte on the standing tunnels ----
ttfb() { # WHO PROXY [REQUESTS] -> "median p99"
  local out
  out=$(timeout 600 python3 "$probe" ttfb -n "${3:-$requests}" --proxy "$2" --target "$origin" \
    2>&1) || fail "small requests through $2: $out"
  echo "${out/#ttfb: /ttfb: who=$1 }" >>"$run/figures.txt"
  echo "$(grep -o 'median_ms=[^ ]*' <<<"$out" | cut -d= -f2) $(grep -o 'p99_ms=[^ ]*' <<<"$out" | cut -d= -f2)"
}
# A failure inside $(...) ends only that subshell; the assignment's status ends the script.
profile_begin burst "burst=$client_pid"
res=$(ttfb ours "$socks")
profile_end burst
read -r ttfb_ours ttfb_ours_p99 <<<"$res"
res=$(ttfb peer "$ss")
read -r ttfb_peer ttfb_peer_p99 <<<"$res"

# ---- single-stream download, with the CPU time of the local and remote side ----
download() { # WHO BYTES LOCAL_PID REMOTE_PID CURL_PROXY_ARGS... -> "MB/s local_cpu_s/GiB remote_cpu_s/GiB"
  local who=$1 n=$2 lp=$3 rp=$4 l0 r0 l1 r1 out
  shift 4
  l0=$(cpu_ticks "$lp") r0=$(cpu_ticks "$rp")
  out=$(curl -sS -o /dev/null --max-time 900 "$@" -w '%{size_download} %{speed_download}' \
    "$url/$n" 2>&1) || fail "download through $*: $out"
  l1=$(cpu_ticks "$lp") r1=$(cpu_ticks "$rp")
  read -r size speed <<<"$out"
  [[ $size == "$n" ]] || fail "download through $* got $size of $n bytes"
  awk -v sp="$speed" -v l=$((l1 - l0)) -v r=$((r1 - r0)) -v hz="$hz" -v n="$n" -v who="$who" \
    -v f="$run/figures.txt" '
    BEGIN { g = n / 1073741824; printf "%.0f %.2f %.2f\n", sp / 1e6, l / hz / g, r / hz / g
            printf "download: who=%s bytes=%d mbs=%.1f local_cpu_s_per_gib=%.3f remote_cpu_s_per_gib=%.3f\n",
              who, n, sp / 1e6, l / hz / g, r / hz / g >>f }'
}
before=$(streams)
profile_begin download "download=$client_pid" "service-download=$service_pid"
res=$(download ours-socks5 "$bytes" "$client_pid" "$service_pid" --socks5-hostname "$socks")
profile_end download
read -r mbs_ours cpu_ours cpu_service <<<"$res"
tunnelled service "$before" "the SOCKS5 download through the client"
res=$(download peer-socks5 "$bytes" "$ss_local_pid" "$ss_server_pid" --socks5-hostname "$ss")
read -r mbs_peer cpu_peer cpu_ss_server <<<"$res"
before=$(streams)
res=$(download ours-connect "$bytes" "$client_pid" "$service_pid" -p -x "http://$http_proxy")
read -r mbs_http cpu_http _ <<<"$res"
tunnelled service "$before" "the HTTP CONNECT download through the client"
# Plain HTTP: no CONNECT, the client's HTTP proxy forwards the GET itself.
before=$(streams)
res=$(download ours-plain-http "$bytes" "$client_pid" "$service_pid" -x "http://$http_proxy")
read -r mbs_plain cpu_plain _ <<<"$res"
tunnelled service "$before" "the plain-HTTP download through the client"

# ---- a paced download: what each piece costs when pieces come apart ----
# 100 Mbit/s in 1448-byte writes, one segment each, about what a fast real network delivers;
# the figure is the local side's CPU as a part of one core.
python3 "$probe" paced-origin --listen 127.0.0.1:0 >"$run/paced.out" 2>"$run/paced.log" &
pids+=($!)
wait_for_line "$run/paced.out" "listening:" "$!" || fail "the paced origin did not start"
paced_addr=127.0.0.1:$(sed -n 's/^listening: //p' "$run/paced.out")
paced_url=http://$paced_addr/paced
paced() { # WHO PID PROXY -> "percent_of_a_core"
  local c0 c1 t0 t1 out
  c0=$(cpu_ticks "$2") t0=$(date +%s%N)
  out=$(curl -sS -o /dev/null --max-time 120 --socks5-hostname "$3" -w '%{size_download}' \
    "$paced_url" 2>&1) || fail "paced download through $3: $out"
  c1=$(cpu_ticks "$2") t1=$(date +%s%N)
  awk -v c=$((c1 - c0)) -v hz="$hz" -v ns=$((t1 - t0)) -v who="$1" -v n="$out" \
    -v f="$run/figures.txt" '
    BEGIN { p = 100 * c / hz / (ns / 1e9); printf "%.1f\n", p
            printf "paced: who=%s bytes=%d seconds=%.2f cpu_pct=%.1f\n", who, n, ns / 1e9, p >>f }'
}
profile_begin paced "paced=$client_pid"
cpu_paced_ours=$(paced ours "$client_pid" "$socks")
profile_end paced
grep -q "stream to $paced_addr " "$run/service.log" ||
  fail "the paced download did not go through the tunnel"
cpu_paced_peer=$(paced peer "$ss_local_pid" "$ss")

# ---- meek: a second client, whose service offers no Shadowsocks listener that answers ----
start_client meek-client "$meek_front" "$meek_socks" "$meek_http"
meek_client_pid=${pids[-1]}
meek_label='\[meek '
before=$(streams meek-service "$meek_label")
curl -sS --max-time 120 -o /dev/null --socks5-hostname "$meek_socks" "$url/16" 2>"$run/warmup.err" ||
  fail "no answer through the meek client's SOCKS port: $(cat "$run/warmup.err")"
tunnelled meek-service "$before" "the request through the meek client" "$meek_label"
# on_meek: fails unless the meek client's tunnels, one at least, were all meek ones.
on_meek() {
  local tunnels
  tunnels=$(grep -o '\[[^]]*\] tunnel established' "$run/meek-client.log" | sort -u)
  [[ $tunnels == "[meek.moravel.test] tunnel established" ]] ||
    fail "the meek client's tunnel is not (only) the meek one: ${tunnels:-none logged}"
}
on_meek
res=$(ttfb meek "$meek_socks" "$meek_requests")
read -r ttfb_meek ttfb_meek_p99 <<<"$res"
before=$(streams meek-service "$meek_label")
res=$(download meek-socks5 "$meek_bytes" "$meek_client_pid" "$meek_service_pid" \
  --socks5-hostname "$meek_socks")
read -r mbs_meek _ _ <<<"$res"
tunnelled meek-service "$before" "the meek download" "$meek_label"
on_meek

row() { printf '  %-52s %12s %12s\n' "$@"; }
row "" "ours" "ss-libev"
row "SOCKS5 download (MB/s)" "$mbs_ours" "$mbs_peer"
row "HTTP CONNECT download (MB/s)" "$mbs_http" "-"
row "plain HTTP download (MB/s)" "$mbs_plain" "-"
row "local side CPU (s/GiB), SOCKS5" "$cpu_ours" "$cpu_peer"
row "local side CPU (s/GiB), HTTP CONNECT" "$cpu_http" "-"
row "local side CPU (s/GiB), plain HTTP" "$cpu_plain" "-"
row "remote side CPU (s/GiB), SOCKS5" "$cpu_service" "$cpu_ss_server"
row "time to first byte, median (ms)" "$ttfb_ours" "$ttfb_peer"
row "time to first byte, p99 (ms)" "$ttfb_ours_p99" "$ttfb_peer_p99"
row "resident memory per idle conn (KiB)" "$rss_ours" "$rss_peer"
row "client resident memory, idle / after $conns closed (KiB)" \
  "$rss_idle_ours/$rss_closed_ours" "$rss_idle_peer/$rss_closed_peer"
row "paced download, 12.5 MB/s: local CPU (% of a core)" "$cpu_paced_ours" "$cpu_paced_peer"
row "meek download, $meek_mib MiB (MB/s)" "$mbs_meek" "-"
row "meek time to first byte, median (ms)" "$ttfb_meek" "-"
row "meek time to first byte, p99 (ms)" "$ttfb_meek_p99" "-"
passed=1
awk -v t1="$mbs_ours" -v t2="$mbs_peer" -v c1="$cpu_ours" -v c2="$cpu_peer" \
  -v f1="$ttfb_ours" -v f2="$ttfb_peer" -v m1="$rss_ours" -v m2="$rss_peer" -v h="$mbs_http" \
  -v p1="$cpu_paced_ours" -v p2="$cpu_paced_peer" '
  function ratio(a, b) { return b > 0 ? sprintf("%.2f", a / b) : "n/a" }
  BEGIN { printf "ratios: throughput=%s cpu_per_gib=%s ttfb_median=%s rss_per_conn=%s connect_vs_socks=%s paced_cpu=%s\n",
          ratio(t1, t2), ratio(c1, c2), ratio(f1, f2), ratio(m1, m2), ratio(h, t1), ratio(p1, p2) }'
