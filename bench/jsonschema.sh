#!/bin/sh
# JSON Schema validation of 10,000 documents against one schema, this program's
# validator beside the second 2020-12 validator the tests compare with (Ajv, from
# tests/plugincontract/oracle), on the same files in the same run.
#
# Usage: bench/jsonschema.sh [build-dir] [schema.json docs.jsonl | --manifest]
#   Without files, the benchmark's own manifest-like schema and 10,000 generated
#   manifests (every tenth refused); --manifest: the product's manifest contract
#   document ("zar.plugin/v1", with the documents it refers to) and 10,000 manifests
#   of it (every tenth refused). Both sides validate already-parsed documents and
#   report their best run; the ratio is theirs per second over ours.
set -eu
build=${1:-build}
here=$(cd "$(dirname "$0")" && pwd)
bench=$build/bin/jsonschema_bench
work=$(mktemp -d "${TMPDIR:-/tmp}/zar-jsonschema-bench.XXXXXX")
trap 'rm -rf "$work"' EXIT INT TERM
if [ "${2:-}" = --manifest ]; then
  export ZAR_BENCH_CONTRACT=zar.plugin/v1
  ZAR_BENCH_DUMP=$work "$bench"
  schema=contract:$ZAR_BENCH_CONTRACT
  docs=$work/docs.jsonl
elif [ $# -ge 3 ]; then
  schema=$2
  docs=$3
else
  ZAR_BENCH_DUMP=$work "$bench"
  schema=$work/schema.json
  docs=$work/docs.jsonl
fi

ours=$(ZAR_BENCH_SCHEMA=$schema ZAR_BENCH_DOCS=$docs "$bench" --benchmark_filter=BM_ValidateDocuments \
  --benchmark_repetitions=5 --benchmark_format=json 2>/dev/null |
  python3 -c 'import json,sys; r=[b for b in json.load(sys.stdin)["benchmarks"] if b.get("run_type")=="iteration"]; b=max(r,key=lambda b:b["items_per_second"]); print(b["items_per_second"], int(b["refused"]), int(b["documents"]))')
theirs=$(node "$here/jsonschema_peer.mjs" "$schema" "$docs")
python3 - "$ours" "$theirs" <<'PY'
import json, sys
ours_rate, ours_refused, n = sys.argv[1].split()
peer = json.loads(sys.argv[2])
ours_rate = float(ours_rate)
print(f"documents {n}: zar refused {ours_refused}, ajv refused {peer['refused']}")
print(f"zar  {ours_rate:12.0f} documents/s")
print(f"ajv  {peer['per_second']:12.0f} documents/s")
print(f"ratio ajv/zar {peer['per_second'] / ours_rate:.2f}")
PY
