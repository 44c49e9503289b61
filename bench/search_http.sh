#!/bin/sh
# Word search over HTTP: `GET /api/v1/search?q=WORD` of `zar serve` on a scanned tree
# (a copy of /usr/include unless SOURCES names others), for a rare, a medium and a
# common word picked from the index by how many files hold them (or WORDS). Two figures
# per word: the route's own time (the median of its Server-Timing over single requests)
# beside a whole `sqlite3` process running the bare FTS5 MATCH for a page on the same
# index, and wrk's requests/s at each connection count beside the rate at the first,
# which should grow with the connections up to the processors.
# Goals: route time within 1.5x of the bare MATCH; the rate not falling as connections grow.
# Usage: bench/search_http.sh [build-dir]
#   environment: WORK=<folder kept between runs> SOURCES="/usr/include" WORDS="rare medium common"
#                CONNS_LIST="8 64 256" DURATION=8s THREADS=4 RUNS=31 ZAR_PORT=17330
# Needs python3, sqlite3, curl and wrk.
set -eu
here=$(cd "$(dirname "$0")" && pwd)
. "$here/lib.sh"
build=${1:-build}
zar=$(cd "$build/bin" 2>/dev/null && pwd)/zar
sqlite=$(command -v sqlite3 || true)
for tool in python3 wrk curl "$sqlite" "$zar"; do
  [ -n "$tool" ] && { command -v "$tool" >/dev/null 2>&1 || [ -x "$tool" ]; } ||
    { echo "missing: ${tool:-sqlite3}" >&2; exit 1; }
done
port=${ZAR_PORT:-17330}

if [ -n "${WORK:-}" ]; then
  work=$WORK
  mkdir -p "$work"
  pids=
  trap 'for p in $pids; do kill "$p" 2>/dev/null || true; done' EXIT INT TERM
else
  bench_workdir search-http
fi
tree=$work/tree
if [ ! -f "$tree/.scanned" ]; then
  mkdir -p "$tree"
  for s in ${SOURCES:-/usr/include}; do cp -r "$s" "$tree/$(basename "$s")" 2>/dev/null || true; done
  (cd "$tree" && "$zar" init >/dev/null && "$zar" scan >/dev/null 2>&1)
  touch "$tree/.scanned"
fi
"$zar" --root "$tree" serve --port "$port" >"$work/serve.log" 2>&1 &
pids="$pids $!"
bench_wait "http://127.0.0.1:$port/healthz" "$work/serve.log"

python3 - "$sqlite" "$tree/.zevarizov/db/files.sqlite" "$port" "${WORDS:-}" "${CONNS_LIST:-8 64 256}" \
  "${DURATION:-8s}" "${THREADS:-4}" "${RUNS:-31}" <<'PY'
import os, statistics, subprocess, sys, time, urllib.request

sqlite, db, port, words_env, conns_list, duration, threads, runs = sys.argv[1:9]
conns = [int(c) for c in conns_list.split()]
runs = int(runs)
fts = "files_fts"
null = os.open(os.devnull, os.O_RDWR)

def pick_words():
    out = subprocess.run(
        [sqlite, db,
         f"CREATE VIRTUAL TABLE temp.v USING fts5vocab(main, {fts}, row);"
         "SELECT term, doc FROM temp.v WHERE length(term) BETWEEN 5 AND 12 AND term GLOB '[a-z]*'"
         " AND term NOT GLOB '*[^a-z]*';"],
        capture_output=True, text=True, check=True).stdout.split("\n")
    docs = {}
    for line in out:
        if "|" in line:
            t, d = line.split("|")
            docs[t] = int(d)
    total = max(docs.values())
    near = lambda target: min(docs, key=lambda t: (abs(docs[t] - target), t))
    return [("rare", near(5)), ("medium", near(300)), ("common", near(max(3000, total // 3)))]

def route_ms(w):
    # The server's own time of the request, without the client's and the socket's.
    url = f"http://127.0.0.1:{port}/api/v1/search?q={w}"
    xs = []
    for _ in range(runs):
        with urllib.request.urlopen(url) as r:
            r.read()
            timing = r.headers.get("Server-Timing", "")
        dur = [p for p in timing.replace(",", ";").split(";") if p.strip().startswith("dur=")]
        xs.append(float(dur[0].strip()[4:]))
    return statistics.median(xs)

def bare_ms(w):
    argv = [sqlite, db, f"SELECT rowid FROM {fts} WHERE {fts} MATCH '{w}' LIMIT 100"]
    xs = []
    for _ in range(runs):
        start = time.monotonic_ns()
        pid = os.posix_spawn(argv[0], argv, os.environ, file_actions=[
            (os.POSIX_SPAWN_DUP2, null, 0), (os.POSIX_SPAWN_DUP2, null, 1), (os.POSIX_SPAWN_DUP2, null, 2)])
        os.waitpid(pid, 0)
        xs.append((time.monotonic_ns() - start) / 1e6)
    return statistics.median(xs)

def rps(w, c):
    out = subprocess.run(["wrk", f"-t{min(int(threads), c)}", f"-c{c}", f"-d{duration}",
                          f"http://127.0.0.1:{port}/api/v1/search?q={w}"],
                         capture_output=True, text=True, check=True).stdout
    bad = [l for l in out.split("\n") if "Non-2xx" in l or "Socket errors" in l]
    if bad:
        sys.exit(f"wrk on {w}: {bad[0].strip()}")
    return float([l for l in out.split("\n") if l.startswith("Requests/sec:")][0].split()[1])

words = list(zip(["rare", "medium", "common"], words_env.split())) if words_env.strip() else pick_words()
load = lambda: open("/proc/loadavg").read().split()[0]
print(f"{os.cpu_count()} processors, load {load()} at the start")
for cls, w in words:
    route, bare = route_ms(w), bare_ms(w)
    print(f"{cls:6s} {w:14s} route {route:6.2f} ms  bare sqlite3 MATCH {bare:6.2f} ms  {route / bare:5.2f}x")
    print(f"row | search over HTTP, {cls} word, route time | {route:.2f} ms | {bare:.2f} ms (sqlite3 MATCH, whole process)"
          f" | {route / bare:.2f}x | <= 1.5x |")
    rates = [rps(w, c) for c in conns]
    print(f"{cls:6s} {w:14s} " + "  ".join(f"{c} conns {r:8.0f} req/s" for c, r in zip(conns, rates)))
    for c, r in list(zip(conns, rates))[1:]:
        print(f"row | search over HTTP, {cls} word, {c} connections | {r:.0f} req/s | {rates[0]:.0f} req/s"
              f" ({conns[0]} connections) | {r / rates[0]:.2f}x | >= 1 |")
print(f"load {load()} at the end")
PY
