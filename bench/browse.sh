#!/bin/sh
# Folder listings of `zar serve` beside nginx serving the same bytes, on a real tree at
# two sizes: /usr/share/doc and /usr/include copied into a project once (1x) and then
# with more copies beside them (SCALES, default "1 4"). The first copy stays at the
# project's root, so `include` and the small folder hold the same files at every
# scale and only the rest of the volume grows: a listing that costs what the folder
# holds answers as fast at 4x as at 1x. Prints requests per second of zar and nginx,
# their ratio, the mean milliseconds of one zar request (one connection) and the load
# average, all from one run, at each count of connections, then one row per figure
# (bench_row).
# Needs wrk and nginx (Debian packages: wrk nginx-light).
# Usage: bench/browse.sh [build-dir]
#   (environment: SCALES="1 4" SMALL=include/linux/netfilter_ipv4 DURATION=10s THREADS=2 CONNS_LIST="64 256")
set -eu
. "$(dirname "$0")/lib.sh"
bench_wrk_setup "${1:-build}"
scales=${SCALES:-1 4}
small=${SMALL:-include/linux/netfilter_ipv4}
zar_port=${ZAR_PORT:-17320}
nginx_port=${NGINX_PORT:-17321}

work=$(mktemp -d "${TMPDIR:-/tmp}/zar-browse-bench.XXXXXX")
zar_pid=
nginx_pid=
# Each step may find its server gone already; under `set -e` a failed kill or the
# status of a stopped server would end the whole run between two scales.
stop_servers() {
  [ -n "$zar_pid" ] && { kill "$zar_pid" 2>/dev/null && wait "$zar_pid" 2>/dev/null || true; }
  [ -n "$nginx_pid" ] && { kill "$nginx_pid" 2>/dev/null || true; }
  # The master's own record: the pid of the shell's job may be gone by now.
  [ -s "$work/nginx/nginx.pid" ] && { kill "$(cat "$work/nginx/nginx.pid" 2>/dev/null)" 2>/dev/null || true; }
  zar_pid=
  nginx_pid=
  rm -f "$work/nginx/nginx.pid"
  sleep 0.2
}
cleanup() {
  stop_servers
  rm -rf "$work"
}
trap cleanup EXIT INT TERM

# Mean milliseconds of one request, one at a time (the time a user waits).
latency_ms() {
  wrk -t1 -c1 -d"${LAT_DURATION:-3s}" --latency "$1" | awk '
    /^ +Latency/ { v = $2; if (v ~ /us$/) { sub(/us$/, "", v); v /= 1000 } else if (v ~ /ms$/) { sub(/ms$/, "", v) }
                   else if (v ~ /s$/) { sub(/s$/, "", v); v *= 1000 } print v; exit }'
}

rows=
small_ms=
conns_list=${CONNS_LIST:-64 256}
first_conns=${conns_list%% *}
printf '%-5s %-6s %-36s %8s %10s %12s %7s %8s  %s\n' scale conns route bytes "zar req/s" "nginx req/s" ratio "zar ms" load
for n in $scales; do
  p="$work/project$n"
  mkdir -p "$p"
  cp -a /usr/share/doc /usr/include "$p/"
  i=2
  while [ "$i" -le "$n" ]; do
    mkdir -p "$p/c$i" && cp -a /usr/share/doc /usr/include "$p/c$i/"
    i=$((i + 1))
  done
  # Links out of the tree are not what is measured.
  find "$p" -type l -delete
  (cd "$p" && "$zar" init </dev/null >/dev/null && "$zar" scan >/dev/null 2>&1)
  "$zar" --root "$p" serve --port "$zar_port" >"$work/serve.log" 2>&1 &
  zar_pid=$!
  bench_wait "http://127.0.0.1:$zar_port/healthz" "$work/serve.log"

  rm -rf "$work/www" && mkdir -p "$work/www"
  routes="/api/v1/browse?dir=include /api/v1/browse?dir=$small"
  k=0
  for route in $routes; do
    k=$((k + 1))
    curl -fsS "http://127.0.0.1:$zar_port$route" >"$work/www/r$k.json"
  done
  bench_nginx "$work" "$work/www" "$nginx_port" application/json /r1.json

  for conns in $conns_list; do
    k=0
    for route in $routes; do
      k=$((k + 1))
      bytes=$(wc -c <"$work/www/r$k.json")
      z=$(bench_rps "http://127.0.0.1:$zar_port$route")
      ng=$(bench_rps "http://127.0.0.1:$nginx_port/r$k.json")
      ms=$(latency_ms "http://127.0.0.1:$zar_port$route")
      ratio=$(echo "scale=4; $z / $ng" | bc)
      load=$(cut -d' ' -f1-3 /proc/loadavg)
      printf '%-5s %-6s %-36s %8s %10s %12s %7s %8s  %s\n' "${n}x" "$conns" "$route" "$bytes" "$z" "$ng" "$ratio" "$ms" "$load"
      name=include
      [ "$k" -eq 2 ] && name="small folder"
      rows="$rows$(bench_row "browse $name ${n}x, $conns connections" "$(printf '%.0f' "$z") req/s" \
        "$(printf '%.0f' "$ng") req/s (nginx)" "$(printf '%.4f' "$ratio")" ">= 0.8")
"
      # The small folder's wait at each scale beside its wait at the first one (one
      # connection, so once a scale).
      if [ "$k" -eq 2 ] && [ "$conns" = "$first_conns" ]; then
        [ -z "$small_ms" ] && small_ms=$ms
        rows="$rows$(bench_row "browse small folder wait ${n}x" "$ms ms" "$small_ms ms (zar at first scale)" \
          "$(printf '%.2f' "$(echo "scale=4; $ms / $small_ms" | bc)")" "~1x")
"
      fi
    done
  done
  stop_servers
  rm -rf "$p"
done
printf '%s' "$rows"
