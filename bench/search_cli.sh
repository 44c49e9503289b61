#!/bin/sh
# Whole-process word search against the bare index and the raw files: `zar search WORD`
# (first page with snippets, folders and the total) beside a bare FTS5 MATCH through the
# `sqlite3` command on the same index and `rg -l -i -w WORD` over the same tree, run
# alternately in one run so all of them see the same machine state (each round in a
# turned order, so none always runs after the same one). A fourth column runs
# the same bare query with FTS5's own snippets for a page of 100 hits (the page zar
# shows first): what the first page costs SQLite itself once it must read the bodies. The tree is a copy of
# /usr/share/doc and /usr/include (override with SOURCES); the 2x and 4x trees hold that
# copy again under other names. Each tree gets `zar init` and `zar scan` once; the words
# are picked from the index by how many files hold them (rare, medium, common), unless
# WORDS gives them.
# Goals: zar within 1.5x of sqlite3 and at least 8x faster than rg for every word; the
# rare word's time flat across the sizes.
# Usage: bench/search_cli.sh [build-dir]
#   environment: SIZES="1 2 4" RUNS=15 WORK=<folder kept between runs> WORDS="rare medium common"
# Needs python3, sqlite3 and rg.
set -eu
build=${1:-build}
zar=$(cd "$build/bin" 2>/dev/null && pwd)/zar
sqlite=$(command -v sqlite3 || true)
rg=$(command -v rg || true)
sizes=${SIZES:-1 2 4}
runs=${RUNS:-15}
sources=${SOURCES:-/usr/share/doc /usr/include}

for tool in python3 "$sqlite" "$rg" "$zar"; do
  [ -n "$tool" ] && { command -v "$tool" >/dev/null 2>&1 || [ -x "$tool" ]; } ||
    { echo "missing: ${tool:-sqlite3 or rg}" >&2; exit 1; }
done

if [ -n "${WORK:-}" ]; then
  work=$WORK
  mkdir -p "$work"
else
  work=$(mktemp -d "${TMPDIR:-/tmp}/zar-search-cli.XXXXXX")
  trap 'rm -rf "$work"' EXIT INT TERM
fi

# One copy of the sources, made once; every tree holds it once per size step.
if [ ! -d "$work/src/c1" ]; then
  mkdir -p "$work/src/c1"
  for s in $sources; do cp -r "$s" "$work/src/c1/$(basename "$s")" 2>/dev/null || true; done
fi

for n in $sizes; do
  tree=$work/tree$n
  if [ ! -f "$tree/.scanned" ]; then
    mkdir -p "$tree"
    i=1
    while [ "$i" -le "$n" ]; do
      [ -d "$tree/c$i" ] || cp -r "$work/src/c1" "$tree/c$i"
      i=$((i + 1))
    done
    (cd "$tree" && "$zar" init >/dev/null && "$zar" scan >/dev/null 2>&1)
    touch "$tree/.scanned"
  fi
  echo "tree ${n}x: $(find "$tree" -path "$tree/.zevarizov" -prune -o -type f ! -name .scanned -print | wc -l) files," \
    "$(du -sm --exclude=.zevarizov "$tree" | cut -f1) MB"
done

python3 - "$zar" "$sqlite" "$rg" "$runs" "$work" "${WORDS:-}" $sizes <<'PY'
import os, statistics, subprocess, sys, time

zar, sqlite, rg, runs, work, words_env = sys.argv[1:7]
runs = int(runs)
sizes = sys.argv[7:]
fts = "files_fts"
null = os.open(os.devnull, os.O_RDWR)

def index_of(n):
    return os.path.join(work, f"tree{n}", ".zevarizov", "db", "files.sqlite")

