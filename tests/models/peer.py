"""The download tests' HTTP peer: Debian's http.server on 127.0.0.1 with a handler for
what a publisher's server may do. ROOT/files/ holds the bodies; every request is logged
to ROOT/requests.log as "<path> <User-Agent>". Paths:
  /files/NAME     the file with its Content-Length (404 Not Found when missing)
  /nolength/NAME  the file without a Content-Length, the connection closed at its end
  /redirect/NAME  302 to /files/NAME
  /hang/NAME      half the file under the whole file's Content-Length, then nothing
Prints the port once it listens. Usage: peer.py ROOT"""
import http.server
import os
import sys
import time

ROOT = sys.argv[1]


class Handler(http.server.BaseHTTPRequestHandler):
    protocol_version = "HTTP/1.1"

    def do_GET(self):
        with open(os.path.join(ROOT, "requests.log"), "a") as log:
            log.write(f"{self.path} {self.headers.get('User-Agent', '')}\n")
        _, kind, name = (self.path.split("/", 2) + ["", ""])[:3]
        if kind == "redirect":
            self.send_response(302)
            self.send_header("Location", "/files/" + name)
            self.send_header("Content-Length", "0")
            self.end_headers()
            return
        path = os.path.join(ROOT, "files", os.path.basename(name))
        if kind not in ("files", "nolength", "hang") or not os.path.isfile(path):
            self.send_error(404)
            return
        with open(path, "rb") as f:
            data = f.read()
        self.send_response(200)
        if kind == "nolength":
            self.send_header("Connection", "close")
            self.end_headers()
            self.wfile.write(data)
            self.close_connection = True
            return
        self.send_header("Content-Length", str(len(data)))
        self.end_headers()
        if kind == "hang":
            self.wfile.write(data[:len(data) // 2])
            self.wfile.flush()
            time.sleep(3600)
            return
        self.wfile.write(data)

    def log_message(self, *args):
        pass


server = http.server.ThreadingHTTPServer(("127.0.0.1", 0), Handler)
print(server.server_address[1], flush=True)
server.serve_forever()
