#!/usr/bin/env python3
"""Hostile probe: a client written from the protocol's bytes, doing what an attacker or a careless
peer would do to a real `mox-node serve`.

Usage: node_rpc_probe.py SCENARIO MOX_NODE WORKDIR
Prints one line per failed check and exits 1 if any failed, 0 otherwise.
"""
import json
import os
import socket
import struct
import subprocess
import sys
import threading
import time

# The client module is imported from the checkout, which must stay as it is.
sys.dont_write_bytecode = True
sys.path.insert(0, os.path.dirname(os.path.abspath(__file__)))
import node_rpc_client as c  # noqa: E402
from node_rpc_client import (DEADLINE_S, Tcp_node, check, env, err, exec_req, frame, preamble,  # noqa: E402
                             prepare_tree, rd_s32, s32, spawn_req, stdio_node, u16, u32, welcome_of)

REFUSAL = err("authentication required: invalid or missing MOX_NODE_TOKEN")


def answer(link, rid, payload):
    """The reply, or None when the link ended or went quiet instead."""
    try:
        return link.call(rid, payload)
    except (EOFError, OSError):
        return None


def first_frame(link):
    try:
        return link.frame()
    except (EOFError, OSError):
        return None


def open_on_server(sock):
    """True while the server has neither closed the connection nor written to it."""
    sock.setblocking(False)
    try:
        sock.recv(1, socket.MSG_PEEK)
        return False
    except BlockingIOError:
        return True
    except OSError:
        return False
    finally:
        sock.setblocking(True)


def proc_status(pid, field):
    """A /proc/PID/status value in KiB."""
    with open(f"/proc/{pid}/status") as f:
        for line in f:
            if line.startswith(field + ":"):
                return int(line.split()[1])
    return 0


def alive(pid):
    try:
        with open(f"/proc/{pid}/stat") as f:
            return f.read().rsplit(")", 1)[1].split()[0] != "Z"
    except OSError:
        return False


def job_output_until(link, rid, job, text):
    deadline = time.monotonic() + DEADLINE_S
    while time.monotonic() < deadline:
        out = answer(link, rid, b"\x7a\x04" + u32(job) + u32(4096))
        rid += 1
        if out is None:
            return False
        if text in out:
            return True
        time.sleep(0.02)
    return False


def scenario_tcp_mux_stop(node, work):
    """Stopping the multiplexer over TCP stops its jobs, not the node: other links and new peers go on."""
    root = prepare_tree(work)
    srv = Tcp_node(node, root, "tok")
    other = srv.connect("tok")
    other.frame()
    stopper = srv.connect("tok")
    stopper.frame()
    check((answer(stopper, 1, spawn_req("sleep 3600", "sleeper")) or b"").startswith(b"\x77"), "a job runs before the stop")
    check(answer(stopper, 2, b"\x7a\x06") == b"\x7b\x06", "the stop is answered")
    check(answer(other, 1, exec_req(".", "echo still")) == b"\x51" + u32(0) + s32("still\n"),
          "a link open during the stop still runs commands")
    check(answer(stopper, 3, b"\x40") is not None, "the link that asked for the stop still answers")
    body = answer(other, 2, spawn_req("echo other-again")) or b""
    check(body.startswith(b"\x77"), f"a link open during the stop spawns jobs again: {body[:60]!r}")
    if body.startswith(b"\x77"):
        check(job_output_until(other, 3, struct.unpack_from("<I", body, 1)[0], b"other-again"),
              "its job runs on the next multiplexer")
    late = srv.connect("tok")
    check((first_frame(late) or b"")[:1] == b"\x01", "a new peer is welcomed after the stop")
    body = answer(late, 1, spawn_req("echo again")) or b""
    check(body.startswith(b"\x77"), f"a new peer spawns jobs again: {body[:60]!r}")
    if body.startswith(b"\x77"):
        check(job_output_until(late, 2, struct.unpack_from("<I", body, 1)[0], b"again"),
              "the new multiplexer runs the job to its output")
    check(srv.proc.poll() is None, "the node is still running")
    srv.stop()


def silent_from(srv, source, partial):
    """A connection from the source address that never finishes its handshake."""
    s = socket.socket()
    s.bind((source, 0))
    s.settimeout(DEADLINE_S)
    s.connect(("127.0.0.1", srv.port))
    if partial:
        s.sendall(preamble(True)[:7])
    return s


