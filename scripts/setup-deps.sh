#!/usr/bin/env bash
# Installs what a fresh Debian 12 machine lacks to build, test and run Moravel.
# Idempotent: installs a package only when what it provides is missing; quiet when all is there.
# --windows adds what the Windows stage needs: the i686 mingw-w64 cross compiler, Wine with its
# 32-bit half, and the source packages the cross-built libraries come from.
set -euo pipefail
windows=0
[ "${1:-}" = --windows ] && windows=1

need=()
have_pkg() { dpkg-query -W -f='${Status}' "$1" 2>/dev/null | grep -q 'install ok installed'; }
want() { have_pkg "$1" || need+=("$1"); }

command -v cmake >/dev/null || need+=(cmake)
command -v ninja >/dev/null || need+=(ninja-build)
command -v g++ >/dev/null || need+=(g++)
command -v tar >/dev/null || need+=(tar)
command -v openssl >/dev/null || need+=(openssl)
command -v curl >/dev/null || need+=(curl)
command -v ss-server >/dev/null || need+=(shadowsocks-libev)
command -v bsdiff >/dev/null || need+=(bsdiff)
command -v python3 >/dev/null || need+=(python3)
command -v ccache >/dev/null || need+=(ccache)
# The browser tests drive Debian's Chromium (never a downloaded one); the CJK fonts let the
# Chinese pages render as a reader sees them, in tests and screenshots alike.
command -v chromium >/dev/null || need+=(chromium)
# certutil: the browser tests let Chromium trust the test origin's CA in a home of their own.
command -v certutil >/dev/null || need+=(libnss3-tools)
want fonts-noto-cjk
# The fuzz targets: clang 16 (Debian's default clang 14 cannot build our C++23) and its
# libFuzzer and sanitizer runtimes, which clang-16 does not pull in by itself.
command -v clang++-16 >/dev/null || need+=(clang-16)
want libclang-rt-16-dev
# The native tray library (GTK 3, Ayatana AppIndicator), and the desktop test's X server, tray
# host and pointer driver; xwd takes its screenshot.
for p in libgtk-3-dev libayatana-appindicator3-dev; do want "$p"; done
command -v Xvfb >/dev/null || need+=(xvfb)
command -v trayer >/dev/null || need+=(trayer)
command -v xdotool >/dev/null || need+=(xdotool)
command -v xwd >/dev/null || need+=(x11-apps)
for p in libboost1.81-dev libssl-dev nlohmann-json3-dev libfmt-dev libbz2-dev \
         libgtest-dev libgmock-dev libbenchmark-dev pkg-config ca-certificates; do
  want "$p"
done
# The system-proxy helper is built on GIO's GSettings; its tests and the demo read the
# setting back with the gsettings tool, from the desktop schemas.
for p in libglib2.0-dev libglib2.0-bin gsettings-desktop-schemas; do
  want "$p"
done
# The network lab (tests/network, scripts/netlab.sh): namespaces joined by links that VDE's
# wirefilter delays (this kernel has no netem), nftables for loss and cuts, ping for the round trip.
command -v ip >/dev/null || need+=(iproute2)
command -v nft >/dev/null || need+=(nftables)
command -v ping >/dev/null || need+=(iputils-ping)
{ command -v vde_switch && command -v wirefilter; } >/dev/null || need+=(vde2)
# These machines bring Node.js and npm from elsewhere; Debian's npm would conflict with them.
command -v npm >/dev/null || need+=(nodejs npm)

update=0
if ((windows)); then
  for p in g++-mingw-w64-i686-posix mingw-w64-i686-dev wine dpkg-dev googletest; do want "$p"; done
  # wine32 is an i386 package: the machine needs that architecture first.
  if ! dpkg --print-foreign-architectures | grep -qx i386; then
    dpkg --add-architecture i386
    update=1
  fi
  have_pkg wine32:i386 || need+=(wine32:i386)
  # Source entries beside the machine's own binary ones, the same archives and suites.
  if [ -f /etc/apt/sources.list.d/debian.sources ]; then
    src=/etc/apt/sources.list.d/moravel-deb-src.sources
    [ -f "$src" ] || { sed -e 's/^Types: deb$/Types: deb-src/' /etc/apt/sources.list.d/debian.sources >"$src"; update=1; }
  elif [ -f /etc/apt/sources.list ]; then
    src=/etc/apt/sources.list.d/moravel-deb-src.list
    [ -f "$src" ] || { sed -n -e 's/^deb /deb-src /p' /etc/apt/sources.list >"$src"; update=1; }
  fi
fi

export DEBIAN_FRONTEND=noninteractive
if ((${#need[@]} || update)); then
  apt-get update -qq
fi
if ((${#need[@]})); then
  apt-get install -y -qq --no-install-recommends "${need[@]}" >/dev/null
fi
