#!/usr/bin/env bash
# End to end under Wine: the Windows client (-cmd, in a Wine prefix of its own, so with a
# fresh profile) against the Linux reference service on loopback. Every port is this run's
# own, so that it runs beside the demo and other tests: the service's from the kernel, the
# client's proxies picked free in a config.json of this run (client_with_archive.exe runs the
# client over the build's resource archive with that file; moravel.exe, whose archive names
# the demo's ports, only answers -h). Through each of
# the client's two proxies curl fetches a listed name (through the tunnel) and an unlisted
# address (directly), byte for byte what the origin serves, and the service's log must show
# a tunnel stream for the first and none for the second; the web UI serves its PAC script,
# and the client sets Windows' proxy setting through its helper.
# Then one large download through the SOCKS proxy measures the single-stream speed.
#
#   scripts/windows/e2e.sh LINUX-BUILD WINDOWS-BUILD [MIB]
#
# Exits 0 when every check passed; the last line is "N passed, N failed".
set -euo pipefail
linux=$(cd "${1:?linux build dir}" && pwd)
windows=$(cd "${2:?windows build dir}" && pwd)
mib=${3:-256}
service_bin=$linux/refservice/moravel-refservice
product_exe=$windows/moravel.exe
client_exe=$windows/tests/client_with_archive.exe
archive=$windows/resources/resources.tar
# The service must hold the keys the Windows client carries.
deployment=$windows/deployment
for f in "$service_bin" "$product_exe" "$client_exe" "$archive" "$deployment/front-ca.crt"; do
  [[ -e $f ]] || { echo "missing $f" >&2; exit 2; }
done

run=$(mktemp -d "${TMPDIR:-/tmp}/moravel-wine-e2e.XXXXXX")
export WINEPREFIX=$run/wine WINEDEBUG=-all WINEDLLOVERRIDES=mscoree,mshtml=
# The client opens its purchase page on low credit; Wine hands that to xdg-open, which runs
# $BROWSER: nothing is opened on the machine's desktop.
export BROWSER=true
service_pid=
client_pid=
passed=0
failed=0

stop() {
  # Ends every process of this run's prefix, the client among them.
  wineserver -k 2>/dev/null || true
  [[ -n $service_pid ]] && kill -TERM "$service_pid" 2>/dev/null
  [[ -n $client_pid ]] && { wait "$client_pid" 2>/dev/null || true; }
  [[ -n $service_pid ]] && { wait "$service_pid" 2>/dev/null || true; }
  # The prefix is most of the run's size; the logs stay.
  rm -rf "$WINEPREFIX"
  echo "logs: $run"
}
trap stop EXIT

ok() { echo "ok: $*"; passed=$((passed + 1)); }
bad() { echo "FAILED: $*"; failed=$((failed + 1)); }
finish() {
  echo "$passed passed, $failed failed"
  ((failed == 0))
  exit
}

# wait_for_line FILE TEXT SECONDS [PID]: waits until FILE holds TEXT, while PID (if given)
# lives. The wine command hands the program to Wine's own processes and may end before it.
wait_for_line() {
  local i
  for ((i = 0; i < $3 * 10; i++)); do
    grep -q -- "$2" "$1" 2>/dev/null && return 0
    [[ -z ${4:-} ]] || kill -0 "$4" 2>/dev/null || return 1
    sleep 0.1
  done
  return 1
}

# free_ports N: N distinct loopback ports that were free a moment ago, drawn below the
# kernel's range of automatic ports (32768 and up): one handed out there could be taken
# again, before the client binds it, by any socket bound to port 0 meanwhile.
free_ports() {
  python3 - "$1" <<'EOF'
import random, socket, sys
ports = set()
for _ in range(1000):
    port = random.randint(20000, 32000)
    with socket.socket() as s:
        try:
            s.bind(("127.0.0.1", port))
        except OSError:
            continue
    ports.add(port)
    if len(ports) == int(sys.argv[1]):
        print(*ports)
        sys.exit()
sys.exit("no free loopback ports below 32000")
EOF
}

wineboot -i >/dev/null 2>&1
wineserver -w

# The product's executable starts under Wine (its usage, without binding anything).
if wine "$product_exe" -h >"$run/product.log" 2>&1 && grep -q "Usage of " "$run/product.log"; then
  ok "moravel.exe starts under Wine and answers -h"
else
  cat "$run/product.log"
  bad "moravel.exe -h under Wine"
fi

"$service_bin" --deployment "$deployment" --state "$run/state" --origin '*=origin' \
  --front 127.0.0.1:0 --front 127.0.0.1:0 --origin-listen 127.0.0.1:0 \
  >"$run/refservice.log" 2>&1 &
service_pid=$!
wait_for_line "$run/refservice.log" "ready:" 30 "$service_pid" || {
  cat "$run/refservice.log"
  bad "the reference service did not start"
  finish
}
ready=$(grep -m1 "ready:" "$run/refservice.log")
origin=$(grep -o 'origin=[^ ]*' <<<"$ready" | head -1 | cut -d= -f2)
fronts=$(grep -o 'front=[^ ]*' <<<"$ready" | cut -d= -f2)

