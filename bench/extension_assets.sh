#!/bin/sh
# Requests per second of UI extension assets served by `zar serve` beside nginx serving
# the same folder, on loopback on the same machine; prints both rates and the ratio
# zar/nginx (goal: at least 0.5). wrk cycles through the 200 files of the extension
# "notes" under /runtime/extensions/notes/, so each request pays the joined extension
# list (registry and manifest reads); then the same for a development-linked copy
# under /runtime/extensions/draft/__dev/<revision>/, which also pays the development
# cache. The servers take turns for ROUNDS rounds and each rate is the median.
# Needs wrk, nginx and curl (Debian packages: wrk nginx-light curl).
# Usage: bench/extension_assets.sh [build-dir]   (environment: ROUNDS=3 DURATION=4s THREADS=2 CONNS=64)
set -eu
. "$(dirname "$0")/lib.sh"
DURATION=${DURATION:-4s}
bench_wrk_setup "${1:-build}"
rounds=${ROUNDS:-3}
serve_port=${SERVE_PORT:-17330}
nginx_port=${NGINX_PORT:-17331}

bench_workdir extension-assets

# write_extension DIR ID: a manifest and 200 small modules under lib/.
write_extension() {
  mkdir -p "$1/lib"
  printf '{"schema":"zar.extension.manifest/v1","id":"%s","name":"%s","version":"1.0","main":"main.js"}' "$2" "$2" >"$1/manifest.json"
  echo 'export default 1;' >"$1/main.js"
  i=1
  while [ "$i" -le 200 ]; do
    printf 'export const n%s = %s; // %s\n' "$i" "$i" "$(printf '%0400d' 0)" >"$1/lib/m$i.js"
    i=$((i + 1))
  done
}

mkdir -p "$work/project" "$work/draft"
(cd "$work/project" && "$zar" init </dev/null >/dev/null)
write_extension "$work/project/_zar/extensions/notes" notes
write_extension "$work/draft" draft
mkdir -p "$work/project/.zevarizov/extensions"
echo '{"schema":"zar.extension.registry/v1","extensions":[{"id":"notes","enabled":true}]}' \
  >"$work/project/.zevarizov/extensions/registry.json"
"$zar" --root "$work/project" extension dev attach "$work/draft" >/dev/null

"$zar" --root "$work/project" serve --port "$serve_port" >"$work/serve.log" 2>&1 &
pids="$!"
bench_wait "http://127.0.0.1:$serve_port/runtime/extensions/notes/lib/m1.js" "$work/serve.log"
revision=$(curl -fsS "http://127.0.0.1:$serve_port/api/v1/extensions/development" |
  sed -n 's/.*"revision":"\([0-9a-f]*\)".*/\1/p')
[ -n "$revision" ] || { echo "no development revision" >&2; exit 1; }

# nginx serves the project's folder, so the same paths name the same files.
mkdir -p "$work/peer/runtime/extensions/draft/__dev"
ln -s "$work/project/_zar/extensions/notes" "$work/peer/runtime/extensions/notes"
ln -s "$work/draft" "$work/peer/runtime/extensions/draft/__dev/$revision"
bench_nginx "$work" "$work/peer" "$nginx_port" text/javascript /runtime/extensions/notes/lib/m1.js
pids="$pids $nginx_pid"

cat >"$work/cycle.lua" <<'LUA'
local prefix = os.getenv("ASSET_PREFIX")
local i = 0
request = function()
  i = i % 200 + 1
  return wrk.format("GET", prefix .. "lib/m" .. i .. ".js")
end
LUA
rps() { ASSET_PREFIX=$2 wrk -t"$threads" -c"$conns" -d"$duration" -s "$work/cycle.lua" "$1" | awk '/^Requests\/sec:/ { print $2 }'; }

printf '%-22s %12s %12s %7s  %s\n' assets "zar req/s" "nginx req/s" ratio load
rows=
for kind in installed development; do
  prefix=/runtime/extensions/notes/
  [ "$kind" = development ] && prefix=/runtime/extensions/draft/__dev/$revision/
  curl -fsS "http://127.0.0.1:$serve_port${prefix}lib/m200.js" >/dev/null
  curl -fsS "http://127.0.0.1:$nginx_port${prefix}lib/m200.js" >/dev/null
  zs=
  ns=
  r=0
  while [ "$r" -lt "$rounds" ]; do
    zs="$zs $(rps "http://127.0.0.1:$serve_port" "$prefix")"
    ns="$ns $(rps "http://127.0.0.1:$nginx_port" "$prefix")"
    r=$((r + 1))
  done
  z=$(bench_median $zs)
  n=$(bench_median $ns)
  ratio=$(echo "scale=2; $z / $n" | bc)
  printf '%-22s %12s %12s %7s  %s\n' "$kind" "$z" "$n" "$ratio" "$(cut -d' ' -f1-3 /proc/loadavg)"
  rows="$rows$(bench_row "extension assets ($kind)" "$(printf '%.0f' "$z") req/s" "$(printf '%.0f' "$n") req/s (nginx)" "$(printf '%.2f' "$ratio")" ">= 0.5")
"
done
printf '%s' "$rows"
