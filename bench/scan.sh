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
# One process writes the whole tree: a shell loop forked head/yes twice per file.
python3 - "$tree" "$count" <<'PY'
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
sync

now() { date +%s.%N; }
t0=$(now); find "$tree" -type f -print0 | xargs -0 sha256sum >/dev/null; t1=$(now)
t2=$(now); find "$tree" -type f -printf ''; t3=$(now)

echo
echo "find -type f | xargs sha256sum: $(echo "$t1 - $t0" | bc) s"
echo "find -type f -printf '':        $(echo "$t3 - $t2" | bc) s"
echo "zar scanner (cold scan, then no-change rescan):"
ZAR_SCAN_TREE="$tree" "$build/bin/scan_bench" --benchmark_counters_tabular=true
