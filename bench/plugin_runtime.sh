#!/bin/sh
# Requests per second of package runtime files served by `zar serve` from
# /runtime/plugins/<digest>/ beside nginx serving the same materialised folder, on
# loopback on the same machine; prints both rates and the ratio zar/nginx. wrk cycles
# through the runtime's 2,000 small files, so each request pays the runtime lookup, the
# cache check and the confinement of the path. The servers take turns for ROUNDS rounds
# and each rate is the median.
# Needs wrk, nginx and curl (Debian packages: wrk nginx-light curl), and the build's
# plugin_runtime_prep and plugin guests.
# Usage: bench/plugin_runtime.sh [build-dir]   (environment: ROUNDS=3 DURATION=4s THREADS=2 CONNS=64)
set -eu
. "$(dirname "$0")/lib.sh"
DURATION=${DURATION:-4s}
build=${1:-build}
bench_wrk_setup "$build"
prep=$(cd "$build/bin" && pwd)/plugin_runtime_prep
rounds=${ROUNDS:-3}
files=2000
serve_port=${SERVE_PORT:-17340}
nginx_port=${NGINX_PORT:-17341}

bench_workdir plugin-runtime

mkdir -p "$work/project"
(cd "$work/project" && "$zar" init </dev/null >/dev/null)
hex=$("$prep" "$work/project" "$files")
"$zar" --root "$work/project" serve --port "$serve_port" >"$work/serve.log" 2>&1 &
pids="$!"
prefix=/runtime/plugins/$hex/
# The first request extracts the runtime into the cache; nginx then serves that folder.
bench_wait "http://127.0.0.1:$serve_port${prefix}f1.js" "$work/serve.log"
mkdir -p "$work/peer/runtime/plugins"
ln -s "$work/project/.zevarizov/cache/runtime/plugins/$hex" "$work/peer/runtime/plugins/$hex"
bench_nginx "$work" "$work/peer" "$nginx_port" text/javascript "${prefix}f1.js"
pids="$pids $nginx_pid"

cat >"$work/cycle.lua" <<LUA
local i = 0
request = function()
  i = i % $files + 1
  return wrk.format("GET", "$prefix" .. "f" .. i .. ".js")
end
LUA
rps() { wrk -t"$threads" -c"$conns" -d"$duration" -s "$work/cycle.lua" "$1" | awk '/^Requests\/sec:/ { print $2 }'; }

curl -fsS "http://127.0.0.1:$serve_port${prefix}f$files.js" >/dev/null
curl -fsS "http://127.0.0.1:$nginx_port${prefix}f$files.js" >/dev/null
zs=
ns=
r=0
while [ "$r" -lt "$rounds" ]; do
  zs="$zs $(rps "http://127.0.0.1:$serve_port")"
  ns="$ns $(rps "http://127.0.0.1:$nginx_port")"
  r=$((r + 1))
done
z=$(bench_median $zs)
n=$(bench_median $ns)
ratio=$(echo "scale=2; $z / $n" | bc)
printf '%-22s %12s %12s %7s  %s\n' files "zar req/s" "nginx req/s" ratio load
printf '%-22s %12s %12s %7s  %s\n' "package runtime" "$z" "$n" "$ratio" "$(cut -d' ' -f1-3 /proc/loadavg)"
bench_row "package runtime files ($files)" "$(printf '%.0f' "$z") req/s" "$(printf '%.0f' "$n") req/s (nginx)" \
  "$(printf '%.2f' "$ratio")" "-"
