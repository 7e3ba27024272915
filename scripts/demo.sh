#!/usr/bin/env bash
# The demo: builds Moravel and the reference service, runs both on this machine (the service
# on the local deployment's fronts, the client headless with a fresh home) and shows how to
# send traffic through the client's proxies. Ctrl-C stops both.
#
# The client sets the system proxy while it is connected, but here only on a desktop of the
# demo's own (GSettings on the keyfile backend in the demo's temporary directory): the
# desktop settings of whoever runs the demo are never touched.
#
#   scripts/demo.sh           run until Ctrl-C
#   scripts/demo.sh --check   run the example requests, check where each went, and exit
#                             0 when everything that exists works, 1 otherwise
set -euo pipefail
cd "$(dirname "$0")/.."

check=0
case "${1:-}" in
  "") ;;
  --check) check=1 ;;
  *) echo "usage: $0 [--check]" >&2; exit 2 ;;
esac

scripts/build.sh
build=${MORAVEL_BUILD_DIR:-build}
service_bin=$build/refservice/moravel-refservice
client_bin=$build/moravel
deployment=$build/deployment

run=$(mktemp -d "${TMPDIR:-/tmp}/moravel-demo.XXXXXX")
mkdir -p "$run/home" "$run/state"
service_pid=
client_pid=

stop() {
  local pid
  for pid in $client_pid $service_pid; do kill -TERM "$pid" 2>/dev/null || true; done
  for pid in $client_pid $service_pid; do wait "$pid" 2>/dev/null || true; done
  client_pid= service_pid=
}
trap stop EXIT
trap 'echo; echo "stopping..."; exit 0' INT TERM

# value KEY: a string member of the client's configuration.
value() { python3 -c 'import json,sys; print(json.load(open(sys.argv[1]))[sys.argv[2]])' resources/config.json "$1"; }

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

