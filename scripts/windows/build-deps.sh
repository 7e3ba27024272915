#!/usr/bin/env bash
# Cross-builds the Windows build's libraries from Debian's own sources with the i686 mingw-w64
# compiler (posix threads): OpenSSL and bzip2 from the source packages of the versions this
# machine runs, GoogleTest from the sources of the googletest package; Boost, nlohmann-json and
# fmt are Debian's headers, linked into the tree. Prints the directory that holds them.
#
# The directory is keyed by every input's version, under $MORAVEL_WINDOWS_DEPS_ROOT (default
# ~/.cache/moravel-windows-deps), so another clone on the same machine reuses it; a build that
# did not finish leaves no directory behind that would be taken for a complete one.
set -euo pipefail
jobs=${MORAVEL_JOBS:-10}
root=${MORAVEL_WINDOWS_DEPS_ROOT:-$HOME/.cache/moravel-windows-deps}
cross=i686-w64-mingw32

version() { dpkg-query -W -f='${Version}' "$1"; }
openssl_v=$(version openssl)
bzip2_v=$(version bzip2)
gtest_v=$(version googletest)
gcc_v=$(version "g++-mingw-w64-i686-posix")
key=$(printf 'openssl-%s_bzip2-%s_googletest-%s_mingw-%s' "$openssl_v" "$bzip2_v" "$gtest_v" "$gcc_v" |
      tr -c 'A-Za-z0-9._+\n-' '_')
out=$root/$key
if [ -f "$out/complete" ]; then
  echo "$out"
  exit 0
fi

mkdir -p "$root"
work=$(mktemp -d "$root/.build.XXXXXX")
trap 'rm -rf "$work"' EXIT
stage=$work/out
mkdir -p "$stage/include" "$stage/lib"
cc="$cross-gcc-posix"
cxx="$cross-g++-posix"

# Source packages of exactly the installed versions (the deb-src entries come from set-up).
(cd "$work" && apt-get source -qq --download-only "openssl=$openssl_v" "bzip2=$bzip2_v" >&2 &&
  dpkg-source -x openssl_*.dsc openssl >/dev/null 2>&1 &&
  dpkg-source -x bzip2_*.dsc bzip2 >/dev/null 2>&1)

# OpenSSL: static libraries only, with its x86 assembly. Debian's patch that makes that assembly
# position-independent writes ELF relocations, which a COFF object cannot hold: it comes off.
(cd "$work/openssl" &&
  patch -R -p1 -s <debian/patches/pic.patch &&
  CC=$cc CXX=$cxx AR=$cross-ar RANLIB=$cross-ranlib RC=$cross-windres \
    ./Configure mingw no-shared no-tests no-engine no-module \
      --prefix="$stage" --libdir=lib >&2 &&
  make -s -j"$jobs" build_libs >&2 &&
  make -s install_dev >&2)

# bzip2: the library's seven files, as its own Makefile lists them.
(cd "$work/bzip2" &&
  for f in blocksort huffman crctable randtable compress decompress bzlib; do
    "$cc" -O2 -D_FILE_OFFSET_BITS=64 -c "$f.c" -o "$f.o"
  done &&
  "$cross-ar" rcs "$stage/lib/libbz2.a" blocksort.o huffman.o crctable.o randtable.o \
    compress.o decompress.o bzlib.o &&
  cp bzlib.h "$stage/include/")

# GoogleTest and GoogleMock from the sources Debian ships, through the same toolchain file.
here=$(cd "$(dirname "$0")" && pwd)
cmake -S /usr/src/googletest -B "$work/gtest" -G Ninja -DCMAKE_BUILD_TYPE=Release \
  -DCMAKE_TOOLCHAIN_FILE="$here/../../cmake/mingw-i686.cmake" \
  -DCMAKE_INSTALL_PREFIX="$stage" -Dgtest_disable_pthreads=OFF >&2
ninja -C "$work/gtest" -j"$jobs" install >&2

# Debian's header-only libraries, seen by the cross compiler without the rest of /usr/include.
for d in boost nlohmann fmt; do
  ln -s "/usr/include/$d" "$stage/include/$d"
done

touch "$stage/complete"
rm -rf "$out"
mv "$stage" "$out"
echo "$out"
