#!/bin/sh
# Latency of a new request while many connections sit open on `zar serve`: for each
# count N (default 1100 and 10000) and each kind of connection it opens N of them,
# then times fresh GET /healthz requests (one new connection each) and reads the
# server's thread count (/proc/PID/status) during the load and a while after it ends.
#   keepalive  each sent one request, read the reply and stays open, silent
#   bare       connected, never sends a byte
#   slow       sends a request line, then one header byte every few seconds
# Goal: every fresh request answered within 100 ms, the thread count bounded and back
# near its start once the connections are gone.
# Usage: bench/http_idle.sh [build-dir]
#   (environment: COUNTS="1100 10000" KINDS="keepalive bare slow" PROBES=5 ZAR_PORT=17320)
# Needs python3 (the client) and curl.
set -eu
build=${1:-build}
zar=$(cd "$build/bin" 2>/dev/null && pwd)/zar
counts=${COUNTS:-1100 10000}
kinds=${KINDS:-keepalive bare slow}
probes=${PROBES:-5}
port=${ZAR_PORT:-17320}

for tool in python3 curl "$zar"; do
  command -v "$tool" >/dev/null 2>&1 || [ -x "$tool" ] || { echo "missing: $tool" >&2; exit 1; }
done

# Both ends hold one descriptor per connection.
max=0
for n in $counts; do [ "$n" -gt "$max" ] && max=$n; done
want=$((max + 512))
ulimit -n "$want" 2>/dev/null || ulimit -n "$(ulimit -Hn)"
[ "$(ulimit -n)" != unlimited ] && [ "$(ulimit -n)" -lt "$want" ] &&
  echo "warning: open-file limit $(ulimit -n) is below $want; the largest counts will fall short" >&2

work=$(mktemp -d "${TMPDIR:-/tmp}/zar-idle-bench.XXXXXX")
zar_pid=
cleanup() {
  [ -n "$zar_pid" ] && kill "$zar_pid" 2>/dev/null && wait "$zar_pid" 2>/dev/null
  rm -rf "$work"
}
trap cleanup EXIT INT TERM

mkdir -p "$work/project"
(cd "$work/project" && "$zar" init </dev/null >/dev/null)
"$zar" --root "$work/project" serve --port "$port" >"$work/serve.log" 2>&1 &
zar_pid=$!
i=0
until curl -fsS "http://127.0.0.1:$port/healthz" >/dev/null 2>&1; do
  i=$((i + 1))
  [ "$i" -gt 200 ] && { echo "zar serve did not answer; log:" >&2; cat "$work/serve.log" >&2; exit 1; }
  sleep 0.05
done

python3 - "$port" "$zar_pid" "$probes" "$counts" "$kinds" <<'PY'
import selectors, socket, statistics, sys, time

port, pid, probes = int(sys.argv[1]), int(sys.argv[2]), int(sys.argv[3])
counts = [int(n) for n in sys.argv[4].split()]
kinds = sys.argv[5].split()
REQ = b"GET /healthz HTTP/1.1\r\nHost: 127.0.0.1\r\n\r\n"


def threads():
    with open(f"/proc/{pid}/status") as f:
        for line in f:
            if line.startswith("Threads:"):
                return int(line.split()[1])


def probe(timeout=30.0):
    """Milliseconds until a fresh connection has the whole /healthz reply, or None."""
    t0 = time.monotonic()
    try:
        s = socket.create_connection(("127.0.0.1", port), timeout=timeout)
        s.sendall(b"GET /healthz HTTP/1.1\r\nHost: 127.0.0.1\r\nConnection: close\r\n\r\n")
        data = b""
        while True:
            chunk = s.recv(65536)
            if not chunk:
                break
            data += chunk
        s.close()
        if not data.startswith(b"HTTP/1.1 200"):
            return None
    except OSError:
        return None
    return (time.monotonic() - t0) * 1000


def open_conns(kind, n):
    socks = []
    for _ in range(n):
        try:
            s = socket.create_connection(("127.0.0.1", port), timeout=10)
        except OSError:
            break
        socks.append(s)
    if kind == "keepalive":
        # Every connection gets its reply before it goes quiet.
        sel = selectors.DefaultSelector()
        for s in socks:
            s.setblocking(False)
            try:
                s.send(REQ)
            except OSError:
                continue
            sel.register(s, selectors.EVENT_READ)
        pending, deadline = len(sel.get_map()), time.monotonic() + 60
        while pending and time.monotonic() < deadline:
            for key, _ in sel.select(timeout=1):
                try:
                    data = key.fileobj.recv(65536)
                except OSError:
                    data = b""
                if not data or b"\r\n\r\n" in data:
                    sel.unregister(key.fileobj)
                    pending -= 1
        sel.close()
    elif kind == "slow":
        for s in socks:
            try:
                s.send(b"GET /healthz HTTP/1.1\r\nHost: 127.0.0.1\r\nX-Slow: ")
            except OSError:
                pass
    return socks


def trickle(socks):
    for s in socks:
        try:
            s.send(b"a")
        except OSError:
            pass


print(f"{'kind':10} {'N':>6} {'open':>6} {'median ms':>10} {'max ms':>8} {'threads before':>15} "
      f"{'during':>7} {'after':>6}")
for kind in kinds:
    for n in counts:
        before = threads()
        t0 = time.monotonic()
        socks = open_conns(kind, n)
        opened = len(socks)
        times = []
        during = threads()
        for i in range(probes):
            if kind == "slow" and i % 2 == 0:
                trickle(socks)
            times.append(probe())
            during = max(during, threads())
        # The server's header limit (5 s) drops bare and slow connections; every probe
        # ran before that, unless the server answered them late.
        for s in socks:
            s.close()
        time.sleep(7)  # beyond the time idle workers wait before they end
        after = threads()
        ok = [t for t in times if t is not None]
        med = f"{statistics.median(ok):.1f}" if ok else "-"
        mx = f"{max(ok):.1f}" if ok else "-"
        if len(ok) < len(times):
            mx += f" ({len(times) - len(ok)} failed)"
        print(f"{kind:10} {n:>6} {opened:>6} {med:>10} {mx:>8} {before:>15} {during:>7} {after:>6}", flush=True)
PY
