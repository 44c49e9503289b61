#!/bin/sh
# Memory of `zar serve` under many whole-index listings at once: a project of FILES
# files (default 10000) is scanned and served, then CONNS clients (default 2000) ask
# GET /api/v1/files over and over for SECONDS (default 10), each on its own keep-alive
# connection. Reported: the replies by status, the clients' read errors, the server's
# resident memory idle before the load, at its peak during it and after it.
# Goal: no read errors and a peak within 1.5x of the idle figure (listings past the
# server's bound are answered 503 with Retry-After, which is no error).
# Usage: bench/files_listing.sh [build-dir]
#   (environment: FILES=10000 CONNS=2000 SECONDS=10 ZAR_PORT=17330)
# Needs python3 (the clients) and curl.
set -eu
build=${1:-build}
zar=$(cd "$build/bin" 2>/dev/null && pwd)/zar
files=${FILES:-10000}
conns=${CONNS:-2000}
secs=${SECONDS:-10}
port=${ZAR_PORT:-17330}

for tool in python3 curl "$zar"; do
  command -v "$tool" >/dev/null 2>&1 || [ -x "$tool" ] || { echo "missing: $tool" >&2; exit 1; }
done
want=$((conns + 512))
ulimit -n "$want" 2>/dev/null || ulimit -n "$(ulimit -Hn)"

work=$(mktemp -d "${TMPDIR:-/tmp}/zar-listing-bench.XXXXXX")
zar_pid=
cleanup() {
  [ -n "$zar_pid" ] && kill "$zar_pid" 2>/dev/null && wait "$zar_pid" 2>/dev/null
  rm -rf "$work"
}
trap cleanup EXIT INT TERM

mkdir -p "$work/project"
(cd "$work/project" && "$zar" init </dev/null >/dev/null)
python3 - "$work/project" "$files" <<'PY'
import os, sys
root, n = sys.argv[1], int(sys.argv[2])
for i in range(n):
    d = os.path.join(root, "d%03d" % (i // 100))
    os.makedirs(d, exist_ok=True)
    with open(os.path.join(d, "file-%05d.txt" % i), "w") as f:
        f.write("file %d of the listing benchmark\n" % i)
PY
"$zar" --root "$work/project" scan >/dev/null
"$zar" --root "$work/project" serve --port "$port" >"$work/serve.log" 2>&1 &
zar_pid=$!
i=0
until curl -fsS "http://127.0.0.1:$port/healthz" >/dev/null 2>&1; do
  i=$((i + 1))
  [ "$i" -gt 200 ] && { echo "zar serve did not answer; log:" >&2; cat "$work/serve.log" >&2; exit 1; }
  sleep 0.05
done
# One listing first, so that the record cache is loaded before the idle figure.
curl -fsS "http://127.0.0.1:$port/api/v1/files" -o /dev/null

python3 - "$port" "$zar_pid" "$conns" "$secs" <<'PY'
import asyncio, collections, sys, time

port, pid, conns, secs = (int(a) for a in sys.argv[1:5])


def rss_mib():
    with open(f"/proc/{pid}/status") as f:
        for line in f:
            if line.startswith("VmRSS:"):
                return int(line.split()[1]) / 1024


statuses = collections.Counter()
errors = collections.Counter()
REQ = f"GET /api/v1/files HTTP/1.1\r\nHost: 127.0.0.1:{port}\r\n\r\n".encode()


async def client(deadline):
    try:
        r, w = await asyncio.open_connection("127.0.0.1", port)
    except OSError as e:
        errors["connect: " + type(e).__name__] += 1
        return
    try:
        while time.monotonic() < deadline:
            w.write(REQ)
            await w.drain()
            head = await r.readuntil(b"\r\n\r\n")
            lines = head.decode("latin-1").split("\r\n")
            statuses[lines[0].split()[1]] += 1
            hdrs = {l.split(":", 1)[0].lower(): l.split(":", 1)[1].strip() for l in lines[1:] if ":" in l}
            if "content-length" in hdrs:
                await r.readexactly(int(hdrs["content-length"]))
            else:
                while True:
                    size = int((await r.readuntil(b"\r\n")).strip(), 16)
                    await r.readexactly(size + 2)
                    if size == 0:
                        break
            if lines[0].split()[1] == "503":
                await asyncio.sleep(float(hdrs.get("retry-after", "1")))
    except (OSError, asyncio.IncompleteReadError, asyncio.LimitOverrunError, ValueError) as e:
        errors["read: " + type(e).__name__] += 1
    finally:
        w.close()


async def main():
    idle = rss_mib()
    peak = idle
    deadline = time.monotonic() + secs
    tasks = [asyncio.create_task(client(deadline)) for _ in range(conns)]
    while not all(t.done() for t in tasks):
        peak = max(peak, rss_mib())
        await asyncio.sleep(0.05)
    await asyncio.sleep(1)
    after = rss_mib()
    print(f"connections {conns}, {secs} s: replies {dict(statuses)}, errors {dict(errors) or 0}")
    print(f"resident memory: idle {idle:.0f} MiB, peak {peak:.0f} MiB ({peak / idle:.2f}x), after {after:.0f} MiB")

asyncio.run(main())
PY
