"""A scripted loopback HTTP server for the chat-stream tests.

python3 chat_server.py DIR

Listens on 127.0.0.1 (the port goes into DIR/port). For every connection it reads one request
(head and Content-Length body), appends it to DIR/requests.log, then answers with the bytes of
DIR/reply, sent piece by piece: each NUL byte in that file marks a cut where the piece so far is
flushed before the next one goes out. A reply ending in the text HOLD is sent without it and the
connection is then held open until the client closes it. A scripted conversation puts the
answer to the N-th request (counted from 1) in DIR/reply.N; requests without one get DIR/reply.
The server ends after two minutes.
"""

import os
import socket
import sys
import threading
import time

ROOT = sys.argv[1]
LIFETIME_S = 120


def read_request(conn):
    data = b""
    while b"\r\n\r\n" not in data:
        piece = conn.recv(4096)
        if not piece:
            return data
        data += piece
    head, _, body = data.partition(b"\r\n\r\n")
    length = 0
    for line in head.split(b"\r\n")[1:]:
        name, _, value = line.partition(b":")
        if name.strip().lower() == b"content-length":
            length = int(value.strip())
    while len(body) < length:
        piece = conn.recv(4096)
        if not piece:
            break
        body += piece
    return head + b"\r\n\r\n" + body


COUNT_LOCK = threading.Lock()
COUNT = [0]


def serve(conn):
    with conn:
        conn.setsockopt(socket.IPPROTO_TCP, socket.TCP_NODELAY, 1)
        request = read_request(conn)
        with COUNT_LOCK:
            COUNT[0] += 1
            n = COUNT[0]
            with open(os.path.join(ROOT, "requests.log"), "ab") as f:
                f.write(request + b"\n=====\n")
        scripted = os.path.join(ROOT, "reply.%d" % n)
        path = scripted if os.path.exists(scripted) else os.path.join(ROOT, "reply")
        with open(path, "rb") as f:
            reply = f.read()
        hold = reply.endswith(b"HOLD")
        if hold:
            reply = reply[:-4]
        pieces = reply.split(b"\0")
        try:
            for i, piece in enumerate(pieces):
                conn.sendall(piece)
                if i + 1 < len(pieces):
                    time.sleep(0.02)  # lets the cut reach the client as a read of its own
            if hold:
                while conn.recv(4096):
                    pass
        except OSError:
            pass


def main():
    srv = socket.socket(socket.AF_INET, socket.SOCK_STREAM)
    srv.setsockopt(socket.SOL_SOCKET, socket.SO_REUSEADDR, 1)
    srv.bind(("127.0.0.1", 0))
    srv.listen(16)
    with open(os.path.join(ROOT, "port.tmp"), "w") as f:
        f.write(str(srv.getsockname()[1]))
    os.rename(os.path.join(ROOT, "port.tmp"), os.path.join(ROOT, "port"))
    deadline = time.time() + LIFETIME_S
    srv.settimeout(1.0)
    while time.time() < deadline:
        try:
            conn, _ = srv.accept()
        except socket.timeout:
            continue
        threading.Thread(target=serve, args=(conn,), daemon=True).start()


main()
