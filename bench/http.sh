#!/bin/sh
# HTTP throughput of `zar serve` on loopback beside nginx on the same machine:
# wrk against /healthz and a small JSON route of zar, and against nginx serving a
# static file of the same size as each reply; prints requests per second and the
# ratio zar/nginx (goal: at least 0.9 for /healthz, 0.70 for the JSON route), then one
# row per route (bench_row).
# Needs wrk and nginx (Debian packages: wrk nginx).
# Usage: bench/http.sh [build-dir]   (environment: DURATION=10s THREADS=2 CONNS=64)
set -eu
. "$(dirname "$0")/lib.sh"
bench_wrk_setup "${1:-build}"
zar_port=${ZAR_PORT:-17310}
nginx_port=${NGINX_PORT:-17311}

work=$(mktemp -d "${TMPDIR:-/tmp}/zar-http-bench.XXXXXX")
zar_pid=
nginx_pid=
cleanup() {
  [ -n "$zar_pid" ] && kill "$zar_pid" 2>/dev/null && wait "$zar_pid" 2>/dev/null
  [ -n "$nginx_pid" ] && kill "$nginx_pid" 2>/dev/null
  # The master's own record: the pid of the shell's job may be gone by now.
  [ -s "$work/nginx/nginx.pid" ] && kill "$(cat "$work/nginx/nginx.pid")" 2>/dev/null
  rm -rf "$work"
}
trap cleanup EXIT INT TERM

# A project with sign-in off, served on loopback.
mkdir -p "$work/project" "$work/www" "$work/nginx"
(cd "$work/project" && "$zar" init </dev/null >/dev/null)
"$zar" --root "$work/project" serve --port "$zar_port" >"$work/serve.log" 2>&1 &
zar_pid=$!
bench_wait "http://127.0.0.1:$zar_port/healthz" "$work/serve.log"

# nginx serves one static file per zar route, each the size of zar's reply body.
routes="/healthz /api/v1/project"
for route in $routes; do
  name=$(echo "$route" | tr '/' '_')
  curl -fsS "http://127.0.0.1:$zar_port$route" >"$work/www/$name.json"
done
bench_nginx "$work" "$work/www" "$nginx_port" application/json /_healthz.json

printf '%-18s %8s %12s %12s %7s  %s\n' route bytes "zar req/s" "nginx req/s" ratio load
rows=
for route in $routes; do
  name=$(echo "$route" | tr '/' '_')
  bytes=$(wc -c <"$work/www/$name.json")
  z=$(bench_rps "http://127.0.0.1:$zar_port$route")
  n=$(bench_rps "http://127.0.0.1:$nginx_port/$name.json")
  ratio=$(echo "scale=2; $z / $n" | bc)
  printf '%-18s %8s %12s %12s %7s  %s\n' "$route" "$bytes" "$z" "$n" "$ratio" "$(cut -d' ' -f1-3 /proc/loadavg)"
  goal=">= 0.70"
  [ "$route" = /healthz ] && goal=">= 0.9"
  rows="$rows$(bench_row "http $route, $conns connections" "$(printf '%.0f' "$z") req/s" \
    "$(printf '%.0f' "$n") req/s (nginx)" "$(printf '%.2f' "$ratio")" "$goal")
"
done
printf '%s' "$rows"
