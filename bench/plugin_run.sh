#!/bin/sh
# The whole `zar plugin run` command, as an operator types it, in an installed, approved
# and enabled plugin: a trivial action (the guest echoes its call envelope) and a
# counting one (an i64 counted to 100,000,000 before it answers with an empty output). With BASELINE set
# to another zar (an earlier build, for instance), the same project is run by both,
# alternately, so both see the same machine state. Each run is timed from spawn to exit;
# the report gives the medians.
# Usage: bench/plugin_run.sh [build-dir]   (environment: RUNS=30 BASELINE=path/to/zar)
# Needs python3 and wat2wasm.
set -eu
build=${1:-build}
zar=$(cd "$build/bin" 2>/dev/null && pwd)/zar
baseline=${BASELINE:-}
runs=${RUNS:-30}
. "$(dirname "$0")/lib.sh"
for tool in python3 wat2wasm "$zar" ${baseline:+"$baseline"}; do
  command -v "$tool" >/dev/null 2>&1 || [ -x "$tool" ] || { echo "missing: $tool" >&2; exit 1; }
done
bench_workdir plugin-run

src=$work/src
mkdir -p "$src/schemas"
cat >"$src/plugin.wat" <<'WAT'
(module
  (import "zar_plugin_v1" "output_set" (func $output_set (param i32 i32) (result i32)))
  (memory (export "memory") 4)
  (data (i32.const 16) "{\"schema\":\"zar.plugin.result/v1\",\"output\":")
  (data (i32.const 128) "{\"schema\":\"zar.plugin.result/v1\",\"output\":{}}")
  (global $next (mut i32) (i32.const 65536))
  (func (export "zar_abi_version") (result i32) (i32.const 0x10000))
  (func (export "zar_alloc") (param $n i32) (result i32) (local $p i32)
    (local.set $p (global.get $next))
    (global.set $next (i32.add (global.get $next) (i32.and (i32.add (local.get $n) (i32.const 7)) (i32.const -8))))
    (local.get $p))
  (func (export "zar_free") (param i32))
  ;; "count" (five bytes) counts; anything else answers with the envelope it got.
  (func (export "zar_invoke") (param $op i32) (param $opn i32) (param $in i32) (param $inn i32) (result i32)
    (local $i i64)
    (if (i32.eq (local.get $opn) (i32.const 5))
      (then
        (loop $l
          (local.set $i (i64.add (local.get $i) (i64.const 1)))
          (br_if $l (i64.lt_u (local.get $i) (i64.const 100000000))))
        (drop (call $output_set (i32.const 128) (i32.const 45)))
        (return (i32.const 0))))
    (memory.copy (i32.const 196608) (i32.const 16) (i32.const 42))
    (memory.copy (i32.const 196650) (local.get $in) (local.get $inn))
    (i32.store8 (i32.add (i32.const 196650) (local.get $inn)) (i32.const 125))
    (drop (call $output_set (i32.const 196608) (i32.add (local.get $inn) (i32.const 43))))
    (i32.const 0)))
WAT
cat >"$src/zar-plugin.toml" <<'TOML'
schema = "zar.plugin/v1"
id = "bench.run"
name = "Run"
version = "1.0.0"
icon = "icon.svg"
tagline = "A benchmark"
description = "A benchmark."

[publisher]
name = "Bench"

[license]
expression = "MIT"
files = ["LICENSE"]

[compatibility]
zar = ">=1.0"

[runtime]
abi = "zar:plugin/v1.0"
module = "plugin.wasm"

[[contributions.actions]]
id = "echo"
entrypoint = "echo"
input_schema = "schemas/in.json"
output_schema = "schemas/out.json"

[[contributions.actions]]
id = "count"
entrypoint = "count"
input_schema = "schemas/in.json"
output_schema = "schemas/out.json"
TOML
cat >"$src/icon.svg" <<'SVG'
<svg xmlns="http://www.w3.org/2000/svg" viewBox="0 0 16 16"><rect width="16" height="16" fill="#369"/></svg>
SVG
echo "MIT License" >"$src/LICENSE"
echo '{"type":"object"}' >"$src/schemas/in.json"
echo '{"type":"object"}' >"$src/schemas/out.json"
(cd "$src" && wat2wasm plugin.wat -o plugin.wasm && python3 - <<'PY'
import hashlib, json, zipfile
members = ["zar-plugin.toml", "icon.svg", "LICENSE", "plugin.wasm", "schemas/in.json", "schemas/out.json"]
def entry(p):
    data = open(p, "rb").read()
    return {"path": p, "bytes": len(data), "sha256": hashlib.sha256(data).hexdigest()}
inventory = json.dumps({"schema": "zar.plugin.inventory/v1", "members": [entry(p) for p in members]})
with zipfile.ZipFile("run.vizediraz", "w", zipfile.ZIP_STORED) as z:
    z.write("zar-plugin.toml")
    z.writestr("META-INF/inventory.json", inventory)
    for p in members[1:]:
        z.write(p)
PY
)

# project BIN DIR: a project in DIR with the plugin installed, approved and enabled by BIN.
project() {
  mkdir -p "$2/.zevarizov"
  : >"$2/.zevarizov/config.toml"
  (cd "$2" && "$1" plugin install "$src/run.vizediraz" >/dev/null)
  digest=$(cd "$2" && "$1" plugin --json status bench.run |
    python3 -c 'import json,sys; print(json.load(sys.stdin)["content_digest"])')
  (cd "$2" && "$1" plugin approve bench.run --digest "$digest" >/dev/null &&
    "$1" plugin enable bench.run --digest "$digest" >/dev/null)
}
project "$zar" "$work/new"
[ -n "$baseline" ] && project "$baseline" "$work/old"

python3 - "$runs" "$zar" "$work/new" "${baseline:-}" "$work/old" <<'PY'
import os, statistics, subprocess, sys, time
runs = int(sys.argv[1])
sides = [("zar", sys.argv[2], sys.argv[3])]
if sys.argv[4]:
    sides.append(("baseline", sys.argv[4], sys.argv[5]))
env = {"PATH": os.environ.get("PATH", "/usr/bin:/bin")}
def once(binary, cwd, action):
    t0 = time.monotonic()
    r = subprocess.run([binary, "plugin", "run", "bench.run", action], cwd=cwd, env=env,
                       stdout=subprocess.PIPE, stderr=subprocess.PIPE)
    took = (time.monotonic() - t0) * 1000
    if r.returncode != 0:
        sys.exit("plugin run %s failed: %s" % (action, r.stderr.decode()))
    return took
for action, n in (("echo", runs), ("count", 3)):
    times = {name: [] for name, _, _ in sides}
    for _ in range(n):
        for name, binary, cwd in sides:
            times[name].append(once(binary, cwd, action))
    med = {name: statistics.median(t) for name, t in times.items()}
    peer = "%.1f ms (baseline)" % med["baseline"] if "baseline" in med else "-"
    ratio = "%.2f" % (med["zar"] / med["baseline"]) if "baseline" in med else "-"
    print("row | zar plugin run, %s action | %.1f ms | %s | %sx | - |" % (action, med["zar"], peer, ratio))
PY
