"""Writes a PMTiles version 3 archive of real map data for the map tests and benchmark.

Usage: make_archive.py DATA_DIR OUT [--max-zoom 7] [--compression gzip|none]
       [--unclustered] [--version 2] [--empty-metadata] [--self-leaf] [--overcount]
       [--leaf-size 1024] [--mvt]

DATA_DIR holds the Natural Earth folders naturalearth_lowres (country polygons) and
naturalearth_cities (points), read with pyshp. Every tile of zooms 0 to max-zoom gets
content: a cell holding ground (one that a country or a city touches) a gzip'd GeoJSON of the
countries clipped to the tile and the cities inside it, and every sea cell one content
shared by all of them, so the directory holds runs and repeated offsets. Tile data is
written in tile id order (clustered); the entries go behind leaf directories of
leaf-size entries once there are more than that. The switches write the faulty
variants the refusals are tested with. With --mvt the contents are Mapbox vector tiles
instead, a layer "earth" of the country polygons and a layer "places" of the cities,
each feature with its "name", for a map library to draw.
"""
import argparse
import gzip
import json
import math
import os
import struct

import shapefile


def zxy_to_id(z, x, y):
    acc = ((1 << (2 * z)) - 1) // 3
    s = 1 << (z - 1) if z else 0
    while s > 0:
        rx = 1 if x & s else 0
        ry = 1 if y & s else 0
        acc += s * s * ((3 * rx) ^ ry)
        if ry == 0:
            if rx == 1:
                x = s - 1 - x
                y = s - 1 - y
            x, y = y, x
        s >>= 1
    return acc


def tile_bounds(z, x, y):
    n = 1 << z
    lat = lambda yy: math.degrees(math.atan(math.sinh(math.pi * (1 - 2 * yy / n))))
    return x / n * 360 - 180, lat(y + 1), (x + 1) / n * 360 - 180, lat(y)


def clip_ring(ring, w, s, e, n):
    """Sutherland-Hodgman against the box; an empty list when nothing is left."""
    def clip(points, inside, cross):
        out = []
        for i, cur in enumerate(points):
            prev = points[i - 1]
            if inside(cur):
                if not inside(prev):
                    out.append(cross(prev, cur))
                out.append(cur)
            elif inside(prev):
                out.append(cross(prev, cur))
        return out

    def at_x(x0):
        return lambda a, b: (x0, a[1] + (b[1] - a[1]) * (x0 - a[0]) / (b[0] - a[0]))

    def at_y(y0):
        return lambda a, b: (a[0] + (b[0] - a[0]) * (y0 - a[1]) / (b[1] - a[1]), y0)

    pts = ring
    for inside, cross in ((lambda p: p[0] >= w, at_x(w)), (lambda p: p[0] <= e, at_x(e)),
                          (lambda p: p[1] >= s, at_y(s)), (lambda p: p[1] <= n, at_y(n))):
        if not pts:
            return []
        pts = clip(pts, inside, cross)
    return pts if len(pts) >= 3 else []


def load(data_dir):
    countries, cities = [], []
    with shapefile.Reader(os.path.join(data_dir, "naturalearth_lowres", "naturalearth_lowres"), encoding="latin-1") as r:
        fields = [f[0] for f in r.fields[1:]]
        for sr in r.iterShapeRecords():
            name = sr.record[fields.index("name")]
            parts = list(sr.shape.parts) + [len(sr.shape.points)]
            rings = [[tuple(p) for p in sr.shape.points[parts[i]:parts[i + 1]]] for i in range(len(parts) - 1)]
            countries.append((name, rings))
    with shapefile.Reader(os.path.join(data_dir, "naturalearth_cities", "naturalearth_cities"), encoding="latin-1") as r:
        fields = [f[0] for f in r.fields[1:]]
        for sr in r.iterShapeRecords():
            cities.append((sr.record[fields.index("name")], tuple(sr.shape.points[0])))
    return countries, cities


def geojson_tile(z, x, y, kept, inside):
    fc = {"type": "FeatureCollection", "features": [
        {"type": "Feature", "properties": {"name": name},
         "geometry": {"type": "Polygon", "coordinates": [[[round(a, 5), round(b, 5)] for a, b in r] for r in rings]}}
        for name, rings in kept] + [
        {"type": "Feature", "properties": {"name": name, "kind": "city"},
         "geometry": {"type": "Point", "coordinates": [round(p[0], 5), round(p[1], 5)]}} for name, p in inside]}
    return gzip.compress(json.dumps(fc, separators=(",", ":")).encode(), mtime=0)


