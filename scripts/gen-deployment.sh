#!/usr/bin/env bash
# Generates the local deployment: the keys and certificates that the resource archive and the
# reference service share when no real deployment is given.
#
#   front-ca.crt, front-ca.key   CA of the local content-delivery fronts
#   front.crt, front.key         certificate the fronts serve (localhost, 127.0.0.1, ::1)
#   proxy-ca.crt, proxy-ca.key   CA of the proxy servers; packed as certs/root.crt
#   proxy.crt, proxy.key         certificate the proxy servers serve (localhost, 127.0.0.1, ::1,
#                                proxy.moravel.test)
#   update.key, update.pub       RSA-2048 update signing key; update.pub (PKIX PEM) is packed as
#                                certs/public.pem
#   origin-ca.crt, origin-ca.key CA with which the reference service's origin issues certificates
#                                for the HTTPS sites it stands in for; clients of the demo and
#                                the tests trust it explicitly, it is never packed
#
# Usage: gen-deployment.sh OUTDIR
# Does nothing when OUTDIR already holds every file. Otherwise it makes a complete new set, so
# that certificates and keys never come from two different runs.
set -euo pipefail

if (($# != 1)); then
  echo "usage: $0 OUTDIR" >&2
  exit 2
fi
out=$1
files=(front-ca.crt front-ca.key front.crt front.key proxy-ca.crt proxy-ca.key proxy.crt proxy.key
       update.key update.pub origin-ca.crt origin-ca.key)

missing=0
for f in "${files[@]}"; do
  [[ -s $out/$f ]] || missing=1
done
((missing)) || exit 0

command -v openssl >/dev/null || { echo "gen-deployment: openssl not found" >&2; exit 1; }

umask 077
mkdir -p "$out"
work=$(mktemp -d "$out/.gen.XXXXXX")
trap 'rm -rf "$work"' EXIT

days=3650
org="Moravel local deployment"

cat >"$work/ext.cnf" <<'EOF'
[ca]
basicConstraints = critical, CA:TRUE, pathlen:0
keyUsage = critical, keyCertSign, cRLSign
subjectKeyIdentifier = hash

[front]
basicConstraints = critical, CA:FALSE
keyUsage = critical, digitalSignature
extendedKeyUsage = serverAuth
subjectKeyIdentifier = hash
authorityKeyIdentifier = keyid
subjectAltName = DNS:localhost, IP:127.0.0.1, IP:0:0:0:0:0:0:0:1

[proxy]
basicConstraints = critical, CA:FALSE
keyUsage = critical, digitalSignature
extendedKeyUsage = serverAuth
subjectKeyIdentifier = hash
authorityKeyIdentifier = keyid
subjectAltName = DNS:localhost, DNS:proxy.moravel.test, IP:127.0.0.1, IP:0:0:0:0:0:0:0:1
EOF

serial() { echo "0x$(openssl rand -hex 16)"; }

# Runs openssl without its progress chatter, showing what it said only when it fails.
ossl() {
  local log
  if ! log=$(openssl "$@" 2>&1); then
    echo "$log" >&2
    return 1
  fi
}

ec_key() { ossl genpkey -algorithm EC -pkeyopt ec_paramgen_curve:P-256 -out "$1"; }

# make_ca NAME COMMON-NAME
make_ca() {
  ec_key "$work/$1.key"
  ossl req -new -key "$work/$1.key" -subj "/O=$org/CN=$2" -out "$work/$1.csr"
  ossl x509 -req -in "$work/$1.csr" -signkey "$work/$1.key" -days "$days" \
    -set_serial "$(serial)" -extfile "$work/ext.cnf" -extensions ca -out "$work/$1.crt"
}

# make_leaf NAME COMMON-NAME CA
make_leaf() {
  ec_key "$work/$1.key"
  ossl req -new -key "$work/$1.key" -subj "/O=$org/CN=$2" -out "$work/$1.csr"
  ossl x509 -req -in "$work/$1.csr" -CA "$work/$3.crt" -CAkey "$work/$3.key" -days "$days" \
    -set_serial "$(serial)" -extfile "$work/ext.cnf" -extensions "$1" -out "$work/$1.crt"
  ossl verify -CAfile "$work/$3.crt" "$work/$1.crt"
}

make_ca front-ca "Moravel Local Front CA"
make_leaf front localhost front-ca
make_ca proxy-ca "Moravel Local Proxy CA"
make_leaf proxy proxy.moravel.test proxy-ca
make_ca origin-ca "Moravel Local Origin CA"

ossl genpkey -algorithm RSA -pkeyopt rsa_keygen_bits:2048 -out "$work/update.key"
ossl pkey -in "$work/update.key" -pubout -out "$work/update.pub"

# Public halves are readable by anyone; private keys stay owner-only.
chmod 644 "$work"/*.crt "$work/update.pub"
for f in "${files[@]}"; do
  mv -f "$work/$f" "$out/$f"
done
echo "gen-deployment: new local deployment in $out"
