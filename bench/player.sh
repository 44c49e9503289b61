#!/bin/sh
# Requests per second of the site player (`zar play`) on compiled pages beside nginx
# serving the same export after `assemble`, on loopback on the same machine; prints
# both rates and the ratio zar/nginx (goal: at least 0.8). The site is a home page,
# an about page and a collection of 50 articles; the pages asked for are the home
# page, the about page, the collection's listing and one article. The two servers take turns for ROUNDS rounds and each rate is
# the median of its rounds, so a busy spell of the machine falls on both.
# Needs wrk, nginx and curl (Debian packages: wrk nginx-light curl).
# Usage: bench/player.sh [build-dir]   (environment: ROUNDS=5 DURATION=4s THREADS=2 CONNS=64)
set -eu
. "$(dirname "$0")/lib.sh"
DURATION=${DURATION:-4s}
bench_wrk_setup "${1:-build}"
rounds=${ROUNDS:-5}
serve_port=${SERVE_PORT:-17320}
play_port=${PLAY_PORT:-17321}
nginx_port=${NGINX_PORT:-17322}

bench_workdir player

mkdir -p "$work/project/posts" "$work/nginx"
(cd "$work/project" && "$zar" init </dev/null >/dev/null)
i=1
while [ "$i" -le 50 ]; do
  printf '{"title":"Post %s","published":"2024-01-%02d","status":"published","blocks":[{"type":"text","text":"Words of post %s."}]}' \
    "$i" $(((i % 28) + 1)) "$i" >"$work/project/posts/p$i.article"
  i=$((i + 1))
done
cat >"$work/project/site.sitetree" <<'TREE'
{"root":"home","nodes":[
 {"id":"home","type":"page","title":"Home"},
 {"id":"about","type":"page","parent":"home","title":"About"},
 {"id":"blog","type":"collection","parent":"home","title":"Blog","collect":{"type":"article"}}]}
TREE

# Compile and assemble through the workspace server, then stop it.
"$zar" --root "$work/project" serve --port "$serve_port" >"$work/serve.log" 2>&1 &
serve_pid=$!
pids="$serve_pid"
bench_wait "http://127.0.0.1:$serve_port/healthz" "$work/serve.log"
curl -fsS -XPOST "http://127.0.0.1:$serve_port/api/v1/compile" -d '' >/dev/null
curl -fsS -XPOST "http://127.0.0.1:$serve_port/api/v1/assemble" -d '' >/dev/null
kill "$serve_pid" && wait "$serve_pid" 2>/dev/null || true
pids=

"$zar" --root "$work/project" play --port "$play_port" >"$work/play.log" 2>&1 &
pids="$!"
bench_wait "http://127.0.0.1:$play_port/about/" "$work/play.log"

bench_nginx "$work" "$work/project/site" "$nginx_port" text/html /about/
pids="$pids $nginx_pid"

article=$(cd "$work/project/site/blog" && ls -d p* | head -n 1)

printf '%-18s %12s %12s %7s  %s\n' page "zar req/s" "nginx req/s" ratio load
rows=
for page in / /about/ /blog/ "/blog/$article/"; do
  zs=
  ns=
  r=0
  while [ "$r" -lt "$rounds" ]; do
    zs="$zs $(bench_rps "http://127.0.0.1:$play_port$page")"
    ns="$ns $(bench_rps "http://127.0.0.1:$nginx_port$page")"
    r=$((r + 1))
  done
  z=$(bench_median $zs)
  n=$(bench_median $ns)
  ratio=$(echo "scale=2; $z / $n" | bc)
  printf '%-18s %12s %12s %7s  %s\n' "$page" "$z" "$n" "$ratio" "$(cut -d' ' -f1-3 /proc/loadavg)"
  case $page in
    /) label="player home page" ;;
    /about/) label="player page /about/" ;;
    /blog/) label="player listing page" ;;
    *) label="player item page" ;;
  esac
  rows="$rows$(bench_row "$label" "$(printf '%.0f' "$z") req/s" "$(printf '%.0f' "$n") req/s (nginx)" "$(printf '%.2f' "$ratio")" ">= 0.8")
"
done
printf '%s' "$rows"