def pb_key(num, wire):
    return varint((num << 3) | wire)


def pb_bytes(num, data):
    return pb_key(num, 2) + varint(len(data)) + data


def pb_zigzag(n):
    return (n << 1) ^ (n >> 63)


def mvt_tile(z, x, y, kept, inside):
    """The tile as a vector tile of extent 4096: every ring an outer ring of its own,
    wound clockwise on screen as the format wants outer rings."""
    extent = 4096
    n = 1 << z
    merc = lambda lat: math.log(math.tan(math.pi / 4 + math.radians(max(-85.05, min(85.05, lat))) / 2))
    top = merc(math.degrees(math.atan(math.sinh(math.pi * (1 - 2 * y / n)))))
    bottom = merc(math.degrees(math.atan(math.sinh(math.pi * (1 - 2 * (y + 1) / n)))))
    w = x / n * 360 - 180
    e = (x + 1) / n * 360 - 180
    to_tile = lambda p: (round((p[0] - w) / (e - w) * extent), round((top - merc(p[1])) / (top - bottom) * extent))

    def geometry(rings):
        out = []
        cx = cy = 0
        for ring in rings:
            pts = [to_tile(p) for p in ring]
            if len(pts) > 1 and pts[0] == pts[-1]:
                pts = pts[:-1]
            if len(pts) < 3:
                continue
            area = sum(pts[i][0] * pts[(i + 1) % len(pts)][1] - pts[(i + 1) % len(pts)][0] * pts[i][1] for i in range(len(pts)))
            if area == 0:
                continue
            if area < 0:
                pts.reverse()
            out.append(1 | (1 << 3))
            out += [pb_zigzag(pts[0][0] - cx), pb_zigzag(pts[0][1] - cy)]
            cx, cy = pts[0]
            out.append(2 | ((len(pts) - 1) << 3))
            for px, py in pts[1:]:
                out += [pb_zigzag(px - cx), pb_zigzag(py - cy)]
                cx, cy = px, py
            out.append(7 | (1 << 3))
        return out

    def layer(name, feats):
        keys, values, body = ["name"], [], b""
        for kind, label, geom in feats:
            if not geom:
                continue
            if label not in values:
                values.append(label)
            packed = b"".join(varint(v) for v in [0, values.index(label)])
            g = b"".join(varint(v) for v in geom)
            body += pb_bytes(2, pb_bytes(2, packed) + pb_key(3, 0) + varint(kind) + pb_bytes(4, g))
        if not body:
            return b""
        return pb_bytes(3, pb_bytes(1, name.encode()) + body + b"".join(pb_bytes(3, k.encode()) for k in keys) +
                        b"".join(pb_bytes(4, pb_bytes(1, v.encode())) for v in values) +
                        pb_key(5, 0) + varint(extent) + pb_key(15, 0) + varint(2))

    earth = [(3, name, geometry(rings)) for name, rings in kept]
    places = []
    for name, p in inside:
        px, py = to_tile(p)
        places.append((1, name, [1 | (1 << 3), pb_zigzag(px), pb_zigzag(py)]))
    return gzip.compress(layer("earth", earth) + layer("places", places), mtime=0)


def tiles_of(countries, cities, max_zoom, encode=geojson_tile):
    """{tile id: content bytes or None for sea}, clipping each level from its parent's."""
    out = {}

    def visit(z, x, y, feats, pts):
        w, s, e, n = tile_bounds(z, x, y)
        kept = []
        for name, rings in feats:
            clipped = [c for c in (clip_ring(r, w, s, e, n) for r in rings) if c]
            if clipped:
                kept.append((name, clipped))
        inside = [(name, p) for name, p in pts if w <= p[0] < e and s < p[1] <= n]
        if not kept and not inside:
            out_sea(z, x, y)
            return
        out[zxy_to_id(z, x, y)] = encode(z, x, y, kept, inside)
        if z < max_zoom:
            for dx in (0, 1):
                for dy in (0, 1):
                    visit(z + 1, 2 * x + dx, 2 * y + dy, kept, inside)

    def out_sea(z, x, y):
        # Every tile below a sea cell is sea too.
        span = 1
        for zz in range(z, max_zoom + 1):
            for xx in range(x * span, (x + 1) * span):
                for yy in range(y * span, (y + 1) * span):
                    out[zxy_to_id(zz, xx, yy)] = None
            span *= 2

    visit(0, 0, 0, countries, cities)
    return out


