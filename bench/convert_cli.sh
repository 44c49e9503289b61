#!/bin/sh
# One-shot conversions from the command line, each a new process as a user runs it,
# beside the tools on the same files, by turns in one run: a PNG chart Debian ships and
# a 4000x3000 test card to WebP beside `cwebp -q 75` (both libwebp at quality 75,
# method 4), and page 5 of a Debian manual to PNG at 150 DPI beside `mutool draw -r
# 150`. zar's time includes opening the project, loading its engines and writing and
# indexing the result; the tools' includes their start. Prints each side's median and
# the ratio as one row per figure, with the load average.
# Needs cwebp (webp), mutool (mupdf-tools), ffmpeg and python3.
# Usage: bench/convert_cli.sh [build-dir]   (environment: RUNS=7)
set -eu
build=${1:-build}
zar=$(cd "$build/bin" 2>/dev/null && pwd)/zar
runs=${RUNS:-7}
chart=/usr/share/doc/nodejs/contributing/doc_img/scatter-plot.png
manual=/usr/share/doc/libtasn1-doc/libtasn1.pdf
for tool in cwebp mutool ffmpeg python3 "$zar"; do
  command -v "$tool" >/dev/null 2>&1 || [ -x "$tool" ] || { echo "missing: $tool" >&2; exit 1; }
done
for f in "$chart" "$manual"; do [ -r "$f" ] || { echo "missing: $f" >&2; exit 1; }; done

work=$(mktemp -d "${TMPDIR:-/tmp}/zar-convert-cli-bench.XXXXXX")
trap 'rm -rf "$work"' EXIT INT TERM
mkdir -p "$work/project" "$work/tool"
(cd "$work/project" && "$zar" init </dev/null >/dev/null)
cp "$chart" "$work/project/chart.png"
cp "$manual" "$work/project/manual.pdf"
ffmpeg -nostdin -v error -y -f lavfi -i testsrc2=s=4000x3000 -frames:v 1 "$work/project/card.png"

python3 - "$zar" "$work" "$runs" <<'PY'
import os, statistics, subprocess, sys, time
zar, work, runs = sys.argv[1], sys.argv[2], int(sys.argv[3])
project, tool = os.path.join(work, "project"), os.path.join(work, "tool")

def timed(cmd, cwd):
    t = time.perf_counter()
    subprocess.run(cmd, cwd=cwd, stdout=subprocess.DEVNULL, stderr=subprocess.DEVNULL, check=True)
    return (time.perf_counter() - t) * 1000

cases = [
    ("zar convert PNG to WebP, Debian chart 2100x2100", "cwebp -q 75", "<= 1.2x",
     lambda i: [zar, "convert", "chart.png", f"chart{i}.webp"],
     lambda i: ["cwebp", "-quiet", "-q", "75", os.path.join(project, "chart.png"), "-o", f"chart{i}.webp"]),
    ("zar convert PNG to WebP, test card 4000x3000", "cwebp -q 75", "<= 1.2x",
     lambda i: [zar, "convert", "card.png", f"card{i}.webp"],
     lambda i: ["cwebp", "-quiet", "-q", "75", os.path.join(project, "card.png"), "-o", f"card{i}.webp"]),
    ("zar convert PDF page to PNG 150 dpi, libtasn1 manual", "mutool draw -r 150", "<= 1.5x",
     lambda i: [zar, "convert", "manual.pdf", f"page{i}.png", "--page", "5", "--dpi", "150"],
     lambda i: ["mutool", "draw", "-q", "-r", "150", "-o", f"page{i}.png", os.path.join(project, "manual.pdf"), "5"]),
]
# One of each first, so the file cache holds the programs and their libraries.
for _, _, _, z, t in cases:
    timed(z("warm"), project)
    timed(t("warm"), tool)
times = {c[0]: ([], []) for c in cases}
for i in range(runs):
    for label, _, _, z, t in cases:
        times[label][0].append(timed(z(i), project))
        times[label][1].append(timed(t(i), tool))
print("load average:", open("/proc/loadavg").read().strip())
for label, name, goal, _, _ in cases:
    a, b = statistics.median(times[label][0]), statistics.median(times[label][1])
    print(f"row | {label} | {a:.1f} ms | {b:.1f} ms ({name}) | {a / b:.2f}x | {goal} |")
PY
