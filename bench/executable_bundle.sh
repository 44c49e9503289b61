#!/bin/sh
# The launch bundle of a 64 MiB program fetched over loopback: the time of creating a
# launch session (POST /api/v1/executable/sessions, which reads and hashes the whole
# source) and fetching its bundle with curl, beside curl fetching the same bytes as a
# static file from nginx, on the same machine in the same run; prints both times and
# the ratio zar/nginx (goal: at most 2). The two take turns for ROUNDS rounds and each
# time is the median of its rounds, so a busy spell of the machine falls on both.
# Needs nginx and curl (Debian packages: nginx-light curl).
# Usage: bench/executable_bundle.sh [build-dir]   (environment: ROUNDS=5 SIZE_MIB=64; the
# server keeps at most 16 live sessions, so ROUNDS stays below 16)
set -eu
. "$(dirname "$0")/lib.sh"
zar=$(cd "${1:-build}/bin" 2>/dev/null && pwd)/zar
nginx=$(command -v nginx || echo /usr/sbin/nginx)
for t in curl python3 "$nginx" "$zar"; do
  command -v "$t" >/dev/null 2>&1 || [ -x "$t" ] || { echo "missing: $t (apt install nginx-light curl)" >&2; exit 1; }
done
rounds=${ROUNDS:-5}
size_mib=${SIZE_MIB:-64}
serve_port=${SERVE_PORT:-17340}
nginx_port=${NGINX_PORT:-17341}

bench_workdir bundle

mkdir -p "$work/project" "$work/static"
(cd "$work/project" && "$zar" init </dev/null >/dev/null)
# A test-preview program of exactly SIZE_MIB MiB: its header line, a mode, then filler.
python3 - "$work/project/g.tprev" "$size_mib" <<'PY'
import sys
head = b"ZAR-TEST-PREVIEW\n0"
size = int(sys.argv[2]) << 20
with open(sys.argv[1], "wb") as f:
    f.write(head)
    block = bytes(range(256)) * 4096
    left = size - len(head)
    while left > 0:
        f.write(block[:left])
        left -= min(left, len(block))
PY
sha=$(sha256sum "$work/project/g.tprev" | cut -d' ' -f1)

"$zar" --root "$work/project" serve --port "$serve_port" >"$work/serve.log" 2>&1 &
pids="$!"
bench_wait "http://127.0.0.1:$serve_port/healthz" "$work/serve.log"
base="http://127.0.0.1:$serve_port/api/v1/executable/sessions"
create="{\"path\":\"g.tprev\",\"profileId\":\"test-launch\",\"sourceRevision\":\"$sha\",\"artifactsRevision\":\"opaque:test-launch\"}"

# One session: created, then its bundle fetched into a file; the bundle file is also
# what nginx serves, so both sides send the very same bytes.
zar_fetch() {
  tokens=$(curl -fsS -XPOST -H 'Content-Type: application/json' -d "$create" "$base")
  # Read by the shell itself: the timed rounds then start no process but the two curls.
  id=${tokens#*\"id\":\"}
  id=${id%%\"*}
  claim=${tokens#*\"bundleClaim\":\"}
  claim=${claim%%\"*}
  curl -fsS -XPOST -H 'Content-Type: application/json' -d "{\"claim\":\"$claim\"}" -o "$1" "$base/$id/bundle"
}
now_ms() { date +%s%N | cut -b1-13; }

zar_fetch "$work/static/bundle.bin"
want=$(stat -c %s "$work/static/bundle.bin")
bench_nginx "$work" "$work/static" "$nginx_port" application/octet-stream /bundle.bin
pids="$pids $nginx_pid"

zs=
ns=
r=0
while [ "$r" -lt "$rounds" ]; do
  t=$(now_ms)
  zar_fetch "$work/z.bin"
  zs="$zs $(($(now_ms) - t))"
  [ "$(stat -c %s "$work/z.bin")" = "$want" ] || { echo "bundle of another size" >&2; exit 1; }
  t=$(now_ms)
  curl -fsS -o "$work/n.bin" "http://127.0.0.1:$nginx_port/bundle.bin"
  ns="$ns $(($(now_ms) - t))"
  r=$((r + 1))
done
z=$(bench_median $zs)
n=$(bench_median $ns)
[ "$n" -gt 0 ] || n=1
ratio=$(echo "scale=2; $z / $n" | bc)
printf '%-34s %10s %10s %7s  %s\n' "bundle of $size_mib MiB" "zar ms" "nginx ms" ratio load
printf '%-34s %10s %10s %7s  %s\n' "session and bundle over loopback" "$z" "$n" "$ratio" "$(cut -d' ' -f1-3 /proc/loadavg)"
bench_row "launch bundle $size_mib MiB (session included)" "$z ms" "$n ms (nginx)" "$(printf '%.2f' "$ratio")" "<= 2"
