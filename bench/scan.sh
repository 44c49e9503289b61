#!/bin/sh
# Scanner against find, side by side in one run: a cold `zar init && zar scan` beside
# one-core `find -type f -print0 | xargs -0 sha256sum`, and a no-change `zar scan`
# beside `find -type f -printf ''`, with the peak memory of each scan. The "fts5"
# column is sqlite3 alone building the index's two full-text tables (the bodies, and the
# trigram table of path texts) from exactly the texts the cold scan of the same round
# stored, already in hand: what any scan that writes them through one SQLite writer
# cannot go below.
#
# Usage: [ROUNDS=3] bench/scan.sh [build-dir] [tree|generate] [scales]
#   tree      a folder copied (1x) and copied again n times for the larger scales;
#             default: /usr/share/doc and /usr/include
#   generate  50,000 generated files (about 1 GB) instead, one scale
#   scales    default "1 2 4"
#   ROUNDS    rounds per scale; in each, every command runs once in turn (sha256sum,
#             a cold scan into a fresh index, the fts5 tables, find, a rescan), and the
#             medians are compared, so a busy machine slows both sides alike
# Caches are warm for every command (each runs once before it is timed), so the
# figures compare processor and write work, not the disk. Memory is measured one way
# for every figure: the peak resident set of the zar process, as /usr/bin/time reads it
# from the kernel when the process ends (ru_maxrss; a child process, were there one,
# counts only when it is larger). Nothing samples memory while the scan runs.
set -eu
build=${1:-build}
src=${2:-}
scales=${3:-1 2 4}
zar=$(cd "$build/bin" && pwd)/zar
work=$(mktemp -d "${TMPDIR:-/tmp}/zar-scan-bench.XXXXXX")
trap 'rm -rf "$work"' EXIT INT TERM

