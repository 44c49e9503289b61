"""A loopback HTTPS server with scripted answers for the http.client tests.

Usage: tls_peer.py CERT KEY LOG. Prints the port it listens on (127.0.0.1) on the first
line of standard output, then serves until it is killed. Every request is appended to
LOG as one JSON line (method, path, headers with lower-case names, body length).

Paths:
  /status/<code>                 that status, body "status <code>"
  /redirect/<n>/<code>/<rest>    <code> to /redirect/<n-1>/...; at 0 answers as /<rest>
  /loc/<code>/<base64url>        <code> with the decoded text as Location
  /nolocation/<code>             <code> without a Location
  /echo                          200, JSON of the request (method, path, headers, body in base64)
  /bytes/<n>                     n bytes (byte i is i mod 256) with a declared length
  /stream/<n>                    the same bytes chunked, no declared length
  /headers/<n>                   200 with exactly n distinct header names
"""
import base64
import http.server
import json
import socketserver
import ssl
import sys
import threading

CERT, KEY, LOG = sys.argv[1], sys.argv[2], sys.argv[3]
log_lock = threading.Lock()
PATTERN = bytes(range(256)) * 4096  # 1 MiB


def pattern(n):
    out = bytearray()
    while len(out) < n:
        out += PATTERN[: n - len(out)]
    return bytes(out)


class Handler(http.server.BaseHTTPRequestHandler):
    protocol_version = "HTTP/1.1"

    def log_message(self, *args):
        pass

    def raw(self, status, headers, body=b""):
        lines = ["HTTP/1.1 %d X" % status] + ["%s: %s" % h for h in headers]
        self.wfile.write(("\r\n".join(lines) + "\r\n\r\n").encode() + body)
        self.close_connection = True

    def answer(self, status, body=b"", ctype="text/plain", extra=()):
        self.raw(status, [("Content-Type", ctype), ("Content-Length", str(len(body))), ("Connection", "close")]
                 + list(extra), body)

    def handle_any(self):
        length = int(self.headers.get("Content-Length") or 0)
        body = self.rfile.read(length) if length else b""
        with log_lock, open(LOG, "a") as f:
            f.write(json.dumps({"method": self.command, "path": self.path,
                                "headers": {k.lower(): v for k, v in self.headers.items()},
                                "body_len": len(body)}) + "\n")
        parts = self.path.split("/")[1:]
        kind = parts[0] if parts else ""
        if kind == "status":
            code = int(parts[1])
            self.answer(code, ("status %d" % code).encode())
        elif kind == "redirect":
            n, code = int(parts[1]), int(parts[2])
            rest = "/".join(parts[3:])
            if n == 0:
                self.path = "/" + rest
                return self.route_final(body)
            self.answer(code, b"moved", extra=[("Location", "/redirect/%d/%d/%s" % (n - 1, code, rest))])
        elif kind == "loc":
            code = int(parts[1])
            loc = base64.urlsafe_b64decode(parts[2]).decode()
            self.answer(code, b"moved", extra=[("Location", loc)])
        elif kind == "nolocation":
            self.answer(int(parts[1]), b"moved")
        else:
            self.route_final(body)

    def route_final(self, body):
        parts = self.path.split("/")[1:]
        kind = parts[0] if parts else ""
        if kind == "echo":
            out = json.dumps({"method": self.command, "path": self.path,
                              "headers": {k.lower(): v for k, v in self.headers.items()},
                              "body": base64.b64encode(body).decode()}).encode()
            self.answer(200, out, "application/json")
        elif kind == "bytes":
            n = int(parts[1])
            self.raw(200, [("Content-Type", "application/octet-stream"), ("Content-Length", str(n)),
                           ("Connection", "close")])
            sent = 0
            while sent < n:
                chunk = PATTERN[: min(len(PATTERN), n - sent)]
                self.wfile.write(chunk)
                sent += len(chunk)
        elif kind == "stream":
            n = int(parts[1])
            self.raw(200, [("Content-Type", "application/octet-stream"), ("Transfer-Encoding", "chunked"),
                           ("Connection", "close")])
            sent = 0
            while sent < n:
                chunk = PATTERN[: min(65536, n - sent)]
                self.wfile.write(b"%x\r\n" % len(chunk) + chunk + b"\r\n")
                sent += len(chunk)
            self.wfile.write(b"0\r\n\r\n")
        elif kind == "headers":
            n = int(parts[1])
            headers = [("Content-Length", "2"), ("Connection", "close")]
            headers += [("X-Extra-%d" % i, str(i)) for i in range(n - len(headers))]
            self.raw(200, headers, b"ok")
        else:
            self.answer(404, b"no route")

    do_GET = do_POST = do_PUT = do_PATCH = do_DELETE = do_HEAD = handle_any


class Server(socketserver.ThreadingMixIn, http.server.HTTPServer):
    daemon_threads = True


server = Server(("127.0.0.1", 0), Handler)
ctx = ssl.SSLContext(ssl.PROTOCOL_TLS_SERVER)
ctx.load_cert_chain(CERT, KEY)
server.socket = ctx.wrap_socket(server.socket, server_side=True)
print(server.server_address[1], flush=True)
server.serve_forever()
