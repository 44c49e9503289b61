"""A loopback HTTPS server answering collection sources from a folder.

Usage: collection_server.py CERT KEY LOG DIR. Prints the port it listens on (127.0.0.1)
on the first line of standard output, then serves until it is killed. Every request is
appended to LOG as one JSON line (path and headers with lower-case names).

GET /<name> answers the file DIR/<name> as it is at that moment, with an ETag made from
its content and its modification time as Last-Modified; If-None-Match naming that ETag,
or (without If-None-Match) If-Modified-Since equal to that Last-Modified, gets 304.
/always304/<name> answers 304 whatever was sent. /gate/<gate>/<name> holds the
request until the file <gate> exists beside LOG (two minutes at most), then answers as
/<name>. A missing file is 404.
"""
import email.utils
import hashlib
import http.server
import json
import os
import socketserver
import ssl
import sys
import threading
import time

CERT, KEY, LOG, ROOT = sys.argv[1:5]
log_lock = threading.Lock()


def log(entry):
    with log_lock, open(LOG, "a") as f:
        f.write(json.dumps(entry) + "\n")


class Handler(http.server.BaseHTTPRequestHandler):
    protocol_version = "HTTP/1.1"

    def log_message(self, *args):
        pass

    def answer(self, status, body=b"", headers=()):
        self.send_response(status)
        for k, v in headers:
            self.send_header(k, v)
        if status != 304:
            self.send_header("Content-Type", "application/octet-stream")
            self.send_header("Content-Length", str(len(body)))
        self.send_header("Connection", "close")
        self.end_headers()
        if status != 304:
            self.wfile.write(body)
        self.close_connection = True

    def do_GET(self):
        log({"path": self.path, "headers": {k.lower(): v for k, v in self.headers.items()}})
        path = self.path.split("?")[0]
        if path.startswith("/gate/"):
            gate, _, path = path[len("/gate/"):].partition("/")
            gate_file = os.path.join(os.path.dirname(os.path.abspath(LOG)), os.path.basename(gate))
            for _ in range(6000):
                if os.path.exists(gate_file):
                    break
                time.sleep(0.02)
            path = "/" + path
        if path.startswith("/always304/"):
            self.answer(304, headers=[("ETag", '"always"')])
            return
        name = os.path.normpath(path.lstrip("/"))
        if name.startswith(".."):
            self.answer(404)
            return
        try:
            with open(os.path.join(ROOT, name), "rb") as f:
                body = f.read()
                mtime = os.fstat(f.fileno()).st_mtime
        except OSError:
            self.answer(404)
            return
        etag = '"%s"' % hashlib.sha256(body).hexdigest()[:16]
        modified = email.utils.formatdate(int(mtime), usegmt=True)
        validators = [("ETag", etag), ("Last-Modified", modified)]
        inm = self.headers.get("If-None-Match")
        ims = self.headers.get("If-Modified-Since")
        if (inm is not None and inm == etag) or (inm is None and ims == modified):
            self.answer(304, headers=validators)
        else:
            self.answer(200, body, validators)


class Server(socketserver.ThreadingMixIn, http.server.HTTPServer):
    daemon_threads = True
    allow_reuse_address = True
    request_queue_size = 64


server = Server(("127.0.0.1", 0), Handler)
ctx = ssl.SSLContext(ssl.PROTOCOL_TLS_SERVER)
ctx.load_cert_chain(CERT, KEY)
# Handshakes happen in the connection threads, so a slow client holds up no other.
server.socket = ctx.wrap_socket(server.socket, server_side=True, do_handshake_on_connect=False)
print(server.server_address[1], flush=True)
server.serve_forever()
