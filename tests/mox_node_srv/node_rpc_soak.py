#!/usr/bin/env python3
"""Soak: many clients of one real `mox-node serve` over TCP for a while, mixing requests, slow
readers and abrupt disconnects, each checking every answer, while the node's memory is sampled.

Usage: node_rpc_soak.py MOX_NODE WORKDIR [SECONDS [CLIENTS]]
Prints its figures and a line for each failed check (the first 40); exits 1 if any failed.
"""
import os
import random
import socket
import struct
import sys
import threading
import time

sys.dont_write_bytecode = True
sys.path.insert(0, os.path.dirname(os.path.abspath(__file__)))
import node_rpc_client as c  # noqa: E402
from node_rpc_client import Tcp_node, env, exec_req, frame, preamble, rd_s32, s32, u16, u32  # noqa: E402

TOKEN = "soak-token-0123456789abcdef"
# A reply that has not come within this is a request the node never answered.
ANSWER_S = 60.0
SAMPLE_S = 2.0
# The load's working set (every client with its largest request and reply in flight, the node's
# buffers and threads for them, and in a sanitizer build the quarantine of freed blocks) is reached
# within the warm-up; what the node holds beyond it at the end is what it kept from requests and
# links that are over. The bound is 64 MiB or a quarter of the warm-up figure, whichever is more:
# a sanitizer build's allocator still settles by some 50 MiB over the first two minutes (with no
# trend after that in ten), a release build is far smaller. Fifty clients make 200 to 400 requests
# and 10 to 20 links a second: two minutes fail on a leak of some 3 KiB a request, thirty on a few
# hundred bytes, while the sample-to-sample swing of what is in flight (up to 60 MiB in the
# sanitizer build) is taken out by comparing medians.
WARMUP_S = 20.0
WINDOW_S = 20.0
GROWTH_KIB = 64 * 1024
GROWTH_SHARE = 0.25

SEEDS = {
    "small.txt": b"bee\n",
    "empty": b"",
    "mid.bin": random.Random(1).randbytes(64 * 1024),
    "big.bin": random.Random(2).randbytes(1024 * 1024),
}


def check(cond, what):
    """As the client module's check, but a fault that repeats on every request is shown only so often."""
    if not cond:
        c.failures.append(what)
        if len(c.failures) <= 40:
            print("FAIL:", what, flush=True)


def s16(text):
    b = text.encode()
    return u16(len(b)) + b


class Lost(Exception):
    """The link ended or went quiet before the answer came."""


class Client_link:
    """One authenticated TCP link; a slow one takes its replies in small pieces with pauses."""

    def __init__(self, port, slow):
        self.sock = socket.create_connection(("127.0.0.1", port), timeout=ANSWER_S)
        self.sock.setsockopt(socket.IPPROTO_TCP, socket.TCP_NODELAY, 1)
        self.slow = slow
        if slow:
            # A small window, so the node's writes to this link block rather than landing in the kernel.
            self.sock.setsockopt(socket.SOL_SOCKET, socket.SO_RCVBUF, 8192)
        self.buf = bytearray()
        self.sent = 0
        self.sock.sendall(preamble(True) + frame(b"\x02" + s32(TOKEN)))
        welcome = self.frame()
        check(welcome[:2] == b"\x01\x00", f"welcome {bytes(welcome[:40])!r}")
        self.attached = False
        self.next_id = 1

    def fill(self, n):
        while len(self.buf) < n:
            want = random.randint(256, 2048) if self.slow else 1 << 20
            try:
                chunk = self.sock.recv(want)
            except OSError as e:
                raise Lost(str(e))
            if not chunk:
                raise Lost("link closed")
            self.buf += chunk
            if self.slow:
                time.sleep(random.uniform(0.0005, 0.003))

    def frame(self):
        self.fill(4)
        n = struct.unpack_from("<I", self.buf)[0]
        self.fill(4 + n)
        out = bytes(self.buf[4:4 + n])
        del self.buf[:4 + n]
        return out

    def send(self, payload):
        rid = self.next_id
        self.next_id += 1
        self.sent += 1
        self.sock.sendall(env(rid, payload))
        return rid

    def replies(self, ids):
        """The replies to the given requests, by id, in whatever order they come."""
        got = {}
        while len(got) < len(ids):
            f = self.frame()
            rid = struct.unpack_from("<I", f)[0]
            check(rid in ids and rid not in got, f"reply id {rid} for requests {sorted(ids)}")
            got[rid] = f[4:]
        return got

    def call(self, payload):
        rid = self.send(payload)
        return self.replies({rid})[rid]

    def abort(self):
        self.sock.setsockopt(socket.SOL_SOCKET, socket.SO_LINGER, struct.pack("ii", 1, 0))
        self.sock.close()

    def close(self):
        self.sock.close()


