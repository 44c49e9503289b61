"""Peers of the map feature and place tests.

  map_peers.py cities NATURALEARTH N      first N Natural Earth city points, "name\\tlon\\tlat"
  map_peers.py photo OUT LAT LON          a tiny JPEG whose EXIF GPS block holds the point
  map_peers.py geocoder MODE LOG          the reverse geocoder stand-in on 127.0.0.1: prints
                                          its port, logs "query\\tuser-agent\\taccept" per
                                          request (and "answered" once a stall is over);
                                          MODE 200, 500, stall (10 min) or big (1.5 MiB body)
"""
import http.server
import io
import json
import socketserver
import sys
import time
from fractions import Fraction


def cities(folder, n):
    import shapefile  # pyshp
    r = shapefile.Reader(folder + "/naturalearth_cities/naturalearth_cities", encodingErrors="replace")
    names = [f[0] for f in r.fields[1:]]
    for i, sr in enumerate(r.iterShapeRecords()):
        if i >= n:
            break
        rec = dict(zip(names, sr.record))
        lon, lat = sr.shape.points[0]
        print("%s\t%r\t%r" % (rec.get("name", "city%d" % i), lon, lat))


def rational(v):
    f = Fraction(abs(v)).limit_denominator(1000000)
    deg = int(f)
    rest = (f - deg) * 60
    mins = int(rest)
    secs = (rest - mins) * 60
    s = Fraction(secs).limit_denominator(10000)
    return ((deg, 1), (mins, 1), (s.numerator, s.denominator))


def photo(out, lat, lon):
    import piexif
    from PIL import Image
    gps = {
        piexif.GPSIFD.GPSLatitudeRef: b"N" if lat >= 0 else b"S",
        piexif.GPSIFD.GPSLatitude: rational(lat),
        piexif.GPSIFD.GPSLongitudeRef: b"E" if lon >= 0 else b"W",
        piexif.GPSIFD.GPSLongitude: rational(lon),
    }
    exif = piexif.dump({"0th": {}, "Exif": {}, "GPS": gps, "1st": {}, "thumbnail": None})
    buf = io.BytesIO()
    Image.new("RGB", (8, 8), (40, 90, 160)).save(buf, "JPEG", exif=exif)
    with open(out, "wb") as f:
        f.write(buf.getvalue())


# A recorded answer of the reverse geocoder: the address text and other members, an id
# beyond the doubles' exact integers among them.
ANSWER = {
    "adressebetegnelse": "Havnegade 1, 1058 København K",
    "id": 9007199254740993,
    "kommune": {"kode": "0101", "navn": "København"},
    "adgangspunkt": {"koordinater": [12.5, 55.7], "nøjagtighed": "A"},
    "status": 1,
}


def geocoder(mode, log):
    class Handler(http.server.BaseHTTPRequestHandler):
        def log_message(self, *a):
            pass

        def do_GET(self):
            q = self.path
            with open(log, "a") as f:
                f.write("%s\t%s\t%s\n" % (q, self.headers.get("User-Agent", ""), self.headers.get("Accept", "")))
            if mode == "500":
                body = b'{"error":"down"}'
                self.send_response(500)
            elif mode == "big":
                pad = "x" * (1536 * 1024)
                body = json.dumps(dict(ANSWER, pad=pad)).encode()
                self.send_response(200)
            else:
                if mode == "stall":
                    # Far past the caller's time limit, however slowly a loaded machine
                    # gets there: the test ends the stand-in long before this is over.
                    time.sleep(600)
                body = json.dumps(ANSWER, ensure_ascii=False).encode()
                self.send_response(200)
            self.send_header("Content-Type", "application/json")
            self.send_header("Content-Length", str(len(body)))
            self.end_headers()
            try:
                self.wfile.write(body)
            except OSError:
                pass
            if mode == "stall":
                with open(log, "a") as f:
                    f.write("answered\n")

    class Server(socketserver.ThreadingMixIn, http.server.HTTPServer):
        daemon_threads = True

    srv = Server(("127.0.0.1", 0), Handler)
    print(srv.server_address[1], flush=True)
    srv.serve_forever()


if __name__ == "__main__":
    cmd = sys.argv[1]
    if cmd == "cities":
        cities(sys.argv[2], int(sys.argv[3]))
    elif cmd == "photo":
        photo(sys.argv[2], float(sys.argv[3]), float(sys.argv[4]))
    elif cmd == "geocoder":
        geocoder(sys.argv[2], sys.argv[3])