def scenario_tcp_silent_peers(node, work):
    """Peers that never authenticate take nothing the token holder needs."""
    root = prepare_tree(work)
    srv = Tcp_node(node, root, "tok")
    # From a few addresses of their own, each within its share of the handshake table.
    silent = [silent_from(srv, f"127.0.0.{2 + i % 5}", i % 2) for i in range(260)]
    before = sum(1 for s in silent if open_on_server(s))
    check(before >= 250, f"the node keeps the silent peers' handshakes: {before} of {len(silent)}")
    holder = srv.connect("tok")
    check((first_frame(holder) or b"")[:1] == b"\x01", "the token holder is welcomed")
    check(answer(holder, 1, exec_req(".", "echo served")) == b"\x51" + u32(0) + s32("served\n"),
          "the token holder's call is answered")
    # Served while the server still waits on the silent peers it kept: within their handshake
    # deadline, not once some of them had timed out or been evicted for it.
    waiting = sum(1 for s in silent if open_on_server(s))
    check(waiting == before, f"all {before} silent peers kept were still waiting ({waiting})")
    for s in silent:
        s.close()
    srv.stop()


def slow_login(srv, token, delay_s):
    """A real client whose token follows its connection after a while; its first frame or None."""
    s = socket.create_connection(("127.0.0.1", srv.port), timeout=DEADLINE_S)
    link = c.Link(s.recv, s.sendall)
    link.sock = s
    time.sleep(delay_s)  # the client's own pace, not a wait for the node
    try:
        link.send(preamble(True) + frame(b"\x02" + s32(token)))
    except OSError:
        return None
    got = first_frame(link)
    s.close()
    return got


def scenario_tcp_crowded_handshakes(node, work):
    """More silent sockets than the handshake table holds, reconnecting as they are dropped, do
    not keep out a slow real client that connects once."""
    root = prepare_tree(work)
    srv = Tcp_node(node, root, "tok")
    sources = [f"127.0.1.{i}" for i in range(1, 13)]
    silent = [silent_from(srv, sources[i % len(sources)], False) for i in range(600)]
    stop = threading.Event()
    reconnects = [0]

    def churn():
        # Each socket the node let go comes back at once, as a flood's would; bounded in count.
        while not stop.is_set() and reconnects[0] < 200000:
            for i, s in enumerate(silent):
                if stop.is_set():
                    break
                if not open_on_server(s):
                    s.close()
                    try:
                        silent[i] = silent_from(srv, sources[i % len(sources)], False)
                    except OSError:
                        pass
                    reconnects[0] += 1

    attacker = threading.Thread(target=churn)
    attacker.start()
    try:
        admitted = 0
        for delay in (0.05, 0.2, 0.05, 0.2, 0.05, 0.2, 0.05, 0.2):
            got = slow_login(srv, "tok", delay)
            admitted += (got or b"")[:1] == b"\x01"
    finally:
        stop.set()
        attacker.join()
    print(f"slow client admitted {admitted} of 8 beside 600 silent sockets ({reconnects[0]} reconnects)", flush=True)
    check(reconnects[0] > 0, "the silent sockets overflowed the handshake table")
    check(admitted == 8, f"the slow real client got in {admitted} times of 8")
    for s in silent:
        s.close()
    srv.stop()


def raw_auth(srv, length, body=b""):
    s = socket.create_connection(("127.0.0.1", srv.port), timeout=DEADLINE_S)
    s.sendall(preamble(True) + u32(length) + body)
    return s


def read_reply_and_end(s):
    link = c.Link(s.recv, s.sendall)
    try:
        got = link.frame()
        ended = link.read_fn(1) == b""
    except (EOFError, OSError):
        return None, True
    return got, ended


def scenario_tcp_oversize_auth(node, work):
    """An authentication frame beyond a few KiB is refused unread, and 64 of 16 MiB leave memory flat."""
    root = prepare_tree(work)
    srv = Tcp_node(node, root, "tok")
    got, ended = read_reply_and_end(raw_auth(srv, 16 * 1024 * 1024 - 1, b"\x02"))
    check(got == REFUSAL and ended, f"an oversize frame is refused and the link closed: {got!r} {ended}")
    before = proc_status(srv.proc.pid, "VmRSS")
    big = bytes(16 * 1024 * 1024 - 1)
    results = []

    def attack():
        s = raw_auth(srv, len(big))
        try:
            s.sendall(big)
        except OSError:
            pass
        results.append(read_reply_and_end(s)[0])
        s.close()

    threads = [threading.Thread(target=attack) for _ in range(64)]
    for t in threads:
        t.start()
    for t in threads:
        t.join()
    check(all(r in (REFUSAL, None) for r in results), "every oversize attempt is refused or dropped")
    peak = proc_status(srv.proc.pid, "VmHWM")
    print(f"node RSS {before} KiB before 64 oversize attempts, peak {peak} KiB", flush=True)
    check(peak < before + 256 * 1024, f"node peak RSS {peak} KiB after 64 attempts, {before} KiB before")
    link = srv.connect("tok")
    check((first_frame(link) or b"")[:1] == b"\x01", "the node still admits its token holder")
    srv.stop()