class Tally:
    def __init__(self):
        self.lock = threading.Lock()
        self.answered = 0
        self.wrong = 0
        self.lost = 0
        self.connects = 0
        self.aborts = 0
        self.by_op = {}

    def add(self, **kw):
        with self.lock:
            for k, v in kw.items():
                setattr(self, k, getattr(self, k) + v)

    def op(self, name, ok):
        with self.lock:
            self.answered += 1
            self.wrong += not ok
            self.by_op[name] = self.by_op.get(name, 0) + 1


def expect(tally, name, body, want):
    ok = body == want
    tally.op(name, ok)
    check(ok, f"{name}: reply {body[:60]!r}, want {want[:60]!r}")


def parse_listing(body):
    if body[:1] != b"\x11":
        return None
    n = struct.unpack_from("<H", body, 1)[0]
    off, out = 3, set()
    for _ in range(n):
        name, off = rd_s32(body, off)
        kind, size = body[off], struct.unpack_from("<q", body, off + 1)[0]
        off += 9
        out.add((name.decode(), kind, size))
    return out if off == len(body) else None


SEED_LISTING = {(name, 0, len(data)) for name, data in SEEDS.items()} | {("sub", 1, 0)}


def vfs(link, msg):
    return link.call(b"\x64" + msg)


def do_stat(link, tally, me):
    """A 9P-lite stat of a seeded file through a fid of this link's own session."""
    if not link.attached:
        got = vfs(link, b"\x64" + u16(1) + u32(1) + struct.pack("<q", 0) + s16(""))
        ok = got[:4] == b"\x65\x65\x01\x00"
        tally.op("vfs attach", ok)
        check(ok, f"vfs attach: {got[:40]!r}")
        link.attached = True
    name = random.choice(list(SEEDS))
    walked = vfs(link, b"\x66" + u16(2) + u32(1) + u32(2) + u16(2) + s16("seed") + s16(name))
    stat = vfs(link, b"\x74" + u16(3) + u32(2))
    clunk = vfs(link, b"\x70" + u16(4) + u32(2))
    ok = walked[:4] == b"\x65\x67\x02\x00" and clunk == b"\x65\x71\x04\x00" and stat[:4] == b"\x65\x75\x03\x00"
    if ok:
        sname, off = stat[4 + 2:4 + 2 + len(name.encode())], 4 + 2 + len(name.encode())
        size = struct.unpack_from("<q", stat, off + 13 + 4)[0]
        ok = sname == name.encode() and size == len(SEEDS[name])
    tally.op("vfs stat", ok)
    check(ok, f"vfs stat of {name}: {walked[:20]!r} {stat[:60]!r} {clunk[:20]!r}")


def do_batch(link, tally, me):
    """Several requests in flight on one link at once, the exec ones running side by side."""
    n = random.randint(0, 99999)
    wants = {}
    wants[link.send(exec_req(".", f"echo {n}"))] = ("exec echo", b"\x51" + u32(0) + s32(f"{n}\n"))
    name = random.choice(list(SEEDS))
    wants[link.send(b"\x20" + s32("seed/" + name))] = ("read_file", b"\x21" + s32(SEEDS[name]))
    wants[link.send(exec_req(".", "sleep 0.05; echo late"))] = ("exec sleep", b"\x51" + u32(0) + s32("late\n"))
    for rid, body in link.replies(set(wants)).items():
        expect(tally, wants[rid][0], body, wants[rid][1])


