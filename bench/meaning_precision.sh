#!/bin/sh
# Precision at ten of meaning search beside word search and beside grep, in one run
# over a copy of this machine's package documentation (/usr/share/doc, compressed files
# unpacked, files over 256 KiB left out): bench/meaning_questions.tsv asks questions in
# other words than their answers', and a hit is good when it lies in one of the
# question's packages. grep lists the files holding any of the question's words (-rli),
# in name order, as a person scanning its output would read them.
# Goal: meaning search at least twice word search's precision, with the built-in model.
#
# Usage: bench/meaning_precision.sh [build-dir]     default build
set -eu
build=$(cd "${1:-build}" && pwd)
here=$(cd "$(dirname "$0")" && pwd)
zar=$build/bin/zar
bench=$build/bin/meaning_precision
for tool in "$zar" "$bench"; do
  [ -x "$tool" ] || { echo "missing: $tool (build first)" >&2; exit 1; }
done
work=$(mktemp -d)
trap 'rm -rf "$work"' EXIT
mkdir -p "$work/p/doc"
cp -rL /usr/share/doc/. "$work/p/doc/" 2>/dev/null || true
find "$work/p/doc" -name '*.gz' -type f -exec gunzip -qf {} + 2>/dev/null || true
find "$work/p/doc" -type f -size +256k -delete
# The bench program opens the project itself; its plugin workers are zar's own.
export ZAR_WORKER_EXE="$zar"
(cd "$work/p" && "$zar" init >/dev/null)
"$bench" "$work/p" "$here/meaning_questions.tsv" | tee "$work/out.txt"
total=0
sum=0
while IFS="$(printf '\t')" read -r question packages; do
  case $question in ''|'#'*) continue ;; esac
  good=0
  have=0
  for p in $(echo "$packages" | tr ',' ' '); do [ -d "$work/p/doc/$p" ] && have=1; done
  [ $have = 1 ] || continue
  set --
  for w in $question; do set -- "$@" -e "$w"; done
  for f in $(cd "$work/p" && grep -rli "$@" doc | sort | head -n 10); do
    pkg=$(echo "$f" | cut -d/ -f2)
    case ",$packages," in *",$pkg,"*) good=$((good + 1)) ;; esac
  done
  sum=$((sum + good))
  total=$((total + 1))
done < "$here/meaning_questions.tsv"
grep_p=$(echo "scale=3; $sum / ($total * 10)" | bc)
meaning=$(awk '/^precision@10/ {print $3}' "$work/out.txt")
words=$(awk '/^precision@10/ {print $5}' "$work/out.txt")
echo "precision@10 grep -rli $grep_p"
echo "meaning / words: $(echo "scale=2; $meaning / ($words + 0.0001)" | bc)x   meaning / grep: $(echo "scale=2; $meaning / ($grep_p + 0.0001)" | bc)x"
