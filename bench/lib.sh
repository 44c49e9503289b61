# Shared pieces of the HTTP benchmarks, sourced by them: the scratch folder and its
# clean-up, waiting for a server, nginx serving a folder as the peer, and the rate wrk
# measures. POSIX sh.

# bench_wait URL LOG: waits until URL answers, else prints LOG and exits 1.
bench_wait() {
  _i=0
  until curl -fsS "$1" >/dev/null 2>&1; do
    _i=$((_i + 1))
    [ "$_i" -gt 200 ] && { echo "no answer from $1; log:" >&2; cat "$2" >&2; exit 1; }
    sleep 0.05
  done
}

# bench_workdir NAME: a scratch folder for the run in $work, and its clean-up on exit:
# the processes whose pids the caller adds to $pids, the nginx of bench_nginx under
# $work/nginx, then the folder.
bench_workdir() {
  work=$(mktemp -d "${TMPDIR:-/tmp}/zar-$1-bench.XXXXXX")
  pids=
  trap bench_cleanup EXIT INT TERM
}
bench_cleanup() {
  for p in $pids; do kill "$p" 2>/dev/null && wait "$p" 2>/dev/null || true; done
  [ -s "$work/nginx/nginx.pid" ] && { kill "$(cat "$work/nginx/nginx.pid")" 2>/dev/null || true; }
  rm -rf "$work"
}

# bench_nginx WORK ROOT PORT TYPE PROBE: nginx (from $nginx) serving ROOT on
# 127.0.0.1:PORT with TYPE as its default content type and index.html as folder
# index, its files under WORK/nginx; waits until PROBE (a path) answers. Sets
# nginx_pid; WORK/nginx/nginx.pid names the master for the caller's clean-up.
bench_nginx() {
  mkdir -p "$1/nginx"
  # nginx's workers drop to an unprivileged user when started as root.
  chmod -R a+rX "$2"
  _d=$2
  while [ "$_d" != / ] && [ "$_d" != . ]; do chmod a+x "$_d" 2>/dev/null || true; _d=$(dirname "$_d"); done
  cat >"$1/nginx/nginx.conf" <<CONF
daemon off;
worker_processes auto;
pid $1/nginx/nginx.pid;
error_log $1/nginx/error.log;
events { worker_connections 1024; }
http {
  access_log off;
  client_body_temp_path $1/nginx/body;
  proxy_temp_path $1/nginx/proxy;
  fastcgi_temp_path $1/nginx/fastcgi;
  uwsgi_temp_path $1/nginx/uwsgi;
  scgi_temp_path $1/nginx/scgi;
  default_type $4;
  server {
    listen 127.0.0.1:$3;
    root $2;
    index index.html;
  }
}
CONF
  "$nginx" -c "$1/nginx/nginx.conf" -p "$1/nginx" &
  nginx_pid=$!
  bench_wait "http://127.0.0.1:$3$5" "$1/nginx/error.log"
}

# bench_rps URL: requests per second of wrk -t$threads -c$conns -d$duration.
bench_rps() { wrk -t"$threads" -c"$conns" -d"$duration" "$1" | awk '/^Requests\/sec:/ { print $2 }'; }

# bench_wrk_setup BUILD: zar (from BUILD/bin), nginx, and wrk's duration, threads and
# connections (DURATION=10s THREADS=2 CONNS=64); exits 1 when a tool is missing.
bench_wrk_setup() {
  zar=$(cd "$1/bin" 2>/dev/null && pwd)/zar
  duration=${DURATION:-10s}
  threads=${THREADS:-2}
  conns=${CONNS:-64}
  nginx=$(command -v nginx || echo /usr/sbin/nginx)
  for _t in wrk curl "$nginx" "$zar"; do
    command -v "$_t" >/dev/null 2>&1 || [ -x "$_t" ] || { echo "missing: $_t (apt install wrk nginx-light curl)" >&2; exit 1; }
  done
}

# bench_median N...: the median of the numbers (the lower middle one of an even count).
bench_median() { printf '%s\n' "$@" | sort -g | awk '{ v[NR] = $1 } END { print v[int((NR + 1) / 2)] }'; }

# bench_row LABEL ZAR PEER RATIO GOAL: one figure in the form bench/speed.sh gathers,
# e.g. bench_row "player /about/" "41200 req/s" "60100 req/s (nginx)" 0.69 ">= 0.7".
bench_row() { printf 'row | %s | %s | %s | %sx | %s |\n' "$1" "$2" "$3" "$4" "$5"; }
