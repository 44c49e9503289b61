#!/bin/sh
# The hot read route of a small project (GET /api/v1/files, 20 files) served by this
# build beside the same route served by an earlier build (BEFORE), on the same machine
# in the same run: what the stat stamps cost that every request now takes of
# users.json and config.toml (and the plugin registry files where plugins answer).
# The two servers take turns for ROUNDS rounds of ab with keep-alive; each figure is
# the median of its rounds. Prints requests per second of both and the ratio
# this/before (goal: at least 0.95).
# Needs ab (Debian package apache2-utils) and curl.
# Usage: BEFORE=/path/to/earlier/zar bench/followed_state.sh [build-dir]
#   (environment: ROUNDS=5 REQUESTS=20000 CONNS=8)
set -eu
. "$(dirname "$0")/lib.sh"
zar=$(cd "${1:-build}/bin" 2>/dev/null && pwd)/zar
before=${BEFORE:?set BEFORE to the zar of the build to compare with}
for t in ab curl "$zar" "$before"; do
  command -v "$t" >/dev/null 2>&1 || [ -x "$t" ] || { echo "missing: $t (apt install apache2-utils curl)" >&2; exit 1; }
done
rounds=${ROUNDS:-5}
requests=${REQUESTS:-20000}
conns=${CONNS:-8}
port=${SERVE_PORT:-17350}

bench_workdir followed
mkdir -p "$work/project/docs"
(cd "$work/project" && "$zar" init </dev/null >/dev/null)
i=0
while [ "$i" -lt 20 ]; do
  echo "file $i" >"$work/project/docs/f$i.txt"
  i=$((i + 1))
done
(cd "$work/project" && "$zar" scan </dev/null >/dev/null 2>&1)

# rps BINARY: one round of ab against BINARY serving the project.
rps() {
  "$1" --root "$work/project" serve --port "$port" >"$work/serve.log" 2>&1 &
  _pid=$!
  pids="$pids $_pid"
  bench_wait "http://127.0.0.1:$port/healthz" "$work/serve.log"
  ab -q -k -n "$requests" -c "$conns" "http://127.0.0.1:$port/api/v1/files" 2>/dev/null |
    awk '/^Requests per second:/ { print $4 }'
  kill "$_pid" && wait "$_pid" 2>/dev/null || true
}

this_runs=
before_runs=
r=0
while [ "$r" -lt "$rounds" ]; do
  before_runs="$before_runs $(rps "$before")"
  this_runs="$this_runs $(rps "$zar")"
  r=$((r + 1))
done
# shellcheck disable=SC2086
this=$(bench_median $this_runs)
# shellcheck disable=SC2086
was=$(bench_median $before_runs)
ratio=$(awk -v a="$this" -v b="$was" 'BEGIN { printf "%.2f", a / b }')
echo "GET /api/v1/files (20 files): $this req/s, before $was req/s"
bench_row "files route beside the build before" "$this req/s" "$was req/s (before)" "$ratio" ">= 0.95"
