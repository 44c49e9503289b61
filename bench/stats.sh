#!/bin/sh
# Project statistics against the tools that answer part of the same question, side by
# side in one run on one generated tree: `zar stats` with no cache file (every index
# record read and counted) and with the cache file of the current index state, beside
# `du -s` (bytes) and `find | wc -l` (files).
#
# Usage: bench/stats.sh [build-dir] [files] [runs]
#   files  default 100000, in folders of 100 under folders of 1,000, several extensions
#   runs   timed runs per command, the median is shown; default 5
# The tree is scanned once before anything is timed and every command runs once
# untimed first, so the page cache is warm and the figures compare the work itself.
set -eu
build=${1:-build}
count=${2:-100000}
runs=${3:-5}
zar=$(cd "$build/bin" && pwd)/zar
work=$(mktemp -d "${TMPDIR:-/tmp}/zar-stats-bench.XXXXXX")
trap 'rm -rf "$work"' EXIT INT TERM
tree="$work/tree"

python3 - "$tree" "$count" <<'PY'
import os, sys
tree, count = sys.argv[1], int(sys.argv[2])
exts = [".md", ".txt", ".json", ".jpg", ".png", ".mp3", ".pdf", ".bin", ""]
for i in range(count):
    d = os.path.join(tree, "d%d" % (i // 1000), "s%d" % (i // 100 % 10))
    if i % 100 == 0:
        os.makedirs(d, exist_ok=True)
    ext = exts[i % len(exts)]
    with open(os.path.join(d, "f%d%s" % (i, ext)), "wb") as f:
        f.write(b"x" * (64 + (i * 37) % 4096))
PY

(cd "$tree" && "$zar" init >/dev/null)
"$zar" --root "$tree" scan >/dev/null 2>&1
"$zar" --root "$tree" stats >/dev/null  # the index file and the executable in the page cache
cache="$tree/.zevarizov/cache/stats"

now() { date +%s.%N; }
# median cold|warm CMD...: times CMD $runs times after one untimed run and prints the
# median in seconds; cold removes the statistics cache before every run.
median() {
  mode=$1
  shift
  if [ "$mode" = cold ]; then rm -rf "$cache"; fi
  "$@" >/dev/null
  i=0
  : >"$work/times"
  while [ "$i" -lt "$runs" ]; do
    if [ "$mode" = cold ]; then rm -rf "$cache"; fi
    t0=$(now)
    "$@" >/dev/null
    t1=$(now)
    echo "$t1 - $t0" | bc >>"$work/times"
    i=$((i + 1))
  done
  sort -n "$work/times" | awk '{a[NR] = $1} END {print a[int((NR + 1) / 2)]}'
}
count_files() { find "$tree" | wc -l; }

du_s=$(median warm du -s "$tree")
find_s=$(median warm count_files)
cold_s=$(median cold "$zar" --root "$tree" stats)
cached_s=$(median warm "$zar" --root "$tree" stats)
files=$(find "$tree" -path "$tree/.zevarizov" -prune -o -type f -print | wc -l)
mb=$(du -sm --exclude=.zevarizov "$tree" | cut -f1)

printf '%-8s %6s | %8s %8s | %9s %9s | %8s %8s %8s %8s\n' files MB "du s" "find s" "cold s" "cached s" \
  "cold/du" "cold/fnd" "cach/du" "cach/fnd"
printf '%-8s %6s | %8.3f %8.3f | %9.3f %9.3f | %8.1f %8.1f %8.2f %8.2f\n' "$files" "$mb" "$du_s" "$find_s" \
  "$cold_s" "$cached_s" "$(echo "$cold_s / $du_s" | bc -l)" "$(echo "$cold_s / $find_s" | bc -l)" \
  "$(echo "$cached_s / $du_s" | bc -l)" "$(echo "$cached_s / $find_s" | bc -l)"