generate() {
  python3 - "$1" 50000 <<'PY'
import os, sys
tree, count = sys.argv[1], int(sys.argv[2])
for i in range(count):
    d = os.path.join(tree, "d%d" % (i // 500))
    if i % 500 == 0:
        os.makedirs(d, exist_ok=True)
    if i % 5 == 0:  # binary, 1 in 5
        with open(os.path.join(d, "f%d.bin" % i), "wb") as f:
            f.write(os.urandom(65536))
    else:
        line = ("line %d of some text\n" % i).encode()
        with open(os.path.join(d, "f%d.txt" % i), "wb") as f:
            f.write((line * (12288 // len(line) + 1))[:12288])
PY
}

# Builds the tree of scale n under $work/tree$n: n copies of the sources.
make_tree() {
  n=$1
  t="$work/tree$n"
  mkdir -p "$t"
  i=1
  while [ "$i" -le "$n" ]; do
    if [ "$src" = generate ]; then
      generate "$t/c$i"
    elif [ -n "$src" ]; then
      mkdir -p "$t/c$i" && cp -a "$src" "$t/c$i/"
    else
      mkdir -p "$t/c$i" && cp -a /usr/share/doc /usr/include "$t/c$i/"
    fi
    i=$((i + 1))
  done
  # Links out of the tree are not what is measured; the scan would only record them.
  find "$t" -type l -delete
}

now() { date +%s.%N; }
secs() { echo "$2 - $1" | bc; }
# The median of the numbers given, one per argument.
median() { printf '%s\n' "$@" | sort -g | awk '{ v[NR] = $1 } END { print (NR % 2) ? v[(NR + 1) / 2] : (v[NR / 2] + v[NR / 2 + 1]) / 2 }'; }
ratio() { echo "$1 / $2" | bc -l; }
# Runs "$@" under /usr/bin/time; sets el (wall seconds) and rss (peak resident MB).
measure() {
  /usr/bin/time -f '%e %M' -o "$work/time.txt" "$@" >/dev/null 2>"$work/err.txt" || { cat "$work/err.txt" >&2; exit 1; }
  el=$(awk 'END {print $1}' "$work/time.txt")
  rss=$(awk 'END {printf "%.0f", $2 / 1024}' "$work/time.txt")
}
rounds=${ROUNDS:-3}
rows=""
# The cold scan's peak memory at the first scale: what every larger scale is held to.
first_rss="" first_what=""
# row LABEL ZAR PEER RATIO GOAL: one row of the summary printed at the end.
row() { rows="${rows}$(printf 'row | %s | %s | %s | %.2fx | %s |' "$1" "$2" "$3" "$4" "$5")
"; }

printf '%-6s %8s %8s | %9s %9s %6s %9s %6s %8s | %9s %9s %6s %8s\n' scale files MB \
  "sha256 s" "cold s" ratio "fts5 s" ratio "cold MB" "find s" "rescan s" ratio "resc MB"
for n in $scales; do
  make_tree "$n"
  t="$work/tree$n"
  files=$(find "$t" -type f | wc -l)
  mb=$(du -sm "$t" | cut -f1)
  sync
  find "$t" -type f -print0 | xargs -0 cat >/dev/null  # warm the page cache
  find "$t" -type f -printf ''
  # What init adds to the tree is removed before each cold scan, so each starts afresh.
  before=$(ls -A "$t")
  fdb="$work/fts-floor.sqlite" tdb="$work/fts-texts.sqlite"
  shas="" ftss="" colds="" fnds="" rescs="" cold_rss=0 resc_rss=0
  r=1
  while [ "$r" -le "$rounds" ]; do
    t0=$(now); find "$t" -type f -print0 | taskset -c 0 xargs -0 sha256sum >/dev/null; t1=$(now)
    shas="$shas $(secs "$t0" "$t1")"
    for e in $(ls -A "$t"); do
      printf '%s\n' "$before" | grep -qxF "$e" || rm -rf "${t:?}/$e"
    done
    (cd "$t" && "$zar" init >/dev/null)
    measure "$zar" --root "$t" scan
    colds="$colds $el"
    [ "$rss" -gt "$cold_rss" ] && cold_rss=$rss
    # The floor of a cold scan on one writer: sqlite3 alone building the index's two
    # full-text tables, with its page size, log and sync setting, from the bodies and
    # path texts this scan stored, in the order it stored them (copied out before the
    # clock starts), with nothing else to do.
    rm -f "$tdb" "$fdb" "$fdb-wal" "$fdb-shm"
    sqlite3 "$tdb" "ATTACH '$t/.zevarizov/db/files.sqlite' AS z;
      CREATE TABLE b AS SELECT id, c0 AS body FROM z.files_fts_content ORDER BY id;
      CREATE TABLE p AS SELECT id, c0 AS text FROM z.files_path_fts_content ORDER BY id;" >/dev/null
    cat "$tdb" >/dev/null
    t4=$(now)
    sqlite3 "$fdb" "PRAGMA page_size=16384; PRAGMA journal_mode=WAL; PRAGMA synchronous=NORMAL;
      ATTACH '$tdb' AS s;
      CREATE VIRTUAL TABLE t USING fts5(body, tokenize = 'unicode61 remove_diacritics 2');
      CREATE VIRTUAL TABLE p USING fts5(text, tokenize = 'trigram');
      BEGIN; INSERT INTO t(rowid, body) SELECT id, body FROM s.b ORDER BY id;
      INSERT INTO p(rowid, text) SELECT id, text FROM s.p ORDER BY id; COMMIT;" >/dev/null
    t5=$(now)
    ftss="$ftss $(secs "$t4" "$t5")"
    rm -f "$tdb" "$fdb" "$fdb-wal" "$fdb-shm"
    t2=$(now); find "$t" -type f -printf ''; t3=$(now)
    fnds="$fnds $(secs "$t2" "$t3")"
    measure "$zar" --root "$t" scan  # page cache and index warm
    measure "$zar" --root "$t" scan
    rescs="$rescs $el"
    [ "$rss" -gt "$resc_rss" ] && resc_rss=$rss
    r=$((r + 1))
  done
  sha=$(median $shas) fts=$(median $ftss) cold=$(median $colds) fnd=$(median $fnds) resc=$(median $rescs)
  printf '%-6s %8s %8s | %9.2f %9.2f %6.1f %9.2f %6.1f %8s | %9.3f %9.3f %6.1f %8s\n' "${n}x" "$files" "$mb" \
    "$sha" "$cold" "$(ratio "$cold" "$sha")" "$fts" "$(ratio "$fts" "$sha")" "$cold_rss" \
    "$fnd" "$resc" "$(ratio "$resc" "$fnd")" "$resc_rss"
  what="${n}x, $files files, $mb MB"
  row "cold scan $what" "$(printf '%.2f s' "$cold")" "$(printf '%.2f s (sha256sum, one core)' "$sha")" \
    "$(ratio "$cold" "$sha")" "<= 2x"
  row "full-text floor $what" "$(printf '%.2f s' "$cold")" "$(printf '%.2f s (sqlite3 fts5 insert, same texts)' "$fts")" \
    "$(ratio "$cold" "$fts")" "floor"
  # What a scan holds must not grow with the tree: the peak at each scale beside the
  # first scale's.
  if [ -z "$first_rss" ]; then first_rss=$cold_rss first_what="${n}x"; fi
  row "cold scan peak memory $what" "$cold_rss MB" "$first_rss MB (the cold scan at $first_what)" \
    "$(ratio "$cold_rss" "$first_rss")" "<= 1.2x"
  row "no-change rescan $what" "$(printf '%.3f s' "$resc")" "$(printf '%.3f s (find)' "$fnd")" \
    "$(ratio "$resc" "$fnd")" "<= 1.5x"
  rm -rf "$t"
done
echo "rounds $rounds (medians); load average $(cut -d' ' -f1-3 /proc/loadavg)"
printf '%s' "$rows"
