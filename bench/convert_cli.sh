#!/bin/sh
# One-shot conversions from the command line, each a new process as a user runs it,
# beside the tools on the same files, by turns in one run: a PNG chart Debian ships, a
# 4000x3000 test card and a 4000x3000 photo-like picture (noise on a gradient, opaque)
# to WebP beside `cwebp -q 75` (both libwebp at quality 75, method 4), a 4000x3000 JPEG
# to WebP beside the same, a 2000x1500 RGBA PNG to JPEG beside `vips copy` (quality 90;
# left out without vips), a 10 s H.264/AAC clip to WebM (VP8 and Opus, 640 wide) beside
# ffmpeg with the engine's settings, and page 5 of a Debian manual to PNG at 150 DPI
# beside `mutool draw -r 150`. zar's time includes
# opening the project, loading its engines and writing, syncing and indexing the
# result; the tools' includes their start. Prints each side's median time and peak
# memory (the largest of the runs) and, for the page, both PNGs' sizes and whether they
# hold the same pixels, then one row per figure, with the machine, the date and the
# load average at the start and the end.
# Needs cwebp (webp), mutool (mupdf-tools), ffmpeg and python3.
# Usage: bench/convert_cli.sh [build-dir]   (environment: RUNS=7; BEFORE=another build
#        dir, whose zar runs by turns too and is printed beside, not as a row)
set -eu
build=${1:-build}
zar=$(cd "$build/bin" 2>/dev/null && pwd)/zar
before=
[ -n "${BEFORE:-}" ] && before=$(cd "$BEFORE/bin" && pwd)/zar
runs=${RUNS:-7}
chart=/usr/share/doc/nodejs/contributing/doc_img/scatter-plot.png
manual=/usr/share/doc/libtasn1-doc/libtasn1.pdf
for tool in cwebp mutool ffmpeg python3 "$zar" ${before:+"$before"}; do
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
ffmpeg -nostdin -v error -y -f lavfi -i testsrc2=s=4000x3000 -frames:v 1 -q:v 2 "$work/project/shot.jpg"
ffmpeg -nostdin -v error -y -f lavfi -i testsrc2=s=2000x1500 -frames:v 1 -pix_fmt rgba "$work/project/rgba.png"
ffmpeg -nostdin -v error -y -f lavfi -i testsrc=duration=10:size=1280x720:rate=25 -f lavfi -i sine=duration=10 \
  -c:v libx264 -preset veryfast -g 50 -c:a aac -shortest "$work/project/clip.mp4"
# RGB before the noise, so every pixel is opaque and noisy as a photograph's are.
ffmpeg -nostdin -v error -y -f lavfi \
  -i 'gradients=s=4000x3000:c0=0x203060:c1=0xe0c090:x0=0:y0=0:x1=4000:y1=3000,format=rgb24,noise=alls=24:allf=u' \
  -frames:v 1 "$work/project/photo.png"

python3 - "$zar" "$work" "$runs" "$before" <<'PY'
import datetime, os, shutil, statistics, subprocess, sys, time
zar, work, runs, before = sys.argv[1], sys.argv[2], int(sys.argv[3]), sys.argv[4]
project, tool = os.path.join(work, "project"), os.path.join(work, "tool")

def run(cmd, cwd):
    """Wall milliseconds and peak resident MiB of one process."""
    t = time.perf_counter()
    p = subprocess.Popen(cmd, cwd=cwd, stdout=subprocess.DEVNULL, stderr=subprocess.DEVNULL)
    _, status, usage = os.wait4(p.pid, 0)
    ms = (time.perf_counter() - t) * 1000
    if status != 0:
        raise SystemExit(f"failed ({status}): {' '.join(cmd)}")
    return ms, usage.ru_maxrss / 1024

def pixels(path):
    return subprocess.run(["ffmpeg", "-nostdin", "-v", "error", "-i", path, "-f", "rawvideo", "-pix_fmt", "rgba", "-"],
                          check=True, capture_output=True).stdout

def webp(name):
    return (lambda z, i: [z, "convert", f"{name}.png", f"{name}{i}.webp"],
            lambda i: ["cwebp", "-quiet", "-q", "75", os.path.join(project, f"{name}.png"), "-o", f"{name}{i}.webp"])

