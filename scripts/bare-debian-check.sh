#!/usr/bin/env bash
# Runs the README's test command on a bare Debian 12 while the demo runs beside it: a fresh
# bookworm (debootstrap's minbase with git and ca-certificates, from the mirror this machine's
# apt already uses) in a chroot, a clone of this checkout's current branch in it, and
# scripts/test.sh there as root, from nothing installed; meanwhile scripts/demo.sh of this
# checkout runs on the machine, on the network both share, with the product's fixed ports.
# At the end the demo must still be running and answering. Prints the seconds of each step
# and test.sh's stage times; exits with test.sh's status (or 1 when the demo failed).
# Everything happens in DIR (a new directory under /var/tmp by default), which is unmounted
# and removed at the end, unless --keep is given.
#
#   scripts/bare-debian-check.sh [--keep] [DIR]
#
# Needs root (debootstrap, chroot, mounts) and takes ten minutes or more: the cold run
# installs the compilers, Chromium, Wine and the rest, and builds everything. Only what is committed on
# the branch is checked. See docs/bare_debian.md.
set -euo pipefail
cd "$(dirname "$0")/.."
repo=$PWD

keep=0
if [[ ${1:-} == --keep ]]; then
  keep=1
  shift
fi
(($(id -u) == 0)) || { echo "needs root: debootstrap, chroot and mounts" >&2; exit 2; }
branch=$(git rev-parse --abbrev-ref HEAD)
[[ $branch != HEAD ]] || { echo "check out a branch first: the chroot clones it" >&2; exit 2; }