def scenario_tcp_guess_backoff(node, work):
    """Wrong tokens from one address are all checked, their refusals held back further and further;
    the right token from that address is admitted at once, and other addresses are not held back."""
    root = prepare_tree(work)
    srv = Tcp_node(node, root, "tok")
    guesses = [srv.connect(f"guess-{i}") for i in range(40)]
    refused = 0
    for g in guesses:
        got = first_frame(g)
        check(got in (REFUSAL, None), f"a wrong guess is never admitted: {got!r}")
        refused += got == REFUSAL
    check(refused == len(guesses), f"{refused} of {len(guesses)} parallel guesses were answered before their deadline")
    late = srv.connect("guess-late")
    holder = srv.connect("tok")
    check((first_frame(holder) or b"")[:1] == b"\x01", "the holder on the guesser's address is admitted")
    check(open_on_server(late.sock), "while the refusal of the guess before it is still held back")
    check(first_frame(late) == REFUSAL, "that guess is refused in the end")
    s = socket.socket()
    s.bind(("127.0.0.2", 0))
    s.settimeout(DEADLINE_S)
    s.connect(("127.0.0.1", srv.port))
    link = c.Link(s.recv, s.sendall)
    link.send(preamble(True) + frame(b"\x02" + s32("tok")))
    check((first_frame(link) or b"")[:1] == b"\x01", "another address is admitted at once")
    check((answer(link, 1, b"\x40") or b"").startswith(b"\x41"), "and served")
    srv.stop()


def scenario_tcp_guesser_beside_holder(node, work):
    """A wrong-token flood from the holder's own address never keeps the holder out."""
    root = prepare_tree(work)
    srv = Tcp_node(node, root, "tok")
    stop = threading.Event()
    tally = {"refused": 0, "admitted": 0}
    lock = threading.Lock()

    def guesser(t):
        for i in range(100000):
            if stop.is_set():
                return
            try:
                got = first_frame(srv.connect(f"guess-{t}-{i}"))
            except OSError:
                got = None
            with lock:
                tally["refused"] += got == REFUSAL
                tally["admitted"] += (got or b"")[:1] == b"\x01"

    threads = [threading.Thread(target=guesser, args=(t,)) for t in range(6)]
    for t in threads:
        t.start()
    try:
        deadline = time.monotonic() + DEADLINE_S
        while tally["refused"] < 10 and time.monotonic() < deadline:
            time.sleep(0.01)
        check(tally["refused"] >= 10, f"the guessers were refused ({tally['refused']})")
        logins = 0
        for _ in range(6):
            link = srv.connect("tok")
            ok = (first_frame(link) or b"")[:1] == b"\x01"
            ok = ok and (answer(link, 1, b"\x40") or b"").startswith(b"\x41")
            logins += ok
            link.sock.close()
    finally:
        stop.set()
        for t in threads:
            t.join()
    print(f"holder logins {logins} of 6 beside {tally['refused']} refused guesses", flush=True)
    check(logins == 6, f"the holder got in {logins} times of 6")
    check(tally["admitted"] == 0, "no guess is admitted")
    srv.stop()


def scenario_stdio_exec_at_link_end(node, work):
    """A client that goes away during a long command does not keep the node, or the command, alive."""
    root = prepare_tree(work)
    p, link = stdio_node(node, root, True)
    link.frame()
    marker = os.path.join(root, "sleeper.pid")
    link.send(env(1, exec_req(".", "echo $$ > sleeper.pid.tmp && mv sleeper.pid.tmp sleeper.pid && exec sleep 3600")))
    deadline = time.monotonic() + DEADLINE_S
    while not os.path.exists(marker) and time.monotonic() < deadline:
        time.sleep(0.02)
    pid = int(open(marker).read().strip()) if os.path.exists(marker) else None
    check(pid is not None and alive(pid), "the command runs")
    p.stdin.close()
    try:
        p.wait(timeout=DEADLINE_S)
        ended = True
    except subprocess.TimeoutExpired:
        ended = False
        p.kill()
        p.wait()
    check(ended, "the node ends once its client has gone")
    deadline = time.monotonic() + DEADLINE_S
    while pid and alive(pid) and time.monotonic() < deadline:
        time.sleep(0.02)
    check(pid is not None and not alive(pid), "the command was stopped with its link")
    if pid and alive(pid):
        os.kill(pid, 9)


