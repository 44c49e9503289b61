"""A loopback HTTPS server with scripted feed answers for the guarded fetcher tests.

Usage: feed_server.py CERT KEY LOG. Prints the port it listens on (127.0.0.1) on the
first line of standard output, then serves until it is killed. Each connection gets a
number; every request is appended to LOG as one JSON line (connection number, path,
headers with lower-case names).

Paths:
  /feed/<n>                 n bytes with a declared length, ETag "v1" and Last-Modified
  /close/<n>                n bytes, no declared length, ended by closing the connection
  /chunked/<n>              n bytes chunked
  /abrupt/<n>               n bytes, no declared length, ended by a TCP close without a
                            TLS close alert
  /abrupt-short/<n>         declares n bytes, sends half, closes without the alert
  /abrupt-chunked/<n>       n bytes chunked without the last chunk, closes without the alert
  /gzip/<n>[/flat|/text]    n bytes gzip-coded (compressed length declared) when asked for:
                            the numbered bytes, one repeated byte, or feed-like text
  /declared/<n>             declares n bytes, sends none, waits for the client to go
  /hold/<n>                 declares n bytes, sends the first 10, waits for the client to go
  /conditional              304 when If-None-Match is "v1" or If-Modified-Since matches,
                            else 200; both with ETag and Last-Modified
  /status/<code>            that status
  /redirect/<n>/<rest>      302 to /redirect/<n-1>/<rest>; at 0 answers as /<rest>
  /loc/<base64url>          302 with the decoded text as Location
  /gate/<name>/<rest>       302 to /<rest> once the file <name> exists beside LOG
  /echo                     200, JSON of the request headers
"""
import base64
import gzip
import http.server
import itertools
import json
import os
import random
import socket
import socketserver
import ssl
import sys
import threading
import time

CERT, KEY, LOG = sys.argv[1], sys.argv[2], sys.argv[3]
log_lock = threading.Lock()
connections = itertools.count(1)
LAST_MODIFIED = "Wed, 21 Oct 2026 07:28:00 GMT"
PATTERN = bytes(range(256)) * 4096


def pattern(n):
    out = bytearray()
    while len(out) < n:
        out += PATTERN[: n - len(out)]
    return bytes(out)


coded_cache = {}
WORDS = ("feed item title link entry summary update channel news story report guid author category "
         "published content media thumbnail river valley north market policy science weather").split()


def feed_text(n):
    """n bytes of feed-like markup that compresses as real feeds do, the same every time."""
    rng = random.Random(n)
    out, size = [], 0
    while size < n:
        line = "<item><title>%s</title><link>https://feeds.test/%d</link></item>\n" % (
            " ".join(rng.choice(WORDS) for _ in range(rng.randint(3, 9))), rng.randint(0, 10 ** 9))
        out.append(line)
        size += len(line)
    return "".join(out).encode()[:n]


def coded(n, kind):
    """The gzip coding of n bytes: the numbered pattern, one repeated byte ("flat") or feed text ("text")."""
    key = (n, kind)
    with log_lock:
        if key not in coded_cache:
            plain = b"z" * n if kind == "flat" else feed_text(n) if kind == "text" else pattern(n)
            coded_cache[key] = gzip.compress(plain, 6)
        return coded_cache[key]


def log(entry):
    with log_lock, open(LOG, "a") as f:
        f.write(json.dumps(entry) + "\n")


