#!/bin/sh
# `zar plugin list --json` on a project with 64 installed plugins beside `zar info` on
# the same project, by turns in one run: each a new process as a user runs it, so the
# difference is what loading the plugin host and its records costs on top of opening
# the project. The packages carry the real echo guest and are installed with
# `zar plugin install`. Prints each side's median in milliseconds, the ratio and the
# load average.
# Needs python3 and a build with the plugin guests (the server suite's).
# Usage: bench/plugin_list.sh [build-dir]   (environment: RUNS=15)
set -eu
build=${1:-build}
zar=$(cd "$build/bin" 2>/dev/null && pwd)/zar
guest=$(cd "$build" && pwd)/plugin-guests/echo.wasm
runs=${RUNS:-15}
for t in python3 "$zar"; do
  command -v "$t" >/dev/null 2>&1 || [ -x "$t" ] || { echo "missing: $t" >&2; exit 1; }
done
[ -f "$guest" ] || { echo "missing $guest: build the target zar_plugin_guests" >&2; exit 1; }

work=$(mktemp -d "${TMPDIR:-/tmp}/zar-plugin-list-bench.XXXXXX")
trap 'rm -rf "$work"' EXIT INT TERM
mkdir -p "$work/project" "$work/packages"
(cd "$work/project" && "$zar" init </dev/null >/dev/null)

python3 - "$guest" "$work/packages" <<'PY'
import hashlib, json, sys, zipfile
guest, out = open(sys.argv[1], "rb").read(), sys.argv[2]
icon = b'<svg xmlns="http://www.w3.org/2000/svg" viewBox="0 0 24 24"><path d="M2 2h20v20H2z"/></svg>'
for i in range(64):
    manifest = f'''schema = "zar.plugin/v1"
id = "bench.list{i:02d}"
name = "List {i}"
version = "1.0.{i}"
icon = "icon.svg"
tagline = "A listed package"
description = "A listed package."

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
'''.encode()
    members = [("icon.svg", icon), ("LICENSE", b"MIT License\n"), ("plugin.wasm", guest)]
    inv = {"schema": "zar.plugin.inventory/v1", "members": [
        {"path": p, "bytes": len(b), "sha256": hashlib.sha256(b).hexdigest()}
        for p, b in [("zar-plugin.toml", manifest)] + members]}
    with zipfile.ZipFile(f"{out}/p{i:02d}.vizediraz", "w", zipfile.ZIP_STORED) as z:
        z.writestr("zar-plugin.toml", manifest)
        z.writestr("META-INF/inventory.json", json.dumps(inv, separators=(",", ":")))
        for p, b in members:
            z.writestr(p, b)
PY
for f in "$work"/packages/*.vizediraz; do
  "$zar" --root "$work/project" plugin install "$f" >/dev/null
done
count=$("$zar" --root "$work/project" plugin list | wc -l)
[ "$count" -eq 64 ] || { echo "installed $count plugins, wanted 64" >&2; exit 1; }

python3 - "$zar" "$work/project" "$runs" <<'PY'
import statistics, subprocess, sys, time
zar, project, runs = sys.argv[1], sys.argv[2], int(sys.argv[3])
def timed(args):
    t = time.perf_counter()
    subprocess.run([zar, "--root", project] + args, stdout=subprocess.DEVNULL, stderr=subprocess.DEVNULL, check=True)
    return (time.perf_counter() - t) * 1000
lists, infos = [], []
timed(["plugin", "list", "--json"]); timed(["info"])
for _ in range(runs):
    lists.append(timed(["plugin", "list", "--json"]))
    infos.append(timed(["info"]))
l, i = statistics.median(lists), statistics.median(infos)
print("load average:", open("/proc/loadavg").read().strip())
print(f"zar plugin list --json, 64 plugins: {l:.1f} ms   zar info: {i:.1f} ms   ratio {l / i:.2f}")
PY