# The main archive's mirror from this machine's apt sources: a deb822 stanza or a one-line
# entry of type deb for bookworm.
mirror=$(
  for f in /etc/apt/sources.list.d/*.sources; do
    [[ -f $f ]] || continue
    awk -v RS= '
      /(^|\n)Types:[^\n]*[ \t]deb([ \t]|\n|$)/ && /(^|\n)Suites:[^\n]*[ \t]bookworm([ \t]|\n|$)/ {
        if (match($0, /(^|\n)URIs:[ \t]*[^ \t\n]+/)) {
          uri = substr($0, RSTART, RLENGTH); sub(/^\n?URIs:[ \t]*/, "", uri); print uri
        }
      }' "$f"
  done
  { cat /etc/apt/sources.list /etc/apt/sources.list.d/*.list 2>/dev/null || true; } |
    awk '$1 == "deb" { line = $0; sub(/\[[^]]*\]/, "", line); split(line, f); if (f[3] == "bookworm") print f[2] }'
)
mirror=${mirror%%$'\n'*}
[[ -n $mirror ]] || { echo "no bookworm entry of type deb in /etc/apt/sources.list(.d)" >&2; exit 2; }

dir=${1:-$(mktemp -d /var/tmp/moravel-bare.XXXXXX)}
mkdir -p "$dir"
dir=$(cd "$dir" && pwd)
root=$dir/root
[[ ! -e $root ]] || { echo "$root exists: give a new DIR" >&2; exit 2; }
demo_pid=
status=1
steps=()
step_start=$SECONDS
# step NAME: records the seconds since the previous step under NAME.
step() {
  steps+=("$(printf '%-22s %5d s' "$1" $((SECONDS - step_start)))")
  step_start=$SECONDS
}

# The processes whose root directory is the chroot: what the run there started and left.
chroot_pids() {
  local p
  for p in /proc/[0-9]*; do
    [[ $(readlink "$p/root" 2>/dev/null) == "$root" ]] && echo "${p#/proc/}"
  done
  return 0
}
mounted_under() { awk -v r="$root" '$2 == r || index($2, r "/") == 1 { print $2 }' /proc/mounts; }
cleanup() {
  local pids m
  if [[ -n $demo_pid ]]; then
    kill -TERM "$demo_pid" 2>/dev/null || true
    wait "$demo_pid" 2>/dev/null || true
  fi
  pids=$(chroot_pids)
  if [[ -n $pids ]]; then
    kill -TERM $pids 2>/dev/null || true
    sleep 2
    pids=$(chroot_pids)
    [[ -z $pids ]] || kill -KILL $pids 2>/dev/null || true
  fi
  # The deepest first.
  for m in $(mounted_under | sort -r); do umount "$m" || umount -l "$m" || true; done
  if [[ -n $(mounted_under) ]]; then
    echo "still mounted under $root, left in place:" >&2
    mounted_under >&2
  elif ((keep)); then
    echo "kept: $root (logs in $dir)"
  else
    rm -rf "$root"
    echo "logs: $dir"
  fi
}
trap cleanup EXIT

command -v debootstrap >/dev/null || {
  apt-get update -qq
  DEBIAN_FRONTEND=noninteractive apt-get install -y -qq --no-install-recommends debootstrap >/dev/null
}

echo "== debootstrap of bookworm into $root"
debootstrap --variant=minbase --include=git,ca-certificates bookworm "$root" "$mirror" \
  >"$dir/debootstrap.log" 2>&1 || { tail -n 20 "$dir/debootstrap.log"; exit 1; }
# What an installed system has and debootstrap does not write: the loopback names and the
# name servers. Packages start no services in the chroot, as in Debian's container images.
printf '127.0.0.1\tlocalhost\n::1\t\tlocalhost ip6-localhost ip6-loopback\n' >"$root/etc/hosts"
cp /etc/resolv.conf "$root/etc/resolv.conf"
# The certificate authorities this machine added to its own (a network that inspects HTTPS
# needs its own CA trusted): npm reaches its registry over HTTPS through the same network.
if compgen -G "/usr/local/share/ca-certificates/*.crt" >/dev/null; then
  mkdir -p "$root/usr/local/share/ca-certificates"
  cp /usr/local/share/ca-certificates/*.crt "$root/usr/local/share/ca-certificates/"
  chroot "$root" update-ca-certificates >>"$dir/debootstrap.log" 2>&1
fi
printf '#!/bin/sh\nexit 101\n' >"$root/usr/sbin/policy-rc.d"
chmod 755 "$root/usr/sbin/policy-rc.d"
# A machine's root is a mount point, which a chroot's is not: ip netns (the network lab's
# tests) makes / a slave mount before it mounts a namespace, and that needs one.
mount --bind "$root" "$root"
mount -t proc proc "$root/proc"
mount -t sysfs sysfs "$root/sys"
mount --bind /dev "$root/dev"
mount --bind /dev/pts "$root/dev/pts"
mount -t tmpfs -o mode=1777 tmpfs "$root/dev/shm"
git clone --quiet --branch "$branch" "$repo" "$root/root/moravel"
step debootstrap

echo "== the demo, beside it ($dir/demo.log)"
setsid scripts/demo.sh >"$dir/demo.log" 2>&1 &
demo_pid=$!
for ((i = 0; i < 36000; i++)); do
  grep -q "Ctrl-C stops both" "$dir/demo.log" && break
  kill -0 "$demo_pid" 2>/dev/null || { tail -n 30 "$dir/demo.log"; echo "the demo did not start" >&2; exit 1; }
  sleep 0.1
done
grep -q "Ctrl-C stops both" "$dir/demo.log" || { echo "the demo did not start within an hour" >&2; exit 1; }
step demo-start

echo "== scripts/test.sh in the chroot ($dir/test.log)"
test_status=0
chroot "$root" /usr/bin/env -i HOME=/root TERM=dumb PATH=/usr/local/sbin:/usr/local/bin:/usr/sbin:/usr/bin:/sbin:/bin \
  bash -c 'cd /root/moravel && scripts/test.sh' >"$dir/test.log" 2>&1 || test_status=$?
step test.sh

demo_ok=0
listed=$(grep -m1 -o 'curl -x http://[^ ]* http://[^ ]*' "$dir/demo.log" || true)
if kill -0 "$demo_pid" 2>/dev/null && [[ -n $listed ]] &&
  curl -sS --max-time 30 ${listed#curl } | grep -q "www.youtube.com"; then
  demo_ok=1
fi

echo
echo "== test.sh's last lines"
tail -n 40 "$dir/test.log"
echo
echo "== steps"
printf '%s\n' "${steps[@]}"
printf '%-22s %5d s\n' total "$SECONDS"
((demo_ok)) && echo "the demo ran throughout and still answers" || echo "FAILED: the demo is gone or does not answer"
((test_status == 0)) && echo "scripts/test.sh passed on a bare Debian 12" || echo "FAILED: scripts/test.sh (status $test_status)"
((test_status == 0 && demo_ok)) && status=0
exit "$status"
