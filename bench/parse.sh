#!/bin/sh
# Source parsing throughput beside the Python peers, on the same files in the same run:
# feeds through Parse beside feedparser.parse (the real RSS 2.0 and Atom 1.0 samples,
# then RSS and Atom feeds built from them by repeating their items with distinct ids up
# to the 5 MiB or 10,000-item bound of a source), and listing pages (valgrind's manual) through Parse beside bs4 with
# html5lib and soupsieve making the same selections. Needs /usr/bin/python3 with
# python3-feedparser, python3-bs4, python3-html5lib and python3-soupsieve.
#
# Usage: bench/parse.sh [build-dir] [rounds of the peers, default 3]
set -eu
build=${1:-build}
rounds=${2:-3}
here=$(cd "$(dirname "$0")" && pwd)
feeds=$here/../tests/fixtures/feeds
html=$here/../tests/fixtures/html
tmp=$(mktemp -d)
trap 'rm -rf "$tmp"' EXIT
mkdir -p "$tmp/samples" "$tmp/big"

/usr/bin/python3 - "$feeds" "$tmp" <<'PY'
import re, shutil, sys
feeds, tmp = sys.argv[1], sys.argv[2]
rss = feeds + "/libxml-rss-perl/2.0/rss-2.0-sample-from-rssboard-multiple-skip-days-and-hours.xml"
flickr = feeds + "/libxml-rss-perl/2.0/flickr-rss-with-both-desc-and-media-desc.xml"
shutil.copy(rss, tmp + "/samples/rssboard.rss.xml")
shutil.copy(flickr, tmp + "/samples/flickr.rss.xml")
shutil.copy(feeds + "/rfc4287/minimal.xml", tmp + "/samples/minimal.atom.xml")
shutil.copy(feeds + "/rfc4287/extensive.xml", tmp + "/samples/extensive.atom.xml")
limit = 5 * 1024 * 1024 - 4096

def build(text, tag, fix, out):
    items = re.findall(r"<%s>.*?</%s>" % (tag, tag), text, re.S)
    head = text[: text.index("<%s>" % tag)]
    tail = text[text.rindex("</%s>" % tag) + len(tag) + 3:]
    body, n = [], 0
    size = len(head) + len(tail)
    while True:
        item = fix(items[n % len(items)], n)
        if size + len(item) > limit or n == 10000:
            break
        body.append(item)
        size += len(item)
        n += 1
    open(out, "w").write(head + "".join(body) + tail)

def rss_item(item, n):
    item = re.sub(r"<guid[^>]*>.*?</guid>", "", item, flags=re.S)
    return item.replace("</item>", '<guid isPermaLink="false">bench-%d</guid></item>' % n)

def atom_entry(item, n):
    return re.sub(r"<id>.*?</id>", "<id>tag:example.org,2003:bench-%d</id>" % n, item, flags=re.S)

build(open(rss).read(), "item", rss_item, tmp + "/big/rssboard-5mib.rss.xml")
ext = open(feeds + "/rfc4287/extensive.xml").read().replace("<entry>", "<entry>", 1)
build(ext, "entry", atom_entry, tmp + "/big/extensive-5mib.atom.xml")
PY

best() {
  /usr/bin/python3 -c '
import json, sys
runs = [b for b in json.load(sys.stdin)["benchmarks"] if b.get("run_type") == "iteration"]
ms = min(b["real_time"] for b in runs)
print(ms, int(runs[0]["records"]))'
}
ours_samples=$(ZAR_BENCH_FEEDS=$tmp/samples "$build/bin/parse_bench" --benchmark_filter=BM_ParseFeeds \
  --benchmark_repetitions=5 --benchmark_format=json 2>/dev/null | best)
ours_big=$(ZAR_BENCH_FEEDS=$tmp/big "$build/bin/parse_bench" --benchmark_filter=BM_ParseFeeds \
  --benchmark_repetitions=5 --benchmark_format=json 2>/dev/null | best)
ours_html=$(ZAR_BENCH_HTML=$html "$build/bin/parse_bench" --benchmark_filter=BM_ParseListings \
  --benchmark_repetitions=5 --benchmark_format=json 2>/dev/null | best)

/usr/bin/python3 - "$tmp" "$html" "$rounds" "$ours_samples" "$ours_big" "$ours_html" <<'PY'
import os, sys, time
import feedparser
from bs4 import BeautifulSoup

tmp, html, rounds = sys.argv[1], sys.argv[2], int(sys.argv[3])

def size_of(files):
    return sum(len(open(f, "rb").read()) for f in files)

def feed_peer(folder):
    files = sorted(os.path.join(folder, f) for f in os.listdir(folder))
    bodies = [open(f, "rb").read() for f in files]
    best, entries = None, 0
    for _ in range(rounds):
        t = time.perf_counter()
        entries = sum(len(feedparser.parse(b).entries) for b in bodies)
        dt = time.perf_counter() - t
        best = dt if best is None else min(best, dt)
    return best * 1000, entries, sum(len(b) for b in bodies)

def listing_peer():
    from urllib.parse import urljoin
    base = "https://example.com/docs/index.html"
    table = [("manual-core.html", "a[name]", None, "name"), ("manual-core.html", "div.toc dt", "a", "href"),
             ("faq.html", "tr.toc a", None, "href"), ("manual-core.html", "dt", None, None)]
    texts = {p: open(os.path.join(html, p), "rb").read().decode("utf-8", "replace") for p, _, _, _ in table}
    text = lambda el: " ".join(t for s in el.find_all(string=True) if s.parent.name not in
                               ("script", "style", "noscript", "template") for t in s.split())
    best, records = None, 0
    for _ in range(rounds):
        t = time.perf_counter()
        records = 0
        for page, item, field, attr in table:
            soup = BeautifulSoup(texts[page], "html5lib")
            for el in soup.select(item):
                f = el if field is None else el.select_one(field)
                if f is None:
                    continue
                rid = (f.get(attr) or "").strip() if attr else text(f)
                if not rid:
                    continue
                title = text(f)
                if attr == "href":
                    urljoin(base, rid)
                records += 1
        dt = time.perf_counter() - t
        best = dt if best is None else min(best, dt)
    size = sum(len(texts[p].encode()) for p, _, _, _ in table)
    return best * 1000, records, size

def line(label, ours, peer, peer_name):
    ms, recs = float(ours.split()[0]), int(ours.split()[1])
    pms, precs, size = peer
    mb = size / 1e6
    print(f"{label:26} zar {ms:9.2f} ms {recs / ms * 1000:11.0f} rec/s {mb / ms * 1000:8.1f} MB/s | "
          f"{peer_name} {pms:9.2f} ms {precs / pms * 1000:9.0f} rec/s {mb / pms * 1000:6.2f} MB/s | ratio {pms / ms:6.1f}x")

line("feeds, real samples", sys.argv[4], feed_peer(os.path.join(tmp, "samples")), "feedparser")
line("feeds, 5 MiB RSS and Atom", sys.argv[5], feed_peer(os.path.join(tmp, "big")), "feedparser")
line("listings, valgrind manual", sys.argv[6], listing_peer(), "bs4+html5lib")
PY