class Handler(http.server.BaseHTTPRequestHandler):
    protocol_version = "HTTP/1.1"

    def log_message(self, *args):
        pass

    def setup(self):
        super().setup()
        self.conn_id = next(connections)

    def head(self, status, headers):
        lines = ["HTTP/1.1 %d X" % status] + ["%s: %s" % h for h in headers]
        self.wfile.write(("\r\n".join(lines) + "\r\n\r\n").encode())
        self.wfile.flush()
        self.close_connection = True

    def answer(self, status, body=b"", extra=()):
        self.head(status, [("Content-Type", "text/plain"), ("Content-Length", str(len(body))),
                           ("Connection", "close")] + list(extra))
        self.wfile.write(body)

    def wait_for_client(self):
        # The client closes when it is done; recv then ends (or fails).
        try:
            self.connection.settimeout(120)
            while self.connection.recv(1024):
                pass
        except (OSError, ssl.SSLError):
            pass

    def do_GET(self):
        log({"conn": self.conn_id, "path": self.path,
             "headers": {k.lower(): v for k, v in self.headers.items()}})
        parts = self.path.split("/")[1:]
        self.route(parts[0] if parts else "", parts[1:])

    def route(self, kind, args):
        validators = [("ETag", '"v1"'), ("Last-Modified", LAST_MODIFIED)]
        if kind == "feed":
            self.answer(200, pattern(int(args[0])), validators)
        elif kind == "close":
            self.head(200, [("Content-Type", "text/plain"), ("Connection", "close")] + validators)
            self.wfile.write(pattern(int(args[0])))
            self.wfile.flush()
            # The end of the body is the end of the TLS session, told as TLS tells it.
            try:
                self.connection.unwrap()
            except (OSError, ssl.SSLError, ValueError):
                pass
        elif kind in ("abrupt", "abrupt-short", "abrupt-chunked"):
            n = int(args[0])
            if kind == "abrupt":
                self.head(200, [("Content-Type", "text/plain"), ("Connection", "close")] + validators)
                self.wfile.write(pattern(n))
            elif kind == "abrupt-short":
                self.head(200, [("Content-Type", "text/plain"), ("Content-Length", str(n)), ("Connection", "close")])
                self.wfile.write(pattern(n // 2))
            else:
                self.head(200, [("Content-Type", "text/plain"), ("Transfer-Encoding", "chunked"),
                                ("Connection", "close")])
                self.wfile.write(b"%x\r\n" % n + pattern(n) + b"\r\n")
            self.wfile.flush()
            # A shutdown of the socket below TLS: the peer sees the stream end with no
            # close alert, as many servers end their answers.
            try:
                self.connection.shutdown(socket.SHUT_RDWR)
            except OSError:
                pass
        elif kind == "chunked":
            self.head(200, [("Content-Type", "text/plain"), ("Transfer-Encoding", "chunked"),
                            ("Connection", "close")] + validators)
            body, step = pattern(int(args[0])), 65536
            for at in range(0, len(body), step):
                piece = body[at:at + step]
                self.wfile.write(b"%x\r\n" % len(piece) + piece + b"\r\n")
            self.wfile.write(b"0\r\n\r\n")
        elif kind == "gzip":
            if "gzip" not in (self.headers.get("Accept-Encoding") or ""):
                return self.answer(406, b"gzip only")
            self.answer(200, coded(int(args[0]), args[1] if len(args) > 1 else ""),
                        [("Content-Encoding", "gzip")] + validators)
        elif kind == "declared":
            self.head(200, [("Content-Type", "text/plain"), ("Content-Length", args[0]), ("Connection", "close")])
            self.wait_for_client()
        elif kind == "hold":
            self.head(200, [("Content-Type", "text/plain"), ("Content-Length", args[0]), ("Connection", "close")])
            self.wfile.write(pattern(10))
            self.wfile.flush()
            self.wait_for_client()
        elif kind == "conditional":
            fresh = self.headers.get("If-None-Match") == '"v1"' or self.headers.get("If-Modified-Since") == LAST_MODIFIED
            if fresh:
                self.head(304, validators + [("Connection", "close")])
            else:
                self.answer(200, b"fresh body", validators)
        elif kind == "status":
            self.answer(int(args[0]), b"status")
        elif kind == "redirect":
            n = int(args[0])
            if n == 0:
                rest = args[1:]
                return self.route(rest[0] if rest else "", rest[1:])
            self.answer(302, b"moved", [("Location", "/redirect/%d/%s" % (n - 1, "/".join(args[1:])))])
        elif kind == "loc":
            self.answer(302, b"moved", [("Location", base64.urlsafe_b64decode(args[0]).decode())])
        elif kind == "gate":
            gate = os.path.join(os.path.dirname(os.path.abspath(LOG)), args[0])
            for _ in range(6000):
                if os.path.exists(gate):
                    break
                time.sleep(0.02)
            self.answer(302, b"moved", [("Location", "/" + "/".join(args[1:]))])
        elif kind == "echo":
            self.answer(200, json.dumps({k.lower(): v for k, v in self.headers.items()}).encode())
        else:
            self.answer(404, b"no such route")


class Server(socketserver.ThreadingMixIn, http.server.HTTPServer):
    daemon_threads = True
    allow_reuse_address = True
    request_queue_size = 64


def main():
    server = Server(("127.0.0.1", 0), Handler)
    context = ssl.SSLContext(ssl.PROTOCOL_TLS_SERVER)
    context.load_cert_chain(CERT, KEY)
    # Handshakes happen in the connection threads, so a slow client holds up no other.
    server.socket = context.wrap_socket(server.socket, server_side=True, do_handshake_on_connect=False)
    print(server.server_address[1], flush=True)
    server.serve_forever()


if __name__ == "__main__":
    main()