def pick_words(db):
    # Document counts from the body table's vocabulary; a temp table leaves the index as it is.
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
    def near(target):
        return min(docs, key=lambda t: (abs(docs[t] - target), t))
    return [("rare", near(5)), ("medium", near(300)), ("common", near(max(3000, total // 3)))]

def once(argv, cwd):
    # posix_spawn has no working-folder argument: the child inherits ours for the moment.
    old = os.getcwd()
    os.chdir(cwd or old)
    try:
        start = time.monotonic_ns()
        pid = os.posix_spawn(argv[0], argv, os.environ, file_actions=[
            (os.POSIX_SPAWN_DUP2, null, 0), (os.POSIX_SPAWN_DUP2, null, 1), (os.POSIX_SPAWN_DUP2, null, 2)])
        _, status = os.waitpid(pid, 0)
        elapsed = time.monotonic_ns() - start
    finally:
        os.chdir(old)
    code = os.waitstatus_to_exitcode(status)
    if code not in (0, 1):  # rg answers 1 when nothing matches
        sys.exit(f"{' '.join(argv)}: exit status {code}")
    return elapsed

first = sizes[0]
if words_env.strip():
    names = ["rare", "medium", "common"]
    words = list(zip(names, words_env.split()))
else:
    words = pick_words(index_of(first))

def hits(db, w):
    return subprocess.run([sqlite, db, f"SELECT COUNT(*) FROM {fts} WHERE {fts} MATCH '\"{w}\"'"],
                          capture_output=True, text=True).stdout.strip()

print(f"{'size':4s} {'class':6s} {'word':14s} {'files':>6s}  {'zar search':>11s} {'sqlite3':>9s} {'+snippets':>10s}"
      f" {'rg':>9s}  {'zar/sqlite3':>11s} {'zar/+snip':>9s} {'rg/zar':>7s}")
ms = lambda ns: f"{ns / 1e6:7.1f} ms"
for n in sizes:
    tree = os.path.join(work, f"tree{n}")
    db = index_of(n)
    for cls, w in words:
        cmds = {
            "zar": ([zar, "search", w], tree),
            "sqlite3": ([sqlite, db, f"SELECT rowid FROM {fts} WHERE {fts} MATCH '{w}' LIMIT 100"], None),
            "snippets": ([sqlite, db, f"SELECT rowid, snippet({fts}, 0, '', '', '\u2026', 16) FROM {fts}"
                                      f" WHERE {fts} MATCH '{w}' LIMIT 100"], None),
            "rg": ([rg, "-l", "-i", "-w", w, tree], None),
        }
        for argv, cwd in cmds.values():  # warm-up
            once(argv, cwd)
        samples = {k: [] for k in cmds}
        # Each round starts one command further on, so that every command follows each
        # of the others equally often: rg reads the whole tree and leaves the caches
        # cold for whatever runs next.
        order = list(cmds)
        for r in range(runs):
            for k in order[r % len(order):] + order[:r % len(order)]:
                argv, cwd = cmds[k]
                samples[k].append(once(argv, cwd))
        med = {k: statistics.median(v) for k, v in samples.items()}
        print(f"{n + 'x':4s} {cls:6s} {w:14s} {hits(db, w):>6s}  {ms(med['zar']):>11s} {ms(med['sqlite3']):>9s}"
              f" {ms(med['snippets']):>10s} {ms(med['rg']):>9s}  {med['zar'] / med['sqlite3']:10.2f}x"
              f" {med['zar'] / med['snippets']:8.2f}x {med['rg'] / med['zar']:6.1f}x")
        # The form of bench_row in bench/lib.sh.
        print(f"row | search {cls} word {n}x, {hits(db, w)} files | {med['zar'] / 1e6:.1f} ms |"
              f" {med['sqlite3'] / 1e6:.1f} ms (sqlite3 MATCH) | {med['zar'] / med['sqlite3']:.2f}x | <= 1.5x |")
        print(f"row | search {cls} word {n}x, beside rg | {med['zar'] / 1e6:.1f} ms |"
              f" {med['rg'] / 1e6:.1f} ms (rg -l -i -w) | {med['zar'] / med['rg']:.3f}x | <= 0.125x |")
print(f"medians of {runs} alternating runs; goals: zar/sqlite3 <= 1.5x, rg/zar >= 8x, rare word flat across sizes")
PY
