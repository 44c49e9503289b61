#!/bin/sh
# Scanner against find: a cold scan beside `find -type f | xargs sha256sum`, and a
# no-change rescan beside `find -type f -printf ''`, on one generated tree.
# Usage: bench/scan.sh [build-dir] [files]   (defaults: build, 50000 files, about 1 GB)
set -eu
build=${1:-build}
count=${2:-50000}
tree=$(mktemp -d "${TMPDIR:-/tmp}/zar-scan-tree.XXXXXX")
trap 'rm -rf "$tree"' EXIT INT TERM

echo "generating $count files under $tree ..."
i=0
while [ "$i" -lt "$count" ]; do
  d="$tree/d$((i / 500))"
  [ -d "$d" ] || mkdir -p "$d"
  if [ $((i % 5)) -eq 0 ]; then
    head -c 65536 /dev/urandom >"$d/f$i.bin"   # binary, 1 in 5
  else
    yes "line $i of some text" | head -c 12288 >"$d/f$i.txt"
  fi
  i=$((i + 1))
done
sync

now() { date +%s.%N; }
t0=$(now); find "$tree" -type f -print0 | xargs -0 sha256sum >/dev/null; t1=$(now)
t2=$(now); find "$tree" -type f -printf ''; t3=$(now)

echo
echo "find -type f | xargs sha256sum: $(echo "$t1 - $t0" | bc) s"
echo "find -type f -printf '':        $(echo "$t3 - $t2" | bc) s"
echo "zar scanner (cold scan, then no-change rescan):"
ZAR_SCAN_TREE="$tree" "$build/bin/scan_bench" --benchmark_counters_tabular=true
