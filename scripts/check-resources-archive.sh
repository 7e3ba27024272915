#!/usr/bin/env bash
# Checks a packed resource archive: ustar, regular files only with neutral metadata, and every
# file the program or its web pages need from the build (not the later web and locale files,
# which their own tests cover).
# Usage: check-resources-archive.sh ARCHIVE.tar
set -euo pipefail

tar_file=${1:?usage: $0 ARCHIVE.tar}
[[ -f $tar_file ]] || { echo "FAIL: $tar_file does not exist (build it first)"; exit 1; }

fail=0
bad() { echo "FAIL: $*"; fail=1; }

magic=$(dd if="$tar_file" bs=1 skip=257 count=8 status=none | od -An -c | tr -s ' ')
[[ $magic == " u s t a r \\0 0 0" ]] || bad "first header is not ustar (magic:$magic)"

# Fields: mode, owner/group, size, date, time, name.
listing=$(TZ=UTC0 tar --numeric-owner --full-time -tvf "$tar_file")
while read -r mode owner _ date time name; do
  [[ $mode == ---------- ]] || bad "$name: mode $mode (want a regular file with mode 0)"
  [[ $owner == 0/0 ]] || bad "$name: owner $owner"
  [[ "$date $time" == "1970-01-01 00:00:00" ]] || bad "$name: mtime $date $time"
  [[ $name != ./* && $name != /* ]] || bad "$name: name must be relative without ./"
done <<<"$listing"

names=$(tar -tf "$tar_file")
dups=$(sort <<<"$names" | uniq -d)
[[ -z $dups ]] || bad "duplicate entries: $dups"

sb=web/static/sb
want=(config.json certs/root.crt certs/public.pem data/domains.txt helpers/pac-cmd
      systray/libmoravel-tray.so
      "$sb/dist/css/sb-admin-2.min.css" "$sb/dist/js/sb-admin-2.min.js"
      "$sb/vendor/bootstrap/css/bootstrap.min.css" "$sb/vendor/bootstrap/js/bootstrap.min.js"
      "$sb/vendor/font-awesome/css/font-awesome.min.css"
      "$sb/vendor/font-awesome/css/font-awesome.css.map"
      "$sb/vendor/font-awesome/fonts/FontAwesome.otf"
      "$sb/vendor/jquery/jquery.min.js"
      "$sb/vendor/metisMenu/metisMenu.min.css" "$sb/vendor/metisMenu/metisMenu.min.js"
      web/static/vendor/html5shiv.min.js web/static/vendor/respond.min.js)
for state in connected error stopped; do
  for size in 24 32 128; do want+=("icons/$state/$size.ico"); done
done
for ext in eot svg ttf woff woff2; do
  want+=("$sb/vendor/bootstrap/fonts/glyphicons-halflings-regular.$ext"
         "$sb/vendor/font-awesome/fonts/fontawesome-webfont.$ext")
done
for w in "${want[@]}"; do
  grep -qxF -- "$w" <<<"$names" || bad "missing $w"
done

# The domain list is read line by line as names: a stray blank, capital or space would be a name
# that never matches. Names are ASCII (punycode for internationalised ones), as hosts arrive.
domains=$(tar -xOf "$tar_file" data/domains.txt 2>/dev/null || true)
if [[ -n $domains ]]; then
  LC_ALL=C grep -n -e '^$' -e '[^a-z0-9.-]' <<<"$domains" | head -5 | sed 's/^/FAIL: domains.txt line /' \
    | grep . && fail=1
  dup_domains=$(sort <<<"$domains" | uniq -d | head -5)
  [[ -z $dup_domains ]] || bad "duplicate domains: $dup_domains"
  LC_ALL=C sort -c <<<"$domains" 2>/dev/null || bad "domains.txt is not sorted"
  # The list is generated from the gfwlist rules; a few hundred names would mean the rules were
  # lost on the way (an undecoded file, a broken converter).
  count=$(wc -l <<<"$domains")
  ((count >= 4000)) || bad "domains.txt has $count names (want at least 4000)"
fi

if ((fail)); then exit 1; fi
echo "OK: $(wc -l <<<"$names") entries"
