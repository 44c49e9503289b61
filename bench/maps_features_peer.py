"""The bare side of the map features benchmark: the same rows, order and limit read
with sqlite3 from the engine's index files, then json.dumps of the same collection.

  maps_features_peer.py locations TYPES_DB ROUNDS
  maps_features_peer.py photos FILES_DB ROUNDS

Prints the median milliseconds of one query and dump, then the feature count.
"""
import json
import sqlite3
import statistics
import sys
import time

LIMIT = 4000
LISTED = 8000


def num(text):
    try:
        return float(text.strip())
    except (AttributeError, ValueError):
        return None


def locations(db):
    c = sqlite3.connect(db)
    rows = c.execute(
        "SELECT d.path, d.title,"
        " MAX(CASE WHEN p.key = 'lon' THEN p.value END),"
        " MAX(CASE WHEN p.key = 'lat' THEN p.value END),"
        " MAX(CASE WHEN p.key = 'geom_type' THEN p.value END)"
        " FROM docs d LEFT JOIN doc_props p ON p.path = d.path AND p.key IN ('lon', 'lat', 'geom_type')"
        " WHERE d.type_id = 'location' GROUP BY d.path ORDER BY d.modified DESC, d.path LIMIT ?",
        (LISTED,)).fetchall()
    feats = []
    for path, title, lon, lat, gt in rows:
        lon, lat = num(lon), num(lat)
        if lon is None or lat is None or len(feats) >= LIMIT:
            continue
        feats.append({"type": "Feature", "geometry": {"coordinates": [lon, lat], "type": "Point"},
                      "properties": {"geomType": gt or "", "kind": "location", "path": path, "title": title}})
    c.close()
    return feats


def gps(text):
    parts = text.strip().split(",")
    if len(parts) != 2:
        return None
    out = []
    for part, pos, neg in ((parts[0], "N", "S"), (parts[1], "E", "W")):
        f = part.split()
        if len(f) != 2:
            return None
        v = num(f[0])
        h = f[1].upper()
        if v is None or h not in (pos, neg):
            return None
        out.append(v if h == pos else -v)
    return out[1], out[0]


def photos(db):
    c = sqlite3.connect(db)
    feats = []
    for path, name, g in c.execute("SELECT path, name, gps FROM files WHERE gps != '' ORDER BY path"):
        p = gps(g)
        if p is None:
            continue
        feats.append({"type": "Feature", "geometry": {"coordinates": [p[0], p[1]], "type": "Point"},
                      "properties": {"geomType": "Point", "kind": "photo", "path": path, "title": name}})
        if len(feats) >= LIMIT:
            break
    c.close()
    return feats


def main():
    mode, db, rounds = sys.argv[1], sys.argv[2], int(sys.argv[3])
    read = locations if mode == "locations" else photos
    times = []
    n = 0
    for _ in range(rounds):
        t = time.perf_counter()
        feats = read(db)
        text = json.dumps({"type": "FeatureCollection", "features": feats,
                           "attribution": "© OpenStreetMap contributors"}, ensure_ascii=False,
                          separators=(",", ":"))
        times.append((time.perf_counter() - t) * 1000)
        n = len(feats)
        assert text
    print("%.3f" % statistics.median(times))
    print(n)


main()