def one_request(link, tally, me, rng):
    op = rng.choices(["read", "list", "echo", "cat", "stat", "put", "telemetry", "batch"],
                     weights=[5, 2, 3, 2, 2, 2, 1, 1])[0]
    if op == "read":
        name = rng.choice(list(SEEDS))
        expect(tally, "read_file", link.call(b"\x20" + s32("seed/" + name)), b"\x21" + s32(SEEDS[name]))
    elif op == "list":
        got = parse_listing(link.call(b"\x10" + s32("seed")))
        tally.op("list_dir", got == SEED_LISTING)
        check(got == SEED_LISTING, f"list_dir seed: {sorted(got) if got else got}")
    elif op == "echo":
        n = rng.randint(0, 10**9)
        expect(tally, "exec echo", link.call(exec_req(".", f"echo {n}")), b"\x51" + u32(0) + s32(f"{n}\n"))
    elif op == "cat":
        data = rng.randbytes(rng.choice([1, 4096, 200 * 1024]))
        expect(tally, "exec cat", link.call(exec_req(".", "cat", data)), b"\x51" + u32(0) + s32(data))
    elif op == "stat":
        do_stat(link, tally, me)
    elif op == "put":
        path = f"clients/c{me}.bin"
        data = rng.randbytes(rng.choice([0, 10, 8192, 300 * 1024]))
        expect(tally, "put_file", link.call(b"\x30" + s32(path) + s32(data)), b"\x31" + u32(len(data)))
        expect(tally, "read back", link.call(b"\x20" + s32(path)), b"\x21" + s32(data))
    elif op == "telemetry":
        body = link.call(b"\x40")
        ok = body[:1] == b"\x41"
        if ok:
            _, off = rd_s32(body, 1)
            _, off = rd_s32(body, off)
            ok = struct.unpack_from("<I", body, off)[0] == link.sent
        tally.op("telemetry", ok)
        check(ok, f"telemetry counts this link's {link.sent} requests: {body[:80]!r}")
    else:
        do_batch(link, tally, me)


def walk_away(link, tally, rng):
    """Go in the middle of a request, as a killed client does: before, during or after its answer."""
    how = rng.randrange(4)
    try:
        if how == 0:
            link.sock.sendall(env(link.next_id, b"\x20" + s32("seed/big.bin"))[:9])
        elif how == 1:
            link.send(b"\x20" + s32("seed/big.bin"))
            link.fill(rng.randint(1, 300 * 1024))
        elif how == 2:
            link.send(exec_req(".", "cat", rng.randbytes(256 * 1024)))
        else:
            link.send(exec_req(".", "sleep 0.2; echo gone"))
    except (Lost, OSError):
        pass
    link.abort()
    tally.add(aborts=1)


def client(me, port, stop_at, tally):
    rng = random.Random(1000 + me)
    slow = me % 5 == 0
    leaver = me % 5 == 1
    link = None
    while time.monotonic() < stop_at:
        if link is None:
            try:
                link = Client_link(port, slow)
            except (Lost, OSError) as e:
                tally.add(lost=1)
                check(False, f"client {me}: connect: {e}")
                return
            tally.add(connects=1)
            left = rng.randint(5, 60)
        if leaver and rng.random() < 0.15:
            walk_away(link, tally, rng)
            link = None
            continue
        try:
            one_request(link, tally, me, rng)
        except (Lost, OSError) as e:
            tally.add(lost=1)
            check(False, f"client {me}: request not answered: {e}")
            link.abort()
            link = None
            continue
        left -= 1
        if left == 0:
            link.close()
            link = None
    if link is not None:
        link.close()


def proc_status_kib(pid, field):
    try:
        with open(f"/proc/{pid}/status") as f:
            for line in f:
                if line.startswith(field + ":"):
                    return int(line.split()[1])
    except OSError:
        pass
    return None