def varint(v):
    b = bytearray()
    while v > 127:
        b.append(0x80 | (v & 0x7F))
        v >>= 7
    b.append(v)
    return bytes(b)


def encode_dir(entries, comp, count=None):
    """entries: (tile id, offset, length, run length)."""
    b = bytearray(varint(len(entries) if count is None else count))
    last = 0
    for e in entries:
        b += varint(e[0] - last)
        last = e[0]
    for e in entries:
        b += varint(e[3])
    for e in entries:
        b += varint(e[2])
    for i, e in enumerate(entries):
        if i > 0 and e[1] == entries[i - 1][1] + entries[i - 1][2]:
            b += varint(0)
        else:
            b += varint(e[1] + 1)
    return compress(bytes(b), comp)


def compress(data, comp):
    return gzip.compress(data, mtime=0) if comp == 2 else data


def main():
    ap = argparse.ArgumentParser()
    ap.add_argument("data_dir")
    ap.add_argument("out")
    ap.add_argument("--max-zoom", type=int, default=7)
    ap.add_argument("--compression", choices=["gzip", "none"], default="gzip")
    ap.add_argument("--unclustered", action="store_true")
    ap.add_argument("--version", type=int, default=3)
    ap.add_argument("--empty-metadata", action="store_true")
    ap.add_argument("--self-leaf", action="store_true")
    ap.add_argument("--overcount", action="store_true")
    ap.add_argument("--leaf-size", type=int, default=1024)
    ap.add_argument("--mvt", action="store_true")
    a = ap.parse_args()
    comp = 2 if a.compression == "gzip" else 1

    countries, cities = load(a.data_dir)
    tiles = tiles_of(countries, cities, a.max_zoom, mvt_tile if a.mvt else geojson_tile)
    sea = gzip.compress(b"" if a.mvt else b'{"type":"FeatureCollection","features":[]}', mtime=0)

    data = bytearray()
    sea_offset = None
    entries = []  # (id, offset, length, run)
    contents = 0
    for tid in sorted(tiles):
        body = tiles[tid]
        if body is None:
            if sea_offset is None:
                sea_offset = len(data)
                data += sea
                contents += 1
            off, ln = sea_offset, len(sea)
        else:
            off, ln = len(data), len(body)
            data += body
            contents += 1
        if entries and entries[-1][1] == off and entries[-1][0] + entries[-1][3] == tid:
            entries[-1] = (entries[-1][0], off, ln, entries[-1][3] + 1)
        else:
            entries.append((tid, off, ln, 1))

    leaves = bytearray()
    if a.overcount:
        root = encode_dir(entries[:2], comp, count=1 << 30)
    elif len(entries) <= a.leaf_size and not a.self_leaf:
        root = encode_dir(entries, comp)
    else:
        root_entries = []
        if a.self_leaf:
            # A leaf whose one entry points back at the leaf itself.
            for n in range(1, 400):
                leaf = encode_dir([(0, 0, n, 0)], comp)
                if len(leaf) == n:
                    break
            leaves += leaf
            root_entries.append((0, 0, len(leaf), 0))
        for i in range(0, len(entries), a.leaf_size):
            chunk = entries[i:i + a.leaf_size]
            leaf = encode_dir(chunk, comp)
            if not (a.self_leaf and i == 0):
                root_entries.append((chunk[0][0], len(leaves), len(leaf), 0))
            leaves += leaf
        root = encode_dir(root_entries, comp)

    meta = b"" if a.empty_metadata else compress(json.dumps(
        {"name": "Natural Earth fixture", "attribution": "Natural Earth", "maxzoom": a.max_zoom}).encode(), comp)
    root_off = 127
    meta_off = root_off + len(root)
    leaf_off = meta_off + len(meta)
    data_off = leaf_off + len(leaves)
    addressed = sum(e[3] for e in entries)
    head = b"PMTiles" + bytes([a.version]) + struct.pack(
        "<QQQQQQQQQQQ", root_off, len(root), meta_off, len(meta), leaf_off, len(leaves), data_off, len(data),
        addressed, len(entries), contents)
    head += bytes([0 if a.unclustered else 1, comp, 2, 1, 0, a.max_zoom])
    head += struct.pack("<iiii", -1800000000, -850511287, 1800000000, 850511287)
    head += bytes([3]) + struct.pack("<ii", 0, 0)
    assert len(head) == 127
    with open(a.out, "wb") as f:
        f.write(head + root + meta + bytes(leaves) + bytes(data))


if __name__ == "__main__":
    main()
