#!/bin/sh
# Writes cmake/startup-order.txt, the functions a short command runs, which the linker
# lays out first and together (lld's --symbol-ordering-file): a command then maps a few
# dense pages of code instead of one page here and there across the whole program.
# The functions are those callgrind sees run in `zar --version`, `zar info` and
# `zar info --json`, then in the reading commands, on a small scanned project; the
# file lists them in that order, as the symbols of the built executable name them.
# A function missing from the list only lies elsewhere, and a name the program no longer
# has is passed over: run this again when start-up has changed much.
# Usage: scripts/startup-order.sh [build-dir]   (needs valgrind and python3)
set -eu
here=$(cd "$(dirname "$0")/.." && pwd)
build=${1:-$here/build}
zar=$(cd "$build/bin" && pwd)/zar
out=$here/cmake/startup-order.txt
for tool in valgrind python3 nm "$zar"; do
  command -v "$tool" >/dev/null 2>&1 || [ -x "$tool" ] || { echo "missing: $tool" >&2; exit 1; }
done

work=$(mktemp -d "${TMPDIR:-/tmp}/zar-startup-order.XXXXXX")
trap 'rm -rf "$work"' EXIT INT TERM
mkdir -p "$work/project/docs"
cp -r "$here/src/base" "$work/project/docs/"
(cd "$work/project" && "$zar" init </dev/null >/dev/null && "$zar" scan >/dev/null 2>&1)

n=0
for args in "--version" "info" "info --json" "files" "stats" "activity" "search json"; do
  n=$((n + 1))
  # shellcheck disable=SC2086 # the words of args are the command's words
  (cd "$work/project" && valgrind --tool=callgrind --demangle=no --callgrind-out-file="$work/run.$n" \
    "$zar" $args >/dev/null 2>&1)
done

python3 - "$zar" "$out" "$work" "$n" <<'PY'
import re, subprocess, sys

zar, out, work, runs = sys.argv[1], sys.argv[2], sys.argv[3], int(sys.argv[4])
defined = set()
for line in subprocess.run(["nm", "--defined-only", zar], capture_output=True, text=True, check=True).stdout.splitlines():
    parts = line.split(" ", 2)
    if len(parts) == 3 and parts[1] in "tTwW":
        defined.add(parts[2])
names, seen = [], set()
for i in range(1, runs + 1):
    # Each command's own functions, after those of the commands before it; sorted, so
    # that the list changes only where start-up does.
    fresh = set()
    for line in open(f"{work}/run.{i}", errors="replace"):
        m = re.match(r"c?fn=\(\d+\) (.*)$", line)
        if not m:
            continue
        # callgrind marks a function entered again while it runs with 'N.
        name = re.sub(r"'\d+$", "", m.group(1).strip())
        if name in defined and name not in seen:
            fresh.add(name)
    names += sorted(fresh)
    seen |= fresh
with open(out, "w") as f:
    f.write("# Written by scripts/startup-order.sh: the functions a short command runs, command by\n")
    f.write("# command, for the linker to place together.\n")
    f.write("\n".join(names) + "\n")
print(f"{out}: {len(names)} functions")
PY