def scenario_stdio_janet_hook_at_link_end(node, work):
    """A client that goes away during a Janet hook that never returns does not keep the node alive."""
    root = prepare_tree(work)
    p, link = stdio_node(node, root, True)
    link.frame()
    marker = os.path.join(root, "spinning")
    spin = f"(defn on-exec [& a] (spit {json.dumps(marker)} \"\") (forever nil))\n"
    got = answer(link, 1, c.janet_req("app:spin", "@reload_raw", [spin])) or b""
    check(got.startswith(b"\x63"), f"the app loads: {got[:60]!r}")
    link.send(env(2, c.janet_req("app:spin", "on-exec")))
    deadline = time.monotonic() + DEADLINE_S
    while not os.path.exists(marker) and time.monotonic() < deadline:
        time.sleep(0.02)
    check(os.path.exists(marker), "the hook runs")
    p.stdin.close()
    try:
        p.wait(timeout=DEADLINE_S)
        ended = True
    except subprocess.TimeoutExpired:
        ended = False
        p.kill()
        p.wait()
    check(ended, "the node ends once its client has gone, its hook interrupted")


def vfs(link, rid, msg):
    return answer(link, rid, b"\x64" + msg) or b""


def s16(text):
    b = text.encode()
    return u16(len(b)) + b


def scenario_vfs_listing_share(node, work):
    """Many fids reading one large directory cannot make a read-only link hold its listing many times over."""
    root = prepare_tree(work)
    big = os.path.join(root, "big")
    os.makedirs(big, exist_ok=True)
    for i in range(20000):
        open(os.path.join(big, f"{i:06d}-" + "n" * 100), "wb").close()
    p, link = stdio_node(node, root, False)
    link.frame()
    before = proc_status(p.pid, "VmRSS")
    rid = 1
    check(vfs(link, rid, b"\x64" + u16(1) + u32(1) + struct.pack("<q", 0) + s16(""))[1:2] == b"\x65", "attach")
    served, refused, other = 0, 0, []
    for i in range(200):
        fid = 100 + i
        rid += 3
        walked = vfs(link, rid, b"\x66" + u16(1) + u32(1) + u32(fid) + u16(1) + s16("big"))
        opened = vfs(link, rid + 1, b"\x68" + u16(1) + u32(fid) + b"\x01")
        read = vfs(link, rid + 2, b"\x6c" + u16(1) + u32(fid) + struct.pack("<q", 0) + u32(1))
        if walked[1:2] != b"\x67" or opened[1:2] != b"\x69":
            other.append((walked[:8], opened[:8]))
        elif read[1:2] == b"\x6d":
            served += 1
        elif read[1:2] == b"\x7f" and b"directory listing share exceeded" in read:
            refused += 1
        else:
            other.append(read[:60])
    check(not other, f"every read is served or refused with the share error: {other[:3]}")
    check(served >= 1 and refused >= 1, f"{served} listings kept, {refused} refused")
    peak = proc_status(p.pid, "VmHWM")
    print(f"node RSS {before} KiB before 200 directory reads, peak {peak} KiB; {served} kept, {refused} refused", flush=True)
    check(peak < before + 256 * 1024, f"node peak RSS {peak} KiB, {before} KiB before")
    for i in range(200):
        rid += 1
        vfs(link, rid, b"\x70" + u16(1) + u32(100 + i))
    rid += 1
    vfs(link, rid, b"\x66" + u16(1) + u32(1) + u32(50) + u16(1) + s16("big"))
    vfs(link, rid + 1, b"\x68" + u16(1) + u32(50) + b"\x01")
    read = vfs(link, rid + 2, b"\x6c" + u16(1) + u32(50) + struct.pack("<q", 0) + u32(1))
    check(read[1:2] == b"\x6d", f"once the fids are clunked the directory lists again: {read[:60]!r}")
    p.stdin.close()
    p.wait(timeout=DEADLINE_S)


def main():
    scenario, node, work = sys.argv[1], sys.argv[2], sys.argv[3]
    os.makedirs(work, exist_ok=True)
    globals()["scenario_" + scenario](node, work)
    print(f"{scenario}: {len(c.failures)} failed", flush=True)
    sys.exit(1 if c.failures else 0)


if __name__ == "__main__":
    main()
