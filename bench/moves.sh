#!/bin/sh
# Moves, copies and trash of one big folder against the shell's own tools, side by side
# in one run on one generated tree. A project holds a folder of many small files beside
# a larger rest (so the index is big, as in a real project); outside it lie copies of
# the same folder for the peers. Timed, each on its own fresh copy:
#   zar mv DIR DEST         beside  mv DIR DEST
#   zar cp DIR DEST         beside  cp -r DIR DEST
#   zar rm DIR (to Trash)   beside  mv DIR to a trash folder
#   zar rm --purge DIR      beside  rm -rf DIR
# and, as the floor of what a move must redo, a cold `zar scan` of a project that holds
# only such a folder: every moved file gets a fresh row, so a move cannot go below
# re-inspecting it. The goal column compares a zar command with 10 x its peer plus that
# scan; a figure at or below 1.0 meets it. A last row sets `zar mv` beside what a plain
# mv costs the same project: the mv, then the `zar scan` that indexes the moved files
# where they now are (their old rows go, new ones are written beside the rest).
#
# Usage: bench/moves.sh [build-dir] [files] [rest]
#   files  files in the moved folder, default 3000
#   rest   further files in the project, default 20000
# Each command runs once untimed on a throw-away copy first, so the page cache and the
# index are warm and the figures compare the work itself.
set -eu
build=${1:-build}
files=${2:-3000}
rest=${3:-20000}
zar=$(cd "$build/bin" && pwd)/zar
work=$(mktemp -d "${TMPDIR:-/tmp}/zar-moves-bench.XXXXXX")
trap 'rm -rf "$work"' EXIT INT TERM

# gen DIR N PREFIX: N small text files in folders of 500 under DIR.
gen() {
  python3 - "$1" "$2" "$3" <<'PY'
import os, sys
root, count, prefix = sys.argv[1], int(sys.argv[2]), sys.argv[3]
for i in range(count):
    d = os.path.join(root, "s%d" % (i // 500))
    if i % 500 == 0:
        os.makedirs(d, exist_ok=True)
    with open(os.path.join(d, "%s%d.txt" % (prefix, i)), "w") as f:
        f.write(("%s %d line of text\n" % (prefix, i)) * (1 + i % 40))
PY
}

proj="$work/project"
peer="$work/peer"
mkdir -p "$proj/rest" "$proj/dest" "$peer/dest" "$peer/trash"
gen "$proj/rest" "$rest" r
gen "$work/seed" "$files" f
(cd "$proj" && "$zar" init >/dev/null)

# fresh NAME: a copy of the seed folder in the project and in the peer folder.
fresh() {
  cp -r "$work/seed" "$proj/$1"
  cp -r "$work/seed" "$peer/$1"
}
for n in m0 m1 c0 c1 t0 t1 p0 p1 s0 s1; do fresh "$n"; done
"$zar" --root "$proj" scan >/dev/null 2>&1

now() { date +%s.%N; }
# timed CMD...: runs CMD and prints its wall seconds.
timed() {
  t0=$(now)
  "$@" >/dev/null 2>"$work/err.txt" || { cat "$work/err.txt" >&2; exit 1; }
  t1=$(now)
  echo "$t1 - $t0" | bc
}

# The floor: a cold scan of a project holding one such folder alone.
floor="$work/floor"
mkdir -p "$floor"
cp -r "$work/seed" "$floor/f"
(cd "$floor" && "$zar" init >/dev/null)
scan=$(timed "$zar" --root "$floor" scan)

printf '%-14s %7s %9s %9s %7s %7s\n' step files "peer s" "zar s" ratio goal
# row LABEL PEER ZAR: one line with the ratio and the goal figure.
row() {
  printf '%-14s %7s %9.3f %9.3f %7.1f %7.2f\n' "$1" "$files" "$2" "$3" "$(echo "$3 / $2" | bc -l)" \
    "$(echo "$3 / (10 * $2 + $scan)" | bc -l)"
}

# Untimed runs on the first copies, timed runs on the second.
mv "$peer/m0" "$peer/dest/"
"$zar" --root "$proj" mv m0 dest >/dev/null 2>&1
p=$(timed mv "$peer/m1" "$peer/dest/")
z=$(timed "$zar" --root "$proj" mv m1 dest)
row "mv" "$p" "$z"
zmv=$z

cp -r "$peer/c0" "$peer/dest/"
"$zar" --root "$proj" cp c0 dest >/dev/null 2>&1
p=$(timed cp -r "$peer/c1" "$peer/dest/")
z=$(timed "$zar" --root "$proj" cp c1 dest)
row "cp" "$p" "$z"

mv "$peer/t0" "$peer/trash/"
"$zar" --root "$proj" rm t0 >/dev/null 2>&1
p=$(timed mv "$peer/t1" "$peer/trash/")
z=$(timed "$zar" --root "$proj" rm t1)
row "rm (Trash)" "$p" "$z"

rm -rf "$peer/p0"
"$zar" --root "$proj" rm --purge p0 >/dev/null 2>&1
p=$(timed rm -rf "$peer/p1")
z=$(timed "$zar" --root "$proj" rm --purge p1)
row "rm --purge" "$p" "$z"

# A plain mv inside the project, then the scan that catches up with it.
mv "$proj/s0" "$proj/dest/"
"$zar" --root "$proj" scan >/dev/null 2>&1
pm=$(timed mv "$proj/s1" "$proj/dest/")
rescan=$(timed "$zar" --root "$proj" scan)
printf '%-14s %7s %9.3f %9.3f %7.1f %7.2f\n' "mv, then scan" "$files" "$(echo "$pm + $rescan" | bc -l)" "$zmv" \
  "$(echo "$zmv / ($pm + $rescan)" | bc -l)" "$(echo "$zmv / (10 * $pm + $rescan)" | bc -l)"

printf 'floor: cold scan of %s files alone %.3f s; index holds %s further files; the scan after a plain mv %.3f s\n' "$files" "$scan" "$rest" "$rescan"
