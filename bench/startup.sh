#!/bin/sh
# Start-up cost of the executable: `zar --version` against `sqlite3 :memory: 'select 1'`,
# and `zar info` on a real project (/usr/share/doc copied and scanned, or TREE) against
# `sqlite3 <project's index> 'select 1'`, run alternately in one run so all see the same
# machine state. Each run is one posix_spawn and wait, timed on the monotonic clock; the
# report gives the median and the spread of each, their ratios, and how many shared
# libraries each binary needs. Goals: `zar --version` at or under its peer, `zar info`
# within 1.3x of its peer (the media libraries load on first use only).
# Usage: bench/startup.sh [build-dir]   (environment: RUNS=300 WARMUP=20 TREE=/usr/share/doc)
# Needs python3 and sqlite3.
set -eu
build=${1:-build}
zar=$(cd "$build/bin" 2>/dev/null && pwd)/zar
sqlite=$(command -v sqlite3 || true)
runs=${RUNS:-300}
warmup=${WARMUP:-20}
tree=${TREE:-/usr/share/doc}

for tool in python3 "$sqlite" "$zar"; do
  [ -n "$tool" ] && { command -v "$tool" >/dev/null 2>&1 || [ -x "$tool" ]; } ||
    { echo "missing: ${tool:-sqlite3}" >&2; exit 1; }
done

work=$(mktemp -d "${TMPDIR:-/tmp}/zar-startup-bench.XXXXXX")
trap 'rm -rf "$work"' EXIT INT TERM
mkdir -p "$work/project"
cp -a "$tree" "$work/project/"
# Links out of the tree are not what is measured.
find "$work/project" -type l -delete
(cd "$work/project" && "$zar" init </dev/null >/dev/null && "$zar" scan >/dev/null 2>&1)

echo "shared libraries needed: zar $(ldd "$zar" | wc -l), sqlite3 $(ldd "$sqlite" | wc -l)"

python3 - "$zar" "$sqlite" "$runs" "$warmup" "$work/project" <<'PY'
import os, statistics, sys, time

zar, sqlite, runs, warmup, project = sys.argv[1], sys.argv[2], int(sys.argv[3]), int(sys.argv[4]), sys.argv[5]
peer = "sqlite3 :memory: 'select 1'"
index_peer = "sqlite3 files.sqlite 'select 1'"
commands = {
    "zar --version": [zar, "--version"],
    "zar info": [zar, "--root", project, "info"],
    peer: [sqlite, ":memory:", "select 1"],
    index_peer: [sqlite, os.path.join(project, ".zevarizov", "db", "files.sqlite"), "select 1"],
}
null = os.open(os.devnull, os.O_RDWR)
actions = [(os.POSIX_SPAWN_DUP2, null, 0), (os.POSIX_SPAWN_DUP2, null, 1), (os.POSIX_SPAWN_DUP2, null, 2)]

def once(argv):
    start = time.monotonic_ns()
    pid = os.posix_spawn(argv[0], argv, os.environ, file_actions=actions)
    _, status = os.waitpid(pid, 0)
    elapsed = time.monotonic_ns() - start
    if os.waitstatus_to_exitcode(status) != 0:
        sys.exit(f"{' '.join(argv)}: exit status {os.waitstatus_to_exitcode(status)}")
    return elapsed

for _ in range(warmup):
    for argv in commands.values():
        once(argv)
samples = {name: [] for name in commands}
for _ in range(runs):
    for name, argv in commands.items():
        samples[name].append(once(argv))

def ms(ns):
    return f"{ns / 1e6:7.3f} ms"

medians = {}
for name, xs in samples.items():
    xs.sort()
    medians[name] = statistics.median(xs)
    p10, p90 = xs[len(xs) // 10], xs[len(xs) * 9 // 10]
    print(f"{name:30s} median {ms(medians[name])}  p10 {ms(p10)}  p90 {ms(p90)}  ({runs} runs)")
for name, against, goal in (("zar --version", peer, "<= 1.0x"), ("zar info", index_peer, "<= 1.3x")):
    z, s = medians[name], medians[against]
    # The form of bench_row in bench/lib.sh.
    print(f"row | startup, {name} | {z / 1e6:.2f} ms | {s / 1e6:.2f} ms ({against}) | {z / s:.2f}x | {goal} |")
PY
