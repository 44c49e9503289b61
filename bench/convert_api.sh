#!/bin/sh
# A 4000x3000 PNG converted to JPEG through the workspace server's conversion route
# (POST /api/v1/convert: source checks, the "convert" job on the worker pool, the new
# file written and indexed) beside `vips copy` of the same file to JPEG, run by turns
# in one go on the same machine. Prints each side's median seconds per conversion and
# the ratio zar/vips.
# Needs vips (libvips-tools) and curl.
# Usage: bench/convert_api.sh [build-dir]   (environment: RUNS=7 SERVE_PORT=17330)
set -eu
. "$(dirname "$0")/lib.sh"
build=${1:-build}
zar=$(cd "$build/bin" 2>/dev/null && pwd)/zar
runs=${RUNS:-7}
port=${SERVE_PORT:-17330}
for tool in vips curl python3 "$zar"; do
  command -v "$tool" >/dev/null 2>&1 || [ -x "$tool" ] || { echo "missing: $tool" >&2; exit 1; }
done

work=$(mktemp -d "${TMPDIR:-/tmp}/zar-convert-bench.XXXXXX")
serve_pid=
cleanup() {
  [ -n "$serve_pid" ] && kill "$serve_pid" 2>/dev/null && wait "$serve_pid" 2>/dev/null
  rm -rf "$work"
}
trap cleanup EXIT INT TERM

mkdir -p "$work/project" "$work/vips"
(cd "$work/project" && "$zar" init </dev/null >/dev/null)
sed -i 's/^convert = .*/convert = true/' "$work/project/.zevarizov/config.toml"
# Noise with a gradient: neither side gets an easy, flat picture.
vips gaussnoise "$work/noise.v" 4000 3000 --mean 128 --sigma 40
vips xyz "$work/xyz.v" 4000 3000
vips extract_band "$work/xyz.v" "$work/x.v" 0
vips linear "$work/x.v" "$work/ramp.v" 0.06 0
vips add "$work/noise.v" "$work/ramp.v" "$work/sum.v"
vips cast "$work/sum.v" "$work/gray.v" uchar
vips bandjoin "$work/gray.v $work/gray.v $work/gray.v" "$work/project/photo.png"
rm -f "$work"/*.v

"$zar" --root "$work/project" serve --port "$port" >"$work/serve.log" 2>&1 &
serve_pid=$!
bench_wait "http://127.0.0.1:$port/healthz" "$work/serve.log"
# One conversion first, so the worker child and its engines are up on both sides.
curl -fsS -o /dev/null -XPOST "http://127.0.0.1:$port/api/v1/convert" -d '{"src":"photo.png","dest":"warm.jpg"}'
vips copy "$work/project/photo.png" "$work/vips/warm.jpg[Q=90]"

now() { python3 -c 'import time; print(time.perf_counter())'; }
: >"$work/zar.times"
: >"$work/vips.times"
i=1
while [ "$i" -le "$runs" ]; do
  t0=$(now)
  curl -fsS -o /dev/null -XPOST "http://127.0.0.1:$port/api/v1/convert" -d "{\"src\":\"photo.png\",\"dest\":\"out$i.jpg\"}"
  t1=$(now)
  vips copy "$work/project/photo.png" "$work/vips/out$i.jpg[Q=90]"
  t2=$(now)
  python3 -c "print($t1 - $t0)" >>"$work/zar.times"
  python3 -c "print($t2 - $t1)" >>"$work/vips.times"
  i=$((i + 1))
done

python3 - "$work/zar.times" "$work/vips.times" <<'PY'
import statistics, sys
z = statistics.median(float(l) for l in open(sys.argv[1]))
v = statistics.median(float(l) for l in open(sys.argv[2]))
print(f"PNG 4000x3000 -> JPEG  zar API: {z*1000:.1f} ms  vips copy: {v*1000:.1f} ms  ratio zar/vips: {z/v:.2f}")
PY