# catches_term PID: whether the process has installed its SIGTERM handler, which the client
# does once every start-up step has succeeded.
catches_term() {
  local mask
  mask=$(awk '/^SigCgt:/ {print $2}' "/proc/$1/status" 2>/dev/null) || return 1
  [[ -n $mask ]] && (( (16#$mask >> 14) & 1 ))
}

fail() {
  echo "FAILED: $*" >&2
  echo "logs: $run" >&2
  exit 1
}

# The fronts' CA joins the system's, so the client trusts the local fronts.
system_ca=/etc/ssl/certs/ca-certificates.crt
{ [[ -f $system_ca ]] && cat "$system_ca"; cat "$deployment/front-ca.crt"; } >"$run/ca-bundle.crt"

# Every name the tunnel carries is served by the service's own origin: this machine may
# reach no public host.
# The Alipay authorisation page is served over plain HTTP on a loopback port of its own: the
# user's desktop browser does not trust the deployment's front CA.
"$service_bin" --deployment "$deployment" --state "$run/state" --origin '*=origin' \
  --pay-listen 127.0.0.1:0 >"$run/refservice.log" 2>&1 &
service_pid=$!
wait_for_line "$run/refservice.log" "ready:" "$service_pid" ||
  { cat "$run/refservice.log" >&2; fail "the reference service did not start"; }
ready=$(grep -m1 "ready:" "$run/refservice.log")
front=$(grep -o 'front=[^ ]*' <<<"$ready" | head -1 | cut -d= -f2)
origin=$(grep -o 'origin=[^ ]*' <<<"$ready" | head -1 | cut -d= -f2)
pay=$(grep -o 'pay=[^ ]*' <<<"$ready" | head -1 | cut -d= -f2)

# The demo's own desktop settings: see the top of this file.
desktop_env=(XDG_CONFIG_HOME="$run/config" GSETTINGS_BACKEND=keyfile XDG_CURRENT_DESKTOP=GNOME)
# desktop_get KEY: the system proxy setting KEY on the demo's desktop, as gsettings prints it.
desktop_get() { env "${desktop_env[@]}" gsettings get org.gnome.system.proxy "$1"; }

env HOME="$run/home" XDG_DATA_HOME="$run/home/.local/share" SSL_CERT_FILE="$run/ca-bundle.crt" \
  "${desktop_env[@]}" "$client_bin" -cmd >"$run/client.log" 2>&1 &
client_pid=$!
for ((i = 0; i < 300; i++)); do
  catches_term "$client_pid" && break
  kill -0 "$client_pid" 2>/dev/null || break
  sleep 0.1
done
if ! catches_term "$client_pid" || grep -q "client init error" "$run/client.log"; then
  cat "$run/client.log" >&2
  fail "the client did not start"
fi

# The web UI's port and path prefix are new at every start: the client logs the purchase page.
webui_url=$(grep -m1 -o 'web UI at [^ ]*' "$run/client.log" | cut -d' ' -f4)
[[ -n $webui_url ]] || { cat "$run/client.log" >&2; fail "the client logged no web UI address"; }
webui_base=${webui_url%payment/purchase}

http_proxy_addr=$(value httpAddr)
socks_proxy_addr=$(value socksAddr)
listed="http://www.youtube.com/"
listed_https="https://www.youtube.com/"
unlisted="http://$origin/"
# The service's origin answers HTTPS with certificates of the deployment's origin CA, which
# only those who ask for it trust.
origin_ca=$(cd "$deployment" && pwd)/origin-ca.crt

echo
echo "Moravel is running against the reference service."
echo "  HTTP proxy:   $http_proxy_addr"
echo "  SOCKS5 proxy: $socks_proxy_addr"
echo "  webui: $webui_url"
echo "  sign in or sign up: ${webui_base}account/entry"
echo "  purchase history:   ${webui_base}payment/history"
echo "  Open the webui address in a browser, sign up, and buy a plan with Alipay: the service's"
echo "  authorisation page (http://$pay/pay/alipay) sends you back to the history. Paying by card"
echo "  needs the payment provider's browser library from the Internet."
echo
echo "Through the tunnel (www.youtube.com is on the blocked-domain list):"
echo "  curl -x http://$http_proxy_addr $listed"
echo "HTTPS through the tunnel (the origin's certificates come from the deployment's origin CA):"
echo "  curl --cacert $origin_ca -x http://$http_proxy_addr $listed_https"
echo "  curl --cacert $origin_ca --socks5-hostname $socks_proxy_addr $listed_https"
echo "Directly (a local address is not on the list):"
echo "  curl --socks5-hostname $socks_proxy_addr $unlisted"
echo
# The setting follows the first tunnel: the helper runs once the client is connected.
wait_for_line "$run/client.log" "Serving PAC file at" "$client_pid" || true
wait_for_line "$run/client.log" "Command .* output\\|Unable to set system proxy" "$client_pid" || true
echo "System proxy, on the demo's private desktop settings (GSettings keyfile in $run/config,"
echo "not yours): mode $(desktop_get mode), autoconfig-url $(desktop_get autoconfig-url)"
echo
echo "logs: $run"

# streams_to TARGET: how many tunnel streams the service logged for TARGET.
streams_to() { grep -c "stream to $1 " "$run/refservice.log" || true; }

if ((check)); then
  ok=1
  echo
  echo "ok: reference service up ($ready)"
  echo "ok: client started"
  api=$(curl -sS --max-time 10 --cacert "$deployment/front-ca.crt" -H 'Host: api.moravel.test' \
    -o /dev/null -w '%{http_code}' -X POST -d '{}' "https://$front/proxy/list") || api=000
  # The API refuses a request without a credential; any answer shows it works behind the front.
  if [[ $api != 000 && $api != 404 ]]; then
    echo "ok: control API answers through the front $front (status $api)"
  else
    echo "FAILED: control API through the front $front (status $api)"
    ok=0
  fi
  ping=$(curl -sS --noproxy '*' --max-time 10 -o /dev/null -w '%{http_code}' "${webui_base}ping") || ping=000
  pac_type=$(curl -sS --noproxy '*' --max-time 10 -o /dev/null -w '%{content_type}' "${webui_base}mvx.pac") || pac_type=
  if [[ $ping == 200 && $pac_type == application/x-ns-proxy-autoconfig ]]; then
    echo "ok: web UI answers at $webui_base (ping, PAC script)"
  else
    echo "FAILED: web UI at $webui_base (ping $ping, PAC type '$pac_type')"
    ok=0
  fi
  if wait_for_line "$run/client.log" "tunnel established" "$client_pid"; then
    echo "ok: the client's first tunnel stands"
  else
    echo "FAILED: the client got no tunnel"
    ok=0
  fi
  # check NAME URL TARGET TUNNELLED CURL-PROXY-OPTIONS...: fetches URL through the client and
  # compares the service's stream count for TARGET before and after.
  check() {
    local name=$1 url=$2 target=$3 tunnelled=$4 before after body
    shift 4
    before=$(streams_to "$target")
    body=$(curl -sS --max-time 30 "$@" "$url") || body=
    after=$(streams_to "$target")
    if [[ -z $body ]]; then
      echo "FAILED: $url $name (no answer)"
      ok=0
    elif ((tunnelled && after > before)); then
      echo "ok: $url $name went through the tunnel"
    elif ((!tunnelled && after == before)); then
      echo "ok: $url $name went directly"
    else
      echo "FAILED: $url $name (service streams $before -> $after)"
      ok=0
    fi
  }
  check "via the HTTP proxy" "$listed" "www.youtube.com:80" 1 -x "http://$http_proxy_addr"
  check "via the SOCKS5 proxy" "$listed" "www.youtube.com:80" 1 --socks5-hostname "$socks_proxy_addr"
  check "via the HTTP proxy" "$listed_https" "www.youtube.com:443" 1 --cacert "$origin_ca" \
    -x "http://$http_proxy_addr"
  check "via the SOCKS5 proxy" "$listed_https" "www.youtube.com:443" 1 --cacert "$origin_ca" \
    --socks5-hostname "$socks_proxy_addr"
  check "via the HTTP proxy" "$unlisted" "$origin" 0 -x "http://$http_proxy_addr"
  check "via the SOCKS5 proxy" "$unlisted" "$origin" 0 --socks5-hostname "$socks_proxy_addr"
  # The system proxy on the demo's private desktop: this run's PAC URL while connected,
  # nothing once the client has stopped.
  want_pac="'${webui_base}mvx.pac'"
  if [[ $(desktop_get mode) == "'auto'" && $(desktop_get autoconfig-url) == "$want_pac" ]]; then
    echo "ok: the system proxy points at $want_pac while connected"
  else
    echo "FAILED: system proxy while connected: mode $(desktop_get mode), url $(desktop_get autoconfig-url)"
    ok=0
  fi
  # After the proxy checks, since the sign-up restarts the backend. A new user signs up, buys the
  # first plan with Alipay through the service's authorisation
  # page and finds it in the history, as a browser would do it (curl, straight to the UI).
  ui() { curl -sS --noproxy '*' --max-time 30 "$@"; }
  field() { python3 -c 'import json,sys; print(json.load(sys.stdin)[sys.argv[1]])' "$1"; }
  demo_user="demo-$RANDOM$RANDOM"
  paid=0 flow=
  signup=$(ui -H 'Content-Type: application/json; charset=utf-8' \
    -d "{\"username\":\"$demo_user\",\"password\":\"pw\",\"password2\":\"pw\"}" "${webui_base}account/signup") || signup=
  if [[ $(field Retcode <<<"$signup" 2>/dev/null) == 0 ]]; then
    order=$(ui "${webui_base}payment/plan" | python3 -c 'import json,sys; v=json.load(sys.stdin)[0]; print(json.dumps(
      {"Price": v["price"], "Currency": v["currency"], "SubscriptionPlan": v["name"], "SubscriptionTime": v["time"]}))') || order=
    flow=$(ui -H 'Content-Type: application/json; charset=utf-8' -d "$order" "${webui_base}payment/stripe/alipay") || flow=
    authorise=$(field Redirect <<<"$flow" 2>/dev/null) || authorise=
    if [[ $authorise == "http://$pay/pay/alipay?id="* ]] && ui "$authorise" | grep -q 'id="confirm"'; then
      back=$(ui -o /dev/null -w '%{redirect_url}' --data-urlencode "id=${authorise#*\?id=}" \
        "http://$pay/pay/alipay/confirm") || back=
      [[ $back == "${webui_base}payment/history" ]] && ui "$back" | grep -q '<td>succeeded</td>' && paid=1
    fi
  fi
  if ((paid)); then
    echo "ok: a new user bought a plan with Alipay at http://$pay/pay/alipay and found it in the history"
  else
    echo "FAILED: sign-up and Alipay purchase through the web UI (reply: ${flow:-$signup})"
    ok=0
  fi
  kill -TERM "$client_pid"
  wait "$client_pid" 2>/dev/null || true
  client_pid=
  if [[ $(desktop_get mode) == "'none'" && $(desktop_get autoconfig-url) == "''" ]]; then
    echo "ok: the system proxy setting is removed after the client stopped"
  else
    echo "FAILED: system proxy after the stop: mode $(desktop_get mode), url $(desktop_get autoconfig-url)"
    ok=0
  fi
  ((ok)) && { echo "check passed"; exit 0; }
  echo "check failed; logs: $run"
  exit 1
fi

echo "Ctrl-C stops both."
wait "$client_pid" || true