def median(samples):
    rss = sorted(s[1] for s in samples)
    return rss[len(rss) // 2]


def main():
    node, work = sys.argv[1], sys.argv[2]
    seconds = float(sys.argv[3]) if len(sys.argv) > 3 else 120.0
    clients = int(sys.argv[4]) if len(sys.argv) > 4 else 50
    root = os.path.join(work, "root")
    os.makedirs(os.path.join(root, "seed", "sub"), exist_ok=True)
    os.makedirs(os.path.join(root, "clients"), exist_ok=True)
    for name, data in SEEDS.items():
        with open(os.path.join(root, "seed", name), "wb") as f:
            f.write(data)
    srv = Tcp_node(node, root, None, extra_env={"MOX_NODE_TOKEN": TOKEN})
    pid = srv.proc.pid
    start = time.monotonic()
    stop_at = start + seconds
    tally = Tally()
    threads = [threading.Thread(target=client, args=(i, srv.port, stop_at, tally), daemon=True) for i in range(clients)]
    for t in threads:
        t.start()
    samples = []
    while any(t.is_alive() for t in threads):
        rss = proc_status_kib(pid, "VmRSS") if srv.proc.poll() is None else None
        if rss is None:
            break
        try:
            fds = len(os.listdir(f"/proc/{pid}/fd"))
        except OSError:
            break
        samples.append((time.monotonic() - start, rss, fds))
        next_sample = time.monotonic() + SAMPLE_S
        for t in threads:
            t.join(timeout=max(0.0, next_sample - time.monotonic()))
    for t in threads:
        t.join(timeout=ANSWER_S + 30)
    check(not any(t.is_alive() for t in threads), "every client finished")
    check(srv.proc.poll() is None, "the node is still running")
    if srv.proc.poll() is None:
        after = Client_link(srv.port, False)
        got = after.call(exec_req(".", "echo after"))
        check(got == b"\x51" + u32(0) + s32("after\n"), f"a new link is served after the soak: {got[:60]!r}")
        after.close()
    # The end is the last sample under load: once the clients stop, the node gives back what they
    # had in flight, and a leak could hide behind that.
    loaded = [s for s in samples if s[0] <= seconds] or samples or [(0, 0, 0)]
    first, last = loaded[0], loaded[-1]
    # What fifty clients have in flight moves the node's RSS by tens of MiB from one sample to the
    # next: the two figures compared are medians over a window after the warm-up and at the end.
    span = min(WINDOW_S, seconds / 4)
    warm_from = min(WARMUP_S, seconds / 2)
    warm = median([s for s in loaded if warm_from <= s[0] < warm_from + span] or [last])
    end = median([s for s in loaded if s[0] >= seconds - span] or [last])
    peak = max(s[1] for s in loaded)
    idle = samples[-1] if samples else last
    print(f"soak {seconds:.0f} s, {clients} clients: {tally.answered} requests answered "
          f"({tally.answered / max(seconds, 1):.0f}/s), {tally.wrong} wrong, {tally.lost} unanswered, "
          f"{tally.connects} links, {tally.aborts} walked away", flush=True)
    print("by request: " + ", ".join(f"{k} {v}" for k, v in sorted(tally.by_op.items())), flush=True)
    print(f"node RSS {first[1]} KiB at the start, {warm} KiB after the warm-up ({warm_from:.0f}-{warm_from + span:.0f} s), "
          f"{end} KiB at the end ({seconds - span:.0f}-{seconds:.0f} s), peak {peak} KiB, "
          f"{idle[1]} KiB once the clients stopped, bound {warm + max(GROWTH_KIB, int(warm * GROWTH_SHARE))} KiB; descriptors {first[2]} / {last[2]} / {idle[2]}", flush=True)
    step = max(1, len(loaded) // 24)
    print("RSS KiB by second: " + " ".join(f"{t:.0f}:{r}" for t, r, _ in loaded[::step]), flush=True)
    check(tally.answered > 0 and tally.wrong == 0 and tally.lost == 0, "every request answered, and right")
    bound = warm + max(GROWTH_KIB, int(warm * GROWTH_SHARE))
    check(end <= bound, f"node RSS {end} KiB at the end, over the bound of {bound} KiB ({warm} KiB after the warm-up)")
    if srv.proc.poll() is None:
        check(srv.stop() == 0, "SIGTERM ends the node with status 0")
    print(f"soak: {len(c.failures)} failed", flush=True)
    sys.exit(1 if c.failures else 0)


if __name__ == "__main__":
    main()
