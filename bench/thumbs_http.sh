#!/bin/sh
# Thumbnail GET latency of `zar serve` on loopback beside nginx serving the same JPEG:
# the median (p50) of a cached hit (one file asked again and again), of a cold draw
# (every file asked once: a JPEG decoded, scaled and encoded in process, or a text
# card drawn), and of nginx sending the thumbnail's bytes as a static file. Requests
# go one after another over one kept-alive connection per run.
# Needs curl and nginx (Debian packages: curl nginx-light).
# Usage: bench/thumbs_http.sh [build-dir]   (environment: N=200)
set -eu
. "$(dirname "$0")/lib.sh"
build=${1:-build}
zar=$(cd "$build/bin" 2>/dev/null && pwd)/zar
n=${N:-200}
zar_port=${ZAR_PORT:-17320}
nginx_port=${NGINX_PORT:-17321}
nginx=$(command -v nginx || echo /usr/sbin/nginx)

for tool in curl "$nginx" "$zar"; do
  command -v "$tool" >/dev/null 2>&1 || [ -x "$tool" ] || { echo "missing: $tool (apt install nginx-light curl)" >&2; exit 1; }
done

work=$(mktemp -d "${TMPDIR:-/tmp}/zar-thumbs-bench.XXXXXX")
zar_pid=
nginx_pid=
cleanup() {
  [ -n "$zar_pid" ] && kill "$zar_pid" 2>/dev/null && wait "$zar_pid" 2>/dev/null
  [ -n "$nginx_pid" ] && kill "$nginx_pid" 2>/dev/null
  [ -s "$work/nginx/nginx.pid" ] && kill "$(cat "$work/nginx/nginx.pid" 2>/dev/null)" 2>/dev/null
  rm -rf "$work"
}
trap cleanup EXIT INT TERM

mkdir -p "$work/project" "$work/www" "$work/nginx"
(cd "$work/project" && "$zar" init </dev/null >/dev/null)
# The files are made after the server started and no scan runs, so nothing warms the
# thumbnails before the cold requests.
ZAR_SCAN_PREWARM_THUMBS=false "$zar" --root "$work/project" serve --port "$zar_port" >"$work/serve.log" 2>&1 &
zar_pid=$!
bench_wait "http://127.0.0.1:$zar_port/healthz" "$work/serve.log"

# One text card gives the JPEG every other run uses: the photo copies and nginx's file.
printf 'a card\nof three\nlines\n' >"$work/project/seed.txt"
curl -fsS "http://127.0.0.1:$zar_port/api/v1/thumb/seed.txt" >"$work/www/thumb.jpg"
mkdir -p "$work/project/cold" "$work/project/cards"
k=0
while [ "$k" -lt "$n" ]; do
  cp "$work/www/thumb.jpg" "$work/project/cold/p$k.jpg"
  printf 'note %s\nsecond line\n' "$k" >"$work/project/cards/n$k.txt"
  k=$((k + 1))
done

bench_nginx "$work" "$work/www" "$nginx_port" image/jpeg /thumb.jpg

# The median time_total in microseconds of the URLs in the file $1, fetched in order
# by one curl over one connection.
p50() {
  sed 's|.*|url = "&"\noutput = "/dev/null"|' "$1" >"$1.cfg"
  curl -fsS -K "$1.cfg" -w '%{time_total}\n' | sort -n |
    awk '{ t[NR] = $1 * 1000000 } END { print int(t[int((NR + 1) / 2)]) }'
}
urls() { # prefix, count, pattern with %d
  k=0
  while [ "$k" -lt "$2" ]; do
    printf "$1$3\n" "$k"
    k=$((k + 1))
  done
}

z="http://127.0.0.1:$zar_port/api/v1/thumb"
urls "$z/seed.txt" "$n" "" >"$work/hit.urls"
urls "$z/cold/p" "$n" "%d.jpg" >"$work/cold.urls"
urls "$z/cards/n" "$n" "%d.txt" >"$work/cards.urls"
urls "http://127.0.0.1:$nginx_port/thumb.jpg" "$n" "" >"$work/nginx.urls"

bytes=$(wc -c <"$work/www/thumb.jpg")
hit=$(p50 "$work/hit.urls")
cold=$(p50 "$work/cold.urls")
cards=$(p50 "$work/cards.urls")
static=$(p50 "$work/nginx.urls")
printf 'thumbnail %s bytes, %s requests each, p50 in microseconds\n' "$bytes" "$n"
printf '%-28s %10s\n' "zar cached hit" "$hit" "zar cold draw (jpeg)" "$cold" "zar cold draw (text card)" "$cards" \
  "nginx static jpeg" "$static"
printf '%-28s %10s\n' "cached hit / nginx" "$(echo "scale=2; $hit / $static" | bc)"
