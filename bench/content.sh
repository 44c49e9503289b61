#!/bin/sh
# File content over HTTP: `zar serve` answering GET /api/v1/content/PATH beside nginx
# serving the same file from the same tree, on a project holding a copy of
# /usr/include. Prints requests per second of both at each connection count (CONNS_LIST,
# default "64 256"), their ratio and the load average, then one row per figure.
# Goal: at least 0.6 of nginx.
# Needs wrk and nginx (Debian packages: wrk nginx-light).
# Usage: bench/content.sh [build-dir]   (environment: FILE=include/stdio.h DURATION=10s THREADS=2)
set -eu
. "$(dirname "$0")/lib.sh"
bench_wrk_setup "${1:-build}"
file=${FILE:-include/stdio.h}
zar_port=${ZAR_PORT:-17330}
nginx_port=${NGINX_PORT:-17331}
bench_workdir content

p="$work/project"
mkdir -p "$p"
cp -a /usr/include "$p/"
find "$p" -type l -delete
(cd "$p" && "$zar" init </dev/null >/dev/null && "$zar" scan >/dev/null 2>&1)
"$zar" --root "$p" serve --port "$zar_port" >"$work/serve.log" 2>&1 &
pids="$pids $!"
bench_wait "http://127.0.0.1:$zar_port/healthz" "$work/serve.log"
bench_nginx "$work" "$p" "$nginx_port" text/plain "/$file"
pids="$pids $nginx_pid"
curl -fsS "http://127.0.0.1:$zar_port/api/v1/content/$file" | cmp -s - "$p/$file" ||
  { echo "zar's body differs from the file" >&2; exit 1; }

bytes=$(wc -c <"$p/$file")
rows=
printf '%-6s %-32s %8s %10s %12s %7s  %s\n' conns route bytes "zar req/s" "nginx req/s" ratio load
for conns in ${CONNS_LIST:-64 256}; do
  z=$(bench_rps "http://127.0.0.1:$zar_port/api/v1/content/$file")
  ng=$(bench_rps "http://127.0.0.1:$nginx_port/$file")
  ratio=$(echo "scale=4; $z / $ng" | bc)
  load=$(cut -d' ' -f1-3 /proc/loadavg)
  printf '%-6s %-32s %8s %10s %12s %7s  %s\n' "$conns" "/api/v1/content/$file" "$bytes" "$z" "$ng" "$ratio" "$load"
  rows="$rows$(bench_row "content $file, $conns connections" "$(printf '%.0f' "$z") req/s" \
    "$(printf '%.0f' "$ng") req/s (nginx)" "$(printf '%.4f' "$ratio")" ">= 0.6")
"
done
printf '%s' "$rows"