# label, peer, goal for the time, goal for the peak memory (None: no row), zar's command, the tool's
cases = [
    ("PNG to WebP, Debian chart 2100x2100", "cwebp -q 75", "<= 1.0x", None, *webp("chart")),
    ("PNG to WebP, test card 4000x3000", "cwebp -q 75", "<= 1.0x", None, *webp("card")),
    ("PNG to WebP, photo-like 4000x3000", "cwebp -q 75", "<= 1.0x", "<= 1.5x", *webp("photo")),
    ("JPEG to WebP, 4000x3000", "cwebp -q 75", "-", None,
     lambda z, i: [z, "convert", "shot.jpg", f"shot{i}.webp"],
     lambda i: ["cwebp", "-quiet", "-q", "75", os.path.join(project, "shot.jpg"), "-o", f"shot{i}.webp"]),
    *[(f"video 10 s to WebM (VP8/Opus), 640{label}", "ffmpeg", "-", None,
       lambda z, i, out=out: [z, "convert", "clip.mp4", f"{out}{i}.webm", "--max-edge", "640"],
       lambda i, threads=threads, out=out: ["ffmpeg", "-nostdin", "-v", "error", "-y", "-i", os.path.join(project, "clip.mp4"),
                                   "-filter_complex", "[0:v]scale=640:-2[vout];[0:a]anull[aout]", "-map", "[vout]",
                                   "-map", "[aout]", "-c:v", "libvpx", "-deadline", "realtime", "-cpu-used", "8",
                                   *threads, "-c:a", "libopus", "-f", "webm", f"{out}{i}.webm"])
      # The engine encodes on one thread; the tool takes as many as the machine has, or one.
      for label, threads, out in (("", [], "clip"), (", ffmpeg on one thread", ["-threads", "1"], "clip1t"))],
    ("PDF page to PNG 150 dpi, libtasn1 manual", "mutool draw -r 150", "<= 1.0x", None,
     lambda z, i: [z, "convert", "manual.pdf", f"page{i}.png", "--page", "5", "--dpi", "150"],
     lambda i: ["mutool", "draw", "-q", "-r", "150", "-o", f"page{i}.png", os.path.join(project, "manual.pdf"), "5"]),
]
if shutil.which("vips"):
    cases.insert(4, ("PNG to JPEG, 2000x1500 RGBA", "vips copy", "-", None,
                     lambda z, i: [z, "convert", "rgba.png", f"rgba{i}.jpg"],
                     lambda i: ["vips", "copy", os.path.join(project, "rgba.png"), f"rgba{i}.jpg[Q=90]"]))
sides = [("zar", zar)] + ([("before", before)] if before else [])
start = open("/proc/loadavg").read().split()[:3]
date = datetime.datetime.now(datetime.timezone.utc).strftime("%Y-%m-%d %H:%M UTC")
# One of each first, so the file cache holds the programs and their libraries.
for _, _, _, _, z, t in cases:
    for name, binary in sides:
        run(z(binary, f"warm{name}"), project)
    run(t("warm"), tool)
got = {c[0]: {s: ([], []) for s in [n for n, _ in sides] + ["tool"]} for c in cases}
for i in range(runs):
    for label, _, _, _, z, t in cases:
        for name, binary in sides:
            ms, mib = run(z(binary, f"{name}{i}"), project)
            got[label][name][0].append(ms)
            got[label][name][1].append(mib)
        ms, mib = run(t(i), tool)
        got[label]["tool"][0].append(ms)
        got[label]["tool"][1].append(mib)
end = open("/proc/loadavg").read().split()[:3]
where = f"{date}, {os.cpu_count()} processors, load {start[0]} to {end[0]}"
print(f"{where}; {runs} runs by turns; load averages {' '.join(start)} at the start, {' '.join(end)} at the end")

rows = []
for label, peer, goal, mem_goal, _, _ in cases:
    g = got[label]
    z_ms, t_ms = statistics.median(g["zar"][0]), statistics.median(g["tool"][0])
    z_mib, t_mib = max(g["zar"][1]), max(g["tool"][1])
    line = (f"{label}: zar {z_ms:.1f} ms ({min(g['zar'][0]):.1f}-{max(g['zar'][0]):.1f}), {z_mib:.0f} MiB; "
            f"{peer} {t_ms:.1f} ms ({min(g['tool'][0]):.1f}-{max(g['tool'][0]):.1f}), {t_mib:.0f} MiB")
    if before:
        b_ms, b_mib = statistics.median(g["before"][0]), max(g["before"][1])
        line += f"; before {b_ms:.1f} ms, {b_mib:.0f} MiB ({b_ms / t_ms:.2f}x)"
    print(line)
    rows.append(f"row | zar convert {label} ({where}) | {z_ms:.1f} ms | {t_ms:.1f} ms ({peer}) | {z_ms / t_ms:.2f}x | {goal} |")
    if mem_goal:
        rows.append(f"row | zar convert {label}, peak memory ({where}) | {z_mib:.0f} MiB | {t_mib:.0f} MiB ({peer}) | "
                    f"{z_mib / t_mib:.2f}x | {mem_goal} |")

# The page's PNG beside mutool's: the same pixels, and the bytes that hold them.
ours, theirs = os.path.join(project, "pagezar0.png"), os.path.join(tool, "page0.png")
z_bytes, t_bytes = os.path.getsize(ours), os.path.getsize(theirs)
same = pixels(ours) == pixels(theirs)
line = f"page PNG: zar {z_bytes} bytes, mutool {t_bytes} bytes, same pixels: {'yes' if same else 'NO'}"
if before:
    b_bytes = os.path.getsize(os.path.join(project, "pagebefore0.png"))
    line += f"; before {b_bytes} bytes ({b_bytes / t_bytes:.2f}x)"
print(line)
rows.append(f"row | zar convert PDF page to PNG 150 dpi, libtasn1 manual, bytes{'' if same else ' (DIFFERENT PIXELS)'} "
            f"({where}) | {z_bytes} | {t_bytes} (mutool draw -r 150) | {z_bytes / t_bytes:.2f}x | <= 1.1x |")
for r in rows:
    print(r)
PY
