"""A loopback HTTP file server for the model download tests.

python3 model_server.py DIR PORT_FILE

Serves DIR/files/NAME on 127.0.0.1 (the port goes into PORT_FILE) with byte ranges, ETag and
If-Range. The first word of DIR/mode picks how it answers the next requests:
  normal   ranges honoured, the whole file otherwise
  norange  every request gets the whole file (200), ranges ignored
  html     an HTML page instead of the file
  drop N   at most N bytes of the body, then the connection is closed
  stall N  at most N bytes of the body, then nothing until the mode file changes
Each request is logged to DIR/requests.log. The server ends by itself after two minutes.
"""

import hashlib
import http.server
import os
import sys
import threading
import time

ROOT = sys.argv[1]
LIFETIME_S = 120


def mode():
    try:
        with open(os.path.join(ROOT, "mode")) as f:
            words = f.read().split()
    except OSError:
        words = []
    return (words[0] if words else "normal"), (int(words[1]) if len(words) > 1 else 0)


def log(line):
    with open(os.path.join(ROOT, "requests.log"), "a") as f:
        f.write(line + "\n")


class Handler(http.server.BaseHTTPRequestHandler):
    protocol_version = "HTTP/1.1"

    def log_message(self, *args):
        pass

    def do_GET(self):
        kind, limit = mode()
        path = os.path.join(ROOT, "files", os.path.basename(self.path.split("?")[0]))
        rng = self.headers.get("Range", "")
        if_range = self.headers.get("If-Range", "")
        auth = "auth" if self.headers.get("Authorization") else "-"
        if kind == "html":
            body = b"<!doctype html><html><body>Sign in to continue</body></html>\n"
            self.answer(200, body, [("Content-Type", "text/html")], len(body))
            log(f"GET {self.path} range={rng or '-'} if-range={if_range or '-'} {auth} -> 200 html")
            return
        try:
            with open(path, "rb") as f:
                data = f.read()
        except OSError:
            self.answer(404, b"missing\n", [], 8)
            log(f"GET {self.path} -> 404")
            return
        etag = '"' + hashlib.sha1(data).hexdigest()[:16] + '"'
        headers = [("ETag", etag), ("Content-Type", "application/octet-stream")]
        start = 0
        status = 200
        if kind != "norange":
            headers.append(("Accept-Ranges", "bytes"))
            if rng.startswith("bytes=") and rng.endswith("-") and (not if_range or if_range == etag):
                start = int(rng[6:-1])
                if start >= len(data):
                    self.answer(416, b"", [("Content-Range", f"bytes */{len(data)}")], 0)
                    log(f"GET {self.path} range={rng} if-range={if_range or '-'} {auth} -> 416")
                    return
                status = 206
                headers.append(("Content-Range", f"bytes {start}-{len(data) - 1}/{len(data)}"))
        body = data[start:]
        log(f"GET {self.path} range={rng or '-'} if-range={if_range or '-'} {auth} -> {status} {kind}")
        if kind in ("drop", "stall"):
            self.send_response(status)
            for k, v in headers:
                self.send_header(k, v)
            self.send_header("Content-Length", str(len(body)))
            self.end_headers()
            self.wfile.write(body[:limit])
            self.wfile.flush()
            if kind == "stall":
                seen = os.stat(os.path.join(ROOT, "mode")).st_mtime_ns
                deadline = time.time() + 60
                while time.time() < deadline:
                    try:
                        if os.stat(os.path.join(ROOT, "mode")).st_mtime_ns != seen:
                            break
                    except OSError:
                        break
                    time.sleep(0.02)
            self.close_connection = True
            return
        self.answer(status, body, headers, len(body))

    def answer(self, status, body, headers, length):
        self.send_response(status)
        for k, v in headers:
            self.send_header(k, v)
        self.send_header("Content-Length", str(length))
        self.end_headers()
        self.wfile.write(body)


server = http.server.ThreadingHTTPServer(("127.0.0.1", 0), Handler)
server.daemon_threads = True
with open(sys.argv[2] + ".tmp", "w") as f:
    f.write(str(server.server_address[1]))
os.rename(sys.argv[2] + ".tmp", sys.argv[2])
threading.Timer(LIFETIME_S, server.shutdown).start()
server.serve_forever()
