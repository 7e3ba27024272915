#!/usr/bin/env bash
# The network lab: a client host and a server host, each a network namespace with an address of
# its own, joined through a middle namespace whose bridge carries their links. The client's link
# passes through VDE's wirefilter, which delays it (this kernel has no netem); nftables in the
# middle drops packets at random (loss) or everything to and from one address and port (a cut:
# silent, no RST, as when a path dies). The network tests (tests/network) run these same commands;
# docs/network_lab.md shows the topology and how to reproduce a fault by hand.
#
#   netlab.sh [-n NAME] up [--delay MS] [--jitter MS] [--owner PID]
#   netlab.sh [-n NAME] down
#   netlab.sh [-n NAME] shell client|server|middle [COMMAND...]
#   netlab.sh [-n NAME] cut ADDR PORT        drop every packet to and from ADDR:PORT
#   netlab.sh [-n NAME] restore              undo every cut
#   netlab.sh [-n NAME] loss PERCENT         drop this share of the client link's packets, each way
#   netlab.sh [-n NAME] deployment OUTDIR [FROM]
#                                            FROM (default: the build's deployment) with front and
#                                            proxy certificates that also name the server's address
#   netlab.sh sweep                          remove the labs whose owner has ended
#
# --delay MS delays each direction of the client's link by MS milliseconds, so the round trip
# takes twice that; --jitter MS varies each packet's delay uniformly by up to that much, either
# way (packets keep their order). Without either the link is a plain bridge.
#
# NAME (default mvlab; lower-case letters and digits, at most 15) names the namespaces NAME-c,
# NAME-s and NAME-m; the VDE switch's socket, the logs and the owner live in
# /run/moravel-netlab/NAME. A lab made with --owner PID is removed by the next `up` or `sweep`
# once that process has ended (a test killed before its clean-up); one made without is kept
# until `down`. The addresses (198.18.0.1 client, 198.18.0.2 server, in the benchmarking range)
# exist only inside the lab's namespaces, which have no route out: labs never share a link, so
# every lab uses the same addresses.
#
# Exit status 77: network namespaces cannot be made here (not root, or not allowed).
set -euo pipefail

state_root=/run/moravel-netlab
client_addr=198.18.0.1
server_addr=198.18.0.2
prefix_len=24

die() {
  echo "netlab: $*" >&2
  exit 1
}
usage() {
  sed -n '/^#   netlab.sh/,/^#$/p' "$0" | sed 's/^# \{0,1\}//' >&2
  exit 2
}

