"""A plain reader of PMTiles version 3 archives, the map tests' and benchmark's peer.

Usage:
  pmtiles_reader.py dump FILE
      one line "tile id<TAB>sha256 of the content" per addressed tile, in id order.
  pmtiles_reader.py select FILE MAX_ZOOM BBOX
      the same lines for the tiles an extraction of FILE up to MAX_ZOOM inside BBOX
      ("west,south,east,north" or "") must keep.
  pmtiles_reader.py extract URL MAX_ZOOM BBOX
      the extraction's walk over HTTP with one kept-alive http.client connection (the
      first 16 KiB, the leaves below the zoom limit, the metadata, one request per
      distinct content), printing "tiles<TAB>contents<TAB>requests<TAB>seconds".
"""
import gzip
import hashlib
import http.client
import math
import struct
import sys
import time
import urllib.parse


def zxy_to_id(z, x, y):
    acc = ((1 << (2 * z)) - 1) // 3
    s = 1 << (z - 1) if z else 0
    while s > 0:
        rx = 1 if x & s else 0
        ry = 1 if y & s else 0
        acc += s * s * ((3 * rx) ^ ry)
        if ry == 0:
            if rx == 1:
                x, y = s - 1 - x, s - 1 - y
            x, y = y, x
        s >>= 1
    return acc


def id_to_zxy(tid):
    z = ((3 * tid + 1).bit_length() - 1) // 2
    t = tid - ((1 << (2 * z)) - 1) // 3
    x = y = 0
    s = 1
    while s < (1 << z):
        rx = (t >> 1) & 1
        ry = (t ^ rx) & 1
        if ry == 0:
            if rx == 1:
                x, y = s - 1 - x, s - 1 - y
            x, y = y, x
        x += s * rx
        y += s * ry
        t >>= 2
        s <<= 1
    return z, x, y


def in_box(tid, box):
    z, x, y = id_to_zxy(tid)
    n = 1 << z
    lat = lambda yy: math.degrees(math.atan(math.sinh(math.pi * (1 - 2 * yy / n))))
    w, e, s, no = x / n * 360 - 180, (x + 1) / n * 360 - 180, lat(y + 1), lat(y)
    bw, bs, be, bn = box
    return be > w and bw < e and bn > s and bs < no


def header(b):
    f = struct.unpack("<QQQQQQQQQQQ", b[8:96])
    keys = ["root_off", "root_len", "meta_off", "meta_len", "leaf_off", "leaf_len", "data_off", "data_len"]
    h = dict(zip(keys, f))
    h["comp"] = b[97]
    h["max_zoom"] = b[101]
    return h


def varints(b):
    pos = 0
    while True:
        v = shift = 0
        while True:
            c = b[pos]
            pos += 1
            v |= (c & 0x7F) << shift
            shift += 7
            if c < 0x80:
                break
        yield v


def decode_dir(b, comp):
    if comp == 2:
        b = gzip.decompress(b)
    it = varints(b)
    n = next(it)
    ids, last = [], 0
    for _ in range(n):
        last += next(it)
        ids.append(last)
    runs = [next(it) for _ in range(n)]
    lens = [next(it) for _ in range(n)]
    out = []
    for i in range(n):
        v = next(it)
        off = out[-1][1] + out[-1][2] if v == 0 and i > 0 else v - 1
        out.append((ids[i], off, lens[i], runs[i]))
    return out


def walk(read, h, entries, limit, box, out):
    for tid, off, ln, run in entries:
        if run == 0:
            if tid < limit:
                walk(read, h, decode_dir(read(h["leaf_off"] + off, ln), h["comp"]), limit, box, out)
            continue
        for i in range(run):
            if tid + i < limit and (box is None or in_box(tid + i, box)):
                out.append((tid + i, off, ln))


def parse_box(text):
    text = text.strip()
    return tuple(float(p) for p in text.split(",")) if text else None


def tiles(data, max_zoom, box):
    h = header(data)
    z = h["max_zoom"] if max_zoom < 0 or max_zoom > h["max_zoom"] else max_zoom
    read = lambda off, ln: data[off:off + ln]
    out = []
    root = decode_dir(read(h["root_off"], h["root_len"]), h["comp"])
    walk(read, h, root, zxy_to_id(z + 1, 0, 0), box, out)
    return [(tid, data[h["data_off"] + off:h["data_off"] + off + ln]) for tid, off, ln in out]


def print_tiles(ts):
    for tid, content in ts:
        print("%d\t%s" % (tid, hashlib.sha256(content).hexdigest()))


def extract(url, max_zoom, box):
    u = urllib.parse.urlsplit(url)
    conn = http.client.HTTPConnection(u.hostname, u.port or 80)
    requests = 0

    def read(off, ln):
        nonlocal requests
        requests += 1
        conn.request("GET", u.path, headers={"Range": "bytes=%d-%d" % (off, off + ln - 1), "User-Agent": "zar"})
        r = conn.getresponse()
        body = r.read()
        if r.status not in (200, 206):
            raise SystemExit("GET %s: %d" % (url, r.status))
        return body

    start = time.monotonic()
    head = read(0, 16384)
    h = header(head)
    z = h["max_zoom"] if max_zoom < 0 or max_zoom > h["max_zoom"] else max_zoom
    if h["root_off"] + h["root_len"] <= len(head):
        root_bytes = head[h["root_off"]:h["root_off"] + h["root_len"]]
    else:
        root_bytes = read(h["root_off"], h["root_len"])
    sel = []
    walk(read, h, decode_dir(root_bytes, h["comp"]), zxy_to_id(z + 1, 0, 0), box, sel)
    read(h["meta_off"], h["meta_len"])
    seen = {}
    data = bytearray()
    for tid, off, ln in sel:
        if off not in seen:
            seen[off] = len(data)
            data += read(h["data_off"] + off, ln)
    secs = time.monotonic() - start
    conn.close()
    print("%d\t%d\t%d\t%.6f" % (len(sel), len(seen), requests, secs))


def main():
    cmd = sys.argv[1]
    if cmd == "dump":
        print_tiles(tiles(open(sys.argv[2], "rb").read(), -1, None))
    elif cmd == "select":
        print_tiles(tiles(open(sys.argv[2], "rb").read(), int(sys.argv[3]), parse_box(sys.argv[4])))
    elif cmd == "extract":
        extract(sys.argv[2], int(sys.argv[3]), parse_box(sys.argv[4]))
    else:
        raise SystemExit(__doc__)


if __name__ == "__main__":
    main()
