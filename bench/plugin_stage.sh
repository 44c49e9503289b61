#!/bin/sh
# Staging a plugin package of just under 64 MiB through POST /api/v1/plugins/stages of
# `zar serve` (the upload read, hashed, unpacked and validated, the stage kept) beside
# `sha256sum` and `unzip -t` of the same file, in the same run on the same machine.
# The package carries a real guest module and one incompressible stored member that
# fills it to the size; each upload is a fresh stage, removed again before the next so
# the 24-stage limit is never met. Prints the median seconds of each and the ratio
# zar / (sha256sum + unzip -t).
# Needs curl, unzip, python3, and a build with the plugin guests (the server suite's).
# Usage: bench/plugin_stage.sh [build-dir]   (environment: ROUNDS=5 SERVE_PORT=17340)
set -eu
. "$(dirname "$0")/lib.sh"
build=${1:-build}
zar=$(cd "$build/bin" 2>/dev/null && pwd)/zar
guest=$(cd "$build" && pwd)/plugin-guests/echo.wasm
rounds=${ROUNDS:-5}
port=${SERVE_PORT:-17340}
for t in curl unzip sha256sum python3 "$zar"; do
  command -v "$t" >/dev/null 2>&1 || [ -x "$t" ] || { echo "missing: $t (apt install curl unzip python3)" >&2; exit 1; }
done
[ -f "$guest" ] || { echo "missing $guest: build the target zar_plugin_guests" >&2; exit 1; }

work=$(mktemp -d "${TMPDIR:-/tmp}/zar-plugin-stage-bench.XXXXXX")
pid=
cleanup() {
  [ -n "$pid" ] && { kill "$pid" 2>/dev/null && wait "$pid" 2>/dev/null || true; }
  rm -rf "$work"
}
trap cleanup EXIT INT TERM

python3 - "$guest" "$work/big.vizediraz" <<'PY'
import hashlib, json, os, sys, zipfile
guest, out = sys.argv[1], sys.argv[2]
manifest = b'''schema = "zar.plugin/v1"
id = "bench.stage"
name = "Stage"
version = "1.0.0"
icon = "icon.svg"
tagline = "A large package"
description = "A large package."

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
'''
icon = b'<svg xmlns="http://www.w3.org/2000/svg" viewBox="0 0 24 24"><path d="M2 2h20v20H2z"/></svg>'
members = [("icon.svg", icon), ("LICENSE", b"MIT License\n"), ("plugin.wasm", open(guest, "rb").read())]
# Room for the headers and the central directory of six members below the 64 MiB bound.
fill = 64 * 1048576 - 4096 - sum(len(b) for _, b in members) - len(manifest)
members.append(("assets/fill.bin", os.urandom(fill)))
inv = {"schema": "zar.plugin.inventory/v1", "members": [
    {"path": p, "bytes": len(b), "sha256": hashlib.sha256(b).hexdigest()}
    for p, b in [("zar-plugin.toml", manifest)] + members]}
with zipfile.ZipFile(out, "w", zipfile.ZIP_STORED) as z:
    z.writestr("zar-plugin.toml", manifest)
    z.writestr("META-INF/inventory.json", json.dumps(inv, separators=(",", ":")))
    for p, b in members:
        z.writestr(p, b)
PY
size=$(wc -c <"$work/big.vizediraz")
[ "$size" -le 67108864 ] || { echo "package is $size bytes, over the limit" >&2; exit 1; }

mkdir -p "$work/project"
(cd "$work/project" && "$zar" init </dev/null >/dev/null)
"$zar" --root "$work/project" serve --port "$port" >"$work/serve.log" 2>&1 &
pid=$!
bench_wait "http://127.0.0.1:$port/healthz" "$work/serve.log"

now() { date +%s.%N; }
secs() { echo "$2 - $1" | bc -l | sed 's/^\./0./'; }
zs= ps=
i=0
while [ "$i" -lt "$rounds" ]; do
  t0=$(now)
  code=$(curl -sS -o "$work/stage.json" -w '%{http_code}' -H 'Content-Type: application/vnd.zar.plugin+zip' \
    --data-binary @"$work/big.vizediraz" "http://127.0.0.1:$port/api/v1/plugins/stages")
  t1=$(now)
  [ "$code" = 200 ] || { echo "stage answered $code: $(cat "$work/stage.json")" >&2; exit 1; }
  rm -rf "$work/project/.zevarizov/plugins/staging/"stg-*
  t2=$(now)
  sha256sum "$work/big.vizediraz" >/dev/null
  unzip -tq "$work/big.vizediraz" >/dev/null
  t3=$(now)
  zs="$zs $(secs "$t0" "$t1")"
  ps="$ps $(secs "$t2" "$t3")"
  i=$((i + 1))
done
# shellcheck disable=SC2086
z=$(bench_median $zs)
# shellcheck disable=SC2086
p=$(bench_median $ps)
ratio=$(echo "$z / $p" | bc -l | awk '{ printf "%.2f", $1 }')
printf '%-34s %10s %24s %7s\n' "package of $size bytes" "zar s" "sha256sum + unzip -t s" ratio
printf '%-34s %10.3f %24.3f %7s\n' "POST /api/v1/plugins/stages" "$z" "$p" "$ratio"
bench_row "plugin stage 64 MiB" "${z}s" "${p}s (sha256sum + unzip -t)" "$ratio" "report"
