"""Serves one file with HTTP ranges on 127.0.0.1 and logs every request.

Usage: range_server.py FILE LOG [DIR]. Prints the port on the first line. Paths:
/src.pmtiles answers ranges; /full/ ignores Range and sends 200 with the whole file;
/short/ sends one byte less than asked; /404/ and /416/ answer that status;
/redirect/ answers 302 to /src.pmtiles; /nolength/ sends the range without a
Content-Length and closes the connection. With DIR, /files/NAME answers the file NAME
of DIR whole (404 when missing), and /nolength/files/NAME the same without a length.
"""
import http.server
import os
import re
import sys

DATA = open(sys.argv[1], "rb").read()
LOG = open(sys.argv[2], "a", buffering=1)
DIR = sys.argv[3] if len(sys.argv) > 3 else ""


class Handler(http.server.BaseHTTPRequestHandler):
    protocol_version = "HTTP/1.1"
    # Header and body go out in two writes: without this the body of every answer on a
    # kept-alive connection waits for the client's delayed acknowledgement.
    disable_nagle_algorithm = True

    def log_message(self, *args):
        pass

    def do_GET(self):
        rng = self.headers.get("Range", "")
        LOG.write("%s\t%s\t%s\n" % (self.path, rng, self.headers.get("User-Agent", "")))
        mode = self.path.split("/")[1] if self.path.count("/") > 1 else ""
        if mode in ("404", "416"):
            self.send_response(int(mode))
            self.send_header("Content-Length", "0")
            self.end_headers()
            return
        parts = self.path.split("?")[0].split("/")
        if DIR and "files" in parts[1:3]:
            name = parts[parts.index("files") + 1]
            path = os.path.join(DIR, name)
            if "/" in name or not os.path.isfile(path):
                self.send_response(404)
                self.send_header("Content-Length", "0")
                self.end_headers()
                return
            body = open(path, "rb").read()
            self.send_response(200)
            if mode == "nolength":
                self.send_header("Connection", "close")
                self.close_connection = True
            else:
                self.send_header("Content-Length", str(len(body)))
            self.end_headers()
            self.wfile.write(body)
            return
        if mode == "redirect":
            self.send_response(302)
            self.send_header("Location", "/src.pmtiles")
            self.send_header("Content-Length", "0")
            self.end_headers()
            return
        m = re.fullmatch(r"bytes=(\d+)-(\d+)", rng)
        if mode == "full" or not m:
            body, status = DATA, 200
        else:
            first, last = int(m.group(1)), min(int(m.group(2)), len(DATA) - 1)
            body, status = DATA[first:last + 1], 206
            if mode == "short":
                body = body[:-1]
        self.send_response(status)
        if mode == "nolength":
            self.send_header("Connection", "close")
            self.close_connection = True
        else:
            self.send_header("Content-Length", str(len(body)))
        self.end_headers()
        self.wfile.write(body)


server = http.server.ThreadingHTTPServer(("127.0.0.1", 0), Handler)
print(server.server_address[1], flush=True)
server.serve_forever()
