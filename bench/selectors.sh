#!/bin/sh
# CSS selector matching on real pages, this program's matcher over its gumbo tree
# beside soupsieve over the html5lib tree (the reference engine of the selector
# tests), with the same pages and selector table in the same run. Tree building is
# measured apart on both sides. Needs /usr/bin/python3 with python3-bs4,
# python3-soupsieve and python3-html5lib.
#
# Usage: bench/selectors.sh [build-dir] [rounds of the reference's matching, default 2]
set -eu
build=${1:-build}
rounds=${2:-2}
here=$(cd "$(dirname "$0")" && pwd)
html=$here/../tests/fixtures/html
pages="manual-core.html faq.html quick-start.html libxslt-xsltInternals.html APIfiles.html"

ours=$(ZAR_BENCH_HTML=$html "$build/bin/selector_bench" --benchmark_repetitions=5 --benchmark_format=json 2>/dev/null |
  /usr/bin/python3 -c '
import json, sys
runs = [b for b in json.load(sys.stdin)["benchmarks"] if b.get("run_type") == "iteration"]
best = {}
for b in runs:
    ms = b["real_time"] if b["time_unit"] == "ms" else b["real_time"] / 1e6
    name = b["name"].split("/")[0]
    best[name] = min(best.get(name, ms), ms)
    if name == "BM_MatchSelectors":
        matches = int(b["matches"])
print(best["BM_ParsePages"], best["BM_MatchSelectors"], matches)')
set -- $ours
files=""
for p in $pages; do files="$files $html/$p"; done
theirs=$(cd "$html" && /usr/bin/python3 "$here/../tests/zizozaz/soupsieve_ref.py" --bench "$rounds" "$html/selectors.txt" $files)
/usr/bin/python3 - "$1" "$2" "$3" "$rounds" "$theirs" <<'PY'
import json, sys
parse_ms, match_ms, matches, rounds = float(sys.argv[1]), float(sys.argv[2]), int(sys.argv[3]), int(sys.argv[4])
peer = json.loads(sys.argv[5])
peer_parse = peer["parse_ns"] / 1e6
peer_match = peer["match_ns"] / 1e6 / rounds
print(f"matches per pass: zar {matches}, soupsieve {peer['matches'] // rounds}")
print(f"tree building   zar {parse_ms:10.2f} ms   html5lib  {peer_parse:10.2f} ms   ratio {peer_parse / parse_ms:7.1f}x")
print(f"selector pass   zar {match_ms:10.2f} ms   soupsieve {peer_match:10.2f} ms   ratio {peer_match / match_ms:7.1f}x")
PY
