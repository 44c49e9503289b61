#!/bin/sh
# Search quality of the built-in text model beside two references, in one run over the
# paraphrase fixture tests/fixtures/vectors/quality (about 40 short documents and one
# query each that shares no content word with its document):
#  - the built-in model: documents as the mean of their chunk vectors, ranked by cosine;
#  - a plain FTS5 table through the sqlite3 shell, the query's words joined by OR, bm25;
#  - Word2Vec (python3-gensim) trained on the generator's own corpus, averaged vectors.
# Prints recall@5 for each (and the built-in model's mean reciprocal rank, which still
# moves when recall@5 is full) and the ratios the goals are stated in (model >= 2x FTS5,
# >= 0.9x Word2Vec), and the generator's run time on two cores (goal: under 60 s).
#
# Usage: bench/embed_quality.sh [build-dir]     default build
set -eu
build=${1:-build}
here=$(cd "$(dirname "$0")" && pwd)
fixture=$here/../tests/fixtures/vectors/quality
gen=$build/bin/zar_embed_gen
quality=$build/bin/embed_quality
for tool in "$gen" "$quality"; do
  [ -x "$tool" ] || { echo "missing: $tool (build first)" >&2; exit 1; }
done
sqlite3=$(command -v sqlite3 || true)
[ -n "$sqlite3" ] || { echo "missing: sqlite3 (apt install sqlite3)" >&2; exit 1; }
# Debian's own interpreter, with gensim as scripts/deps.sh --bench unpacks it.
py=/usr/bin/python3
export PYTHONPATH=$(cd "$build" && pwd)/python/usr/lib/python3/dist-packages
"$py" -c 'import gensim' 2>/dev/null || { echo "missing: gensim (scripts/deps.sh --bench)" >&2; exit 1; }
"$py" "$here/embed_quality.py" check "$fixture" || { echo "fixture: a query shares a content word" >&2; exit 1; }

work=$(mktemp -d)
trap 'rm -rf "$work"' EXIT

start=$(date +%s.%N)
taskset -c 0,1 "$gen" /usr/share/wordnet "$work/model.zyrvec" "$work/corpus.txt"
end=$(date +%s.%N)
gen_s=$(echo "$end - $start" | bc)

model=$("$quality" "$fixture" "$work/model.zyrvec" 2>"$work/missed.txt" | awk '{print $2}')
fts=$("$py" "$here/embed_quality.py" fts "$fixture" "$sqlite3" | awk '{print $2}')
w2v=$("$py" "$here/embed_quality.py" w2v "$fixture" "$work/corpus.txt" 2>/dev/null | awk '{print $2}')

printf '%-28s %s\n' "row" "recall@5"
printf '%-28s %s\n' "built-in model" "$model"
printf '%-28s %s\n' "FTS5 bm25 (sqlite3 shell)" "$fts"
printf '%-28s %s\n' "Word2Vec (gensim)" "$w2v"
ratio() { awk -v a="$1" -v b="$2" 'BEGIN { if (b == 0) print "inf"; else printf "%.2f", a / b }'; }
echo "model / FTS5:     $(ratio "$model" "$fts")x (goal >= 2)"
echo "model / Word2Vec: $(ratio "$model" "$w2v")x (goal >= 0.9)"
printf 'generator on 2 cores: %.1f s (goal < 60)\n' "$gen_s"
grep -v '^missed' "$work/missed.txt" | sed 's/^/built-in model, /'
echo "queries the model missed:"
grep '^missed' "$work/missed.txt" | sed 's/^/  /' || true