name=mvlab
if [[ ${1:-} == -n ]]; then
  (($# >= 2)) || usage
  name=$2
  shift 2
fi
[[ $name =~ ^[a-z0-9]{1,15}$ ]] || die "NAME must be 1 to 15 lower-case letters or digits, got '$name'"
cmd=${1:-}
(($#)) && shift

ns_c=$name-c
ns_s=$name-s
ns_m=$name-m
dir=$state_root/$name

have_ns() { [[ -e /run/netns/$1 ]]; }

# start_time PID: the process's start, in clock ticks after boot; with the pid it names one
# process even once the pid is reused. None for a process that has ended but is not yet
# reaped (a killed test whose parent has not waited for it).
start_time() {
  local stat
  stat=$(cat "/proc/$1/stat" 2>/dev/null) || return 1
  stat=${stat##*) }
  # shellcheck disable=SC2086
  set -- $stat
  [[ $1 != [ZX] ]] || return 1
  echo "${20}"
}

# down_lab NAME: ends every process in the lab's namespaces, removes them and the state.
down_lab() {
  local lab=$1 ns pids i
  local spaces=("$lab-c" "$lab-s" "$lab-m")
  for ((i = 0; i < 50; i++)); do
    pids=
    for ns in "${spaces[@]}"; do
      have_ns "$ns" && pids+=" $(ip netns pids "$ns" 2>/dev/null | tr '\n' ' ')"
    done
    [[ -z ${pids// /} ]] && break
    # shellcheck disable=SC2086
    kill -KILL $pids 2>/dev/null || true
    sleep 0.1
  done
  for ns in "${spaces[@]}"; do
    if have_ns "$ns"; then ip netns del "$ns" || true; fi
  done
  rm -rf "${state_root:?}/$lab"
}

cmd_sweep() {
  [[ -d $state_root ]] || return 0
  (
    flock 9
    local d lab pid start
    for d in "$state_root"/*/; do
      [[ -f $d/owner ]] || continue
      read -r pid start <"$d/owner" || continue
      [[ $pid == manual ]] && continue
      [[ $(start_time "$pid" || true) == "$start" ]] && continue
      lab=$(basename "$d")
      echo "netlab: removing lab $lab, whose owner $pid has ended" >&2
      down_lab "$lab"
    done
  ) 9>"$state_root/.lock"
}

# ipv4_only NS: no router solicitations or duplicate address probes cross the link.
ipv4_only() {
  ip netns exec "$1" sh -c 'cd /proc/sys/net/ipv6/conf 2>/dev/null || exit 0
    echo 1 >all/disable_ipv6 && echo 1 >default/disable_ipv6'
}

# add_host NS ADDR PORT: a host namespace whose eth0 has ADDR, the other end of its link being
# PORT in the middle namespace.
add_host() {
  local ns=$1 addr=$2 port=$3
  ip netns add "$ns"
  ipv4_only "$ns"
  ip -n "$ns" link set lo up
  ip -n "$ns_m" link add "$port" type veth peer name eth0 netns "$ns"
  ip -n "$ns" addr add "$addr/$prefix_len" dev eth0
  ip -n "$ns" link set eth0 up
  ip -n "$ns_m" link set "$port" up
}

cmd_up() {
  local delay=0 jitter=0 owner=manual
  while (($#)); do
    case $1 in
      --delay) delay=${2:-}; shift 2 ;;
      --jitter) jitter=${2:-}; shift 2 ;;
      --owner) owner=${2:-}; shift 2 ;;
      *) usage ;;
    esac
  done
  [[ $delay =~ ^[0-9]+$ && $jitter =~ ^[0-9]+$ ]] || die "--delay and --jitter take milliseconds"
  ((jitter <= delay)) || die "--jitter cannot exceed --delay"
  if ((EUID != 0)) || ! unshare --net true 2>/dev/null; then
    echo "netlab: cannot make network namespaces here (needs root with CAP_SYS_ADMIN)" >&2
    exit 77
  fi
  local tool
  for tool in nft vde_switch wirefilter ping flock; do
    command -v "$tool" >/dev/null || die "$tool is missing: run scripts/setup-deps.sh"
  done
  local owner_line=manual
  if [[ $owner != manual ]]; then
    owner_line="$owner $(start_time "$owner")" || die "no process $owner"
  fi

  mkdir -p "$state_root"
  cmd_sweep
  have_ns "$ns_m" && die "lab $name is up already ($0 -n $name down removes it)"
  mkdir "$dir" 2>/dev/null || die "lab $name is being made or removed by another run"
  echo "$owner_line" >"$dir/owner"
  # Whatever fails half-way takes the half-made lab with it.
  trap 'down_lab "$name"' EXIT

  ip netns add "$ns_m"
  ipv4_only "$ns_m"
  ip -n "$ns_m" link set lo up
  ip -n "$ns_m" link add br0 type bridge
  ip -n "$ns_m" link set br0 up
  add_host "$ns_c" "$client_addr" c0
  add_host "$ns_s" "$server_addr" s0
  ip -n "$ns_m" link set s0 master br0

  if ((delay > 0)); then
    # The client's end joins a bridge of its own with tap ca; VDE's switch carries ca's frames
    # to the wirefilter, which delays them on to tap cb on the network's bridge, and back.
    ip -n "$ns_m" link add cbr type bridge
    ip -n "$ns_m" link set c0 master cbr
    ip -n "$ns_m" tuntap add dev ca mode tap
    ip -n "$ns_m" tuntap add dev cb mode tap
    ip -n "$ns_m" link set ca master cbr
    ip -n "$ns_m" link set cb master br0
    local l
    for l in cbr ca cb; do ip -n "$ns_m" link set "$l" up; done
    local delay_arg=$delay
    ((jitter > 0)) && delay_arg="$delay+${jitter}U"
    ip netns exec "$ns_m" vde_switch --daemon --hub --tap ca --sock "$dir/sw" \
      </dev/null >"$dir/vde_switch.log" 2>&1
    # wirefilter reads commands from its standard input; the sleep keeps that open and quiet.
    ip netns exec "$ns_m" setsid -f sh -c "sleep infinity | wirefilter -v '$dir/sw:tap://cb' -d '$delay_arg'" \
      </dev/null >"$dir/wirefilter.log" 2>&1
  else
    ip -n "$ns_m" link set c0 master br0
  fi

  # Static neighbours: no ARP exchange crosses the link, so the first packets take the same
  # time as the rest, and a cut or a loss never starves the address resolution.
  local mac_c mac_s
  mac_c=$(ip -n "$ns_c" -o link show eth0 | grep -o 'link/ether [^ ]*' | cut -d' ' -f2)
  mac_s=$(ip -n "$ns_s" -o link show eth0 | grep -o 'link/ether [^ ]*' | cut -d' ' -f2)
  ip -n "$ns_c" neigh replace "$server_addr" lladdr "$mac_s" dev eth0 nud permanent
  ip -n "$ns_s" neigh replace "$client_addr" lladdr "$mac_c" dev eth0 nud permanent

  # The faults: each chain starts empty.
  ip netns exec "$ns_m" nft -f - <<'EOF'
table bridge netlab {
  chain cuts {
  }
  chain loss {
  }
  chain forward {
    type filter hook forward priority 0; policy accept;
    jump cuts
    jump loss
  }
}
EOF

  # The VDE pair attaches a moment after it starts: the lab is up once a ping crosses.
  local i
  for ((i = 0; i < 50; i++)); do
    ip netns exec "$ns_c" ping -n -q -c 1 -W 1 "$server_addr" >/dev/null 2>&1 && break
  done
  ((i < 50)) || die "no ping crosses the new link (logs in $dir)"
  trap - EXIT
  echo "netlab: lab $name up: client $client_addr ($ns_c), server $server_addr ($ns_s), link delay ${delay}+-${jitter} ms each way"
}

need_lab() { have_ns "$ns_m" || die "lab $name is not up ($0 -n $name up)"; }

cmd_cut() {
  (($# == 2)) || usage
  local addr=$1 port=$2
  [[ $addr =~ ^[0-9]+\.[0-9]+\.[0-9]+\.[0-9]+$ ]] || die "cut wants an IPv4 address, got '$addr'"
  if ! [[ $port =~ ^[0-9]+$ ]] || ((port == 0 || port > 65535)); then die "cut wants a port, got '$port'"; fi
  need_lab
  ip netns exec "$ns_m" nft add rule bridge netlab cuts ip daddr "$addr" meta l4proto '{ tcp, udp }' th dport "$port" drop
  ip netns exec "$ns_m" nft add rule bridge netlab cuts ip saddr "$addr" meta l4proto '{ tcp, udp }' th sport "$port" drop
}

cmd_restore() {
  (($# == 0)) || usage
  need_lab
  ip netns exec "$ns_m" nft flush chain bridge netlab cuts
}

cmd_loss() {
  (($# == 1)) || usage
  local pct=$1
  if ! [[ $pct =~ ^[0-9]+$ ]] || ((pct > 100)); then die "loss wants a whole percentage, got '$pct'"; fi
  need_lab
  ip netns exec "$ns_m" nft flush chain bridge netlab loss
  if ((pct > 0)); then
    # c0 is the client's end of its link in the middle: in from the client, out towards it.
    ip netns exec "$ns_m" nft add rule bridge netlab loss iifname c0 numgen random mod 100 '<' "$pct" drop
    ip netns exec "$ns_m" nft add rule bridge netlab loss oifname c0 numgen random mod 100 '<' "$pct" drop
  fi
}

cmd_shell() {
  (($# >= 1)) || usage
  local ns
  case $1 in
    client) ns=$ns_c ;;
    server) ns=$ns_s ;;
    middle) ns=$ns_m ;;
    *) usage ;;
  esac
  shift
  need_lab
  (($#)) || set -- "${SHELL:-bash}"
  exec ip netns exec "$ns" "$@"
}

cmd_deployment() {
  (($# == 1 || $# == 2)) || usage
  local out=$1 from=${2:-}
  [[ -n $from ]] || from=$(dirname "$0")/../${MORAVEL_BUILD_DIR:-build}/deployment
  [[ -f $from/front-ca.key && -f $from/proxy-ca.key ]] || die "no deployment in $from (build first)"
  command -v openssl >/dev/null || die "openssl is missing: run scripts/setup-deps.sh"
  mkdir -p "$out"
  cp -p "$from"/* "$out"/
  local leaf names
  work=$(mktemp -d)
  trap 'rm -rf "$work"' EXIT
  for leaf in front proxy; do
    names="IP:$server_addr, DNS:localhost, IP:127.0.0.1"
    [[ $leaf == proxy ]] && names+=", DNS:proxy.moravel.test"
    cat >"$work/ext.cnf" <<EOF
basicConstraints = critical, CA:FALSE
keyUsage = critical, digitalSignature
extendedKeyUsage = serverAuth
subjectAltName = $names
EOF
    openssl genpkey -algorithm EC -pkeyopt ec_paramgen_curve:P-256 -out "$work/$leaf.key" 2>/dev/null
    openssl req -new -key "$work/$leaf.key" -subj "/O=Moravel network lab/CN=$server_addr" \
      -out "$work/$leaf.csr" 2>/dev/null
    openssl x509 -req -in "$work/$leaf.csr" -CA "$from/$leaf-ca.crt" -CAkey "$from/$leaf-ca.key" \
      -days 30 -set_serial "0x$(openssl rand -hex 16)" -extfile "$work/ext.cnf" \
      -out "$work/$leaf.crt" 2>"$work/x509.log" || { cat "$work/x509.log" >&2; die "cannot issue $leaf.crt"; }
    install -m 600 "$work/$leaf.key" "$out/$leaf.key"
    install -m 644 "$work/$leaf.crt" "$out/$leaf.crt"
  done
}

case $cmd in
  up) cmd_up "$@" ;;
  down) (($# == 0)) || usage; down_lab "$name" ;;
  shell) cmd_shell "$@" ;;
  cut) cmd_cut "$@" ;;
  restore) cmd_restore "$@" ;;
  loss) cmd_loss "$@" ;;
  deployment) cmd_deployment "$@" ;;
  sweep) (($# == 0)) || usage; cmd_sweep ;;
  *) usage ;;
esac