# The build's resource archive with this run's config.json: the proxies on free ports, the
# control plane through this service's fronts, in order.
ports=$(free_ports 2) || { bad "no free ports for the client's proxies"; finish; }
read -r http_port socks_port <<<"$ports"
http_proxy=127.0.0.1:$http_port
socks_proxy=127.0.0.1:$socks_port
mkdir "$run/resources"
tar -xf "$archive" -C "$run/resources"
python3 - "$run/resources/config.json" "$http_proxy" "$socks_proxy" $fronts <<'EOF'
import json, sys
path, http, socks, *fronts = sys.argv[1:]
config = json.load(open(path))
config["httpAddr"], config["socksAddr"] = http, socks
for key in ("accountCtrlMeek", "proxyCtrlMeek", "updateCtrlMeek"):
    config[key] = [f"https://{front},api.moravel.test" for front in fronts]
json.dump(config, open(path, "w"), indent=2)
EOF
# Regular files only, without "./", as the product's archive holds them.
(cd "$run/resources" && find . -type f -printf '%P\n' | LC_ALL=C sort >"$run/names" &&
  tar --format=ustar -cf "$run/client.tar" -T "$run/names")

# The client trusts the local fronts through the file OpenSSL reads for its default store.
cp "$deployment/front-ca.crt" "$run/ca.crt"
SSL_CERT_FILE=$(winepath -w "$run/ca.crt") wine "$client_exe" "$(winepath -w "$run/client.tar")" -cmd \
  >"$run/client.log" 2>&1 &
client_pid=$!
if wait_for_line "$run/client.log" "tunnel established" 60; then
  ok "the Windows client started and its first tunnel stands"
else
  tail -n 30 "$run/client.log"
  bad "the Windows client got no tunnel"
  finish
fi
grep -q "launch windows_386" "$run/client.log" && ok "it reports itself as windows_386" ||
  bad "no windows_386 launch event in the client's log"

size=1048576
listed="http://www.youtube.com/bytes/$size"
unlisted="http://$origin/bytes/$size"
curl -sS --noproxy '*' --max-time 30 -o "$run/expected" "$unlisted"
[[ $(stat -c %s "$run/expected") == "$size" ]] || { bad "the origin served no $size bytes"; finish; }

streams_to() { grep -c "stream to $1 " "$run/refservice.log" || true; }
# fetch NAME URL TARGET TUNNELLED CURL-PROXY-OPTIONS...: the body must be the origin's bytes,
# and the service's count of streams to TARGET must grow exactly when TUNNELLED.
fetch() {
  local name=$1 url=$2 target=$3 tunnelled=$4 before after
  shift 4
  before=$(streams_to "$target")
  rm -f "$run/got"
  curl -sS --max-time 60 "$@" -o "$run/got" "$url" || true
  after=$(streams_to "$target")
  if ! cmp -s "$run/got" "$run/expected"; then
    bad "$url $name: the body differs from the origin's"
  elif ((tunnelled && after > before)); then
    ok "$url $name: byte-exact, through the tunnel"
  elif ((!tunnelled && after == before)); then
    ok "$url $name: byte-exact, directly"
  else
    bad "$url $name: service streams to $target $before -> $after"
  fi
}
fetch "via the HTTP proxy" "$listed" "www.youtube.com:80" 1 -x "http://$http_proxy"
fetch "via the SOCKS5 proxy" "$listed" "www.youtube.com:80" 1 --socks5-hostname "$socks_proxy"
fetch "via the HTTP proxy" "$unlisted" "$origin" 0 -x "http://$http_proxy"
fetch "via the SOCKS5 proxy" "$unlisted" "$origin" 0 --socks5-hostname "$socks_proxy"

webui_url=$(grep -m1 -o 'web UI at [^ ]*' "$run/client.log" | cut -d' ' -f4 | tr -d '\r')
pac_url=${webui_url%payment/purchase}mvx.pac
pac_type=$(curl -sS --noproxy '*' --max-time 10 -o "$run/pac.js" -w '%{content_type}' "$pac_url") || pac_type=
if [[ $pac_type == application/x-ns-proxy-autoconfig ]] && grep -q "PROXY $http_proxy" "$run/pac.js"; then
  ok "the web UI serves the PAC script, which names the HTTP proxy"
else
  bad "PAC script at $pac_url (type '$pac_type')"
fi

# While connected, the client points Windows' proxy setting at the PAC script through its
# helper. Wine's WinINet takes the per-connection options without storing the script's
# address, so what the setting holds cannot be read back here: the helper must have run
# for this run's script and reported success.
if wait_for_line "$run/client.log" "Command .*pac-cmd.exe output" 30 &&
  grep -q "Setting system proxy" "$run/client.log" &&
  ! grep -q "Unable to set system proxy" "$run/client.log"; then
  ok "the client set the Windows proxy setting through its helper"
else
  bad "the client did not set the Windows proxy setting (see client.log)"
fi

bytes=$((mib * 1048576))
speed=$(curl -sS --max-time 300 --socks5-hostname "$socks_proxy" -o /dev/null \
  -w '%{size_download} %{speed_download}' "http://www.youtube.com/bytes/$bytes") || speed=
if [[ ${speed%% *} == "$bytes" ]]; then
  ok "single stream through the SOCKS proxy and the tunnel: $mib MiB at $(awk -v s="${speed#* }" \
    'BEGIN { printf "%.1f", s / 1048576 }') MiB/s"
else
  bad "the $mib MiB download through the tunnel ended early ($speed)"
fi
finish
