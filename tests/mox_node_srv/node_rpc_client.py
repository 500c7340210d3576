#!/usr/bin/env python3
"""Scripted node RPC client: speaks the protocol's bytes to a real `mox-node serve`.

Usage: node_rpc_client.py SCENARIO MOX_NODE WORKDIR
Prints one line per failed check and exits 1 if any failed, 0 otherwise; exits 77 to skip.
"""
import os
import resource
import signal
import socket
import struct
import subprocess
import sys
import time

DEADLINE_S = 30.0
failures = []


def check(cond, what):
    if not cond:
        failures.append(what)
        print("FAIL:", what, flush=True)


def u16(v): return struct.pack("<H", v)
def u32(v): return struct.pack("<I", v)
def i32(v): return struct.pack("<i", v)
def s32(b):
    if isinstance(b, str):
        b = b.encode()
    return u32(len(b)) + b


def preamble(auth):
    # "MST1" little-endian, kind 3 (rpc), reserved, flags, node id 1, sequence id 1.
    return struct.pack("<IBBHII", 0x4D535431, 3, 0, 1 if auth else 0, 1, 1)


def frame(payload): return u32(len(payload)) + payload
def env(rid, payload): return frame(u32(rid) + payload)
def err(text): return b"\xff" + s32(text)


def rd_s32(b, off):
    n = struct.unpack_from("<I", b, off)[0]
    return b[off + 4:off + 4 + n], off + 4 + n


class Link:
    """One framed link over a pair of byte streams (a process's pipes or a socket)."""

    def __init__(self, read, write):
        self.read_fn, self.write_fn = read, write
        self.buf = b""
        self.pushes = []

    def send(self, data): self.write_fn(data)

    def read_exact(self, n):
        while len(self.buf) < n:
            chunk = self.read_fn(65536)
            if not chunk:
                raise EOFError("link closed")
            self.buf += chunk
        out, self.buf = self.buf[:n], self.buf[n:]
        return out

    def frame(self):
        n = struct.unpack("<I", self.read_exact(4))[0]
        return self.read_exact(n)

    def reply(self):
        # Pushes (id 0) may come between replies once the link is the multiplexer's push sink.
        while True:
            f = self.frame()
            rid = struct.unpack_from("<I", f)[0]
            if rid != 0:
                return rid, f[4:]
            self.pushes.append(f[4:])

    def call(self, rid, payload):
        self.send(env(rid, payload))
        got_id, body = self.reply()
        check(got_id == rid, f"reply id {got_id} for request {rid}")
        return body


def stdio_node(node, root, writable, home=None):
    args = [node, "serve", "--stdio", "--ephemeral", "--root", root] + (["--writable"] if writable else [])
    e = dict(os.environ, HOME=home) if home else None
    p = subprocess.Popen(args, stdin=subprocess.PIPE, stdout=subprocess.PIPE, stderr=subprocess.PIPE, bufsize=0, env=e)
    link = Link(p.stdout.read, lambda d: (p.stdin.write(d), p.stdin.flush()))
    link.send(preamble(False))
    return p, link


def welcome_of(body):
    host, off = rd_s32(body, 2)
    root, off = rd_s32(body, off)
    return body[0], body[1], host.decode(), root.decode(), off == len(body)


def prepare_tree(work):
    root = os.path.join(work, "root")
    os.makedirs(os.path.join(root, "zdir"), exist_ok=True)
    os.makedirs(os.path.join(root, "adir"), exist_ok=True)
    with open(os.path.join(root, "b.txt"), "wb") as f:
        f.write(b"bee\n")
    with open(os.path.join(root, "A.txt"), "wb") as f:
        f.write(b"A")
    return root


RO = "mox-node started read-only (pass --writable)"
RO_SIGNAL = "mox-node started read-only (pass --writable to allow process signals)"
RO_EXEC = "mox-node started read-only (pass --writable to allow command execution)"
RO_JANET = "mox-node started read-only (pass --writable to allow Janet execution)"
# An app target: the reload answers with its meta line, a hook with its integer value and output.
JANET_APP = "(defn on-exec [& a] (print \"ran \" (length a)) 42)\n"


def janet_req(target, hook, args=(), inline=False):
    out = b"\x62" + (b"\x01" if inline else b"\x00") + s32(target) + s32("app") + s32(hook) + u16(len(args))
    for a in args:
        out += s32(a)
    return out


def exec_reply(pred_status, pred_text):
    def pred(b):
        if len(b) < 5 or b[:1] != b"\x63":
            return False
        text, off = rd_s32(b, 5)
        return off == len(b) and pred_status(struct.unpack_from("<i", b, 1)[0]) and pred_text(text)
    return pred


def exec_req(cwd, cmd, stdin=b""): return b"\x50" + s32(cwd) + s32(cmd) + s32(stdin)
# Output mode 0 (background), stdin closed after the given text.
def spawn_req(cmd, label="job"): return b"\x76\x00\x00" + s32(label) + s32(".") + s32(cmd) + s32("")


def starts(prefix): return lambda b: b.startswith(prefix)


def is_err(prefix=None):
    def pred(b):
        if not b.startswith(b"\xff"):
            return False
        text, _ = rd_s32(b, 1)
        return prefix is None or text.decode().startswith(prefix)
    return pred


def scenario_stdio_opcodes(node, work):
    """Every opcode once with a good and a bad request on a writable in-process node."""
    root = prepare_tree(work)
    p, link = stdio_node(node, root, True)
    kind, minor, host, wroot, exact = welcome_of(link.frame())
    check(kind == 1 and minor == 1 and exact, f"stdio welcome is 1.1 minor 1 (got {kind} {minor})")
    check(wroot == root, f"welcome root {wroot!r}")
    cases = [
        ("list_dir", b"\x10" + s32("."), lambda b: b[:3] == b"\x11\x04\x00" and b.index(b"adir") < b.index(b"zdir") < b.index(b"A.txt") < b.index(b"b.txt")),
        ("list_dir cut", b"\x10\x09\x00", lambda b: b == err("malformed list_dir")),
        ("read_file", b"\x20" + s32("b.txt"), lambda b: b == b"\x21" + s32("bee\n")),
        ("read_file outside", b"\x20" + s32("../x"), lambda b: b == err("invalid walk component")),
        ("read_file through the root", b"\x20" + s32("/etc/passwd"), lambda b: b == err("absolute subpath denied in confined mode")),
        ("read_file cut", b"\x20", lambda b: b == err("malformed read_file")),
        ("put_file", b"\x30" + s32("new.txt") + s32("hello"), lambda b: b == b"\x31" + u32(5)),
        ("read back", b"\x20" + s32("new.txt"), lambda b: b == b"\x21" + s32("hello")),
        ("put_file cut", b"\x30" + s32("x"), lambda b: b == err("malformed put_file")),
        ("telemetry", b"\x40", lambda b: b.startswith(b"\x41") and rd_s32(b, 1)[0] == host.encode()),
        ("poll_sysmon", b"\x42", starts(b"\x43")),
        ("signal bad code", b"\x44" + i32(os.getpid()) + b"\x09", lambda b: b == err("unknown signal code")),
        ("signal pid 1", b"\x44" + i32(1) + b"\x01", is_err()),
        ("signal cut", b"\x44\x01", lambda b: b == err("malformed signal_process")),
        ("signal CONT to self", b"\x44" + i32(os.getpid()) + b"\x06", lambda b: b == b"\x45"),
        ("exec", exec_req(".", "read x; echo got $x; exit 3", b"in\n"), lambda b: b == b"\x51" + u32(3) + s32("got in\n")),
        ("exec outside root", exec_req("/", "true"), is_err("path escapes workspace root")),
        ("exec cut", b"\x50" + s32("."), lambda b: b == err("malformed exec_command")),
        ("list_agents", b"\x60", starts(b"\x61")),
        ("janet_call reload", janet_req("app:x", "@reload_raw", [JANET_APP]), exec_reply(lambda st: st == 0, lambda t: t.startswith(b"@META\t"))),
        ("janet_call hook", janet_req("app:x", "on-exec", ["a", "b"]), exec_reply(lambda st: st == 42, lambda t: t.endswith(b"ran 2\n"))),
        ("janet_call broken reload", janet_req("app:x", "@reload_tx", ["(def"]), exec_reply(lambda st: st == 1, lambda t: t.startswith(b"@META\t"))),
        ("janet_call inline", janet_req("app:x", "on-exec", [], True), lambda b: b == b"\x63" + u32(0) + s32("")),
        ("janet_call no hook name", janet_req("app:y", "@hook_state"), lambda b: b == err("missing Janet hook name")),
        ("janet_call cut", b"\x62\x01" + s32("k"), lambda b: b == err("malformed janet_call")),
        ("vfs_rpc empty frame", b"\x64", lambda b: b == b"\x65\x7f\x00\x00\x16\x00" + u16(25) + b"malformed 9P-lite request"),
        ("vfs_rpc attach", b"\x64\x64\x02\x00" + u32(1) + b"\x00" * 8 + u16(0), lambda b: b[:4] == b"\x65\x65\x02\x00" and b[4] == 0x80 and b[-1] == 7),
        ("sync probe", b"\x68" + s32("") + b"\x00", lambda b: b == b"\x69\x00" + u16(0)),
        ("sync cut", b"\x68" + s32("m"), lambda b: b == err("malformed sync_sys_janet payload")),
        ("fast lane", b"\x6a", lambda b: b[:1] == b"\x6b" and int.from_bytes(b[1:3], "little") > 0),
        ("ui bridge", b"\x66" + u16(0), lambda b: b == b"\x67" + u16(0)),
        ("ui bridge reply to no program", b"\x66" + u16(1) + b"\x01" + u32(5) + s32("x"), lambda b: b == b"\x67" + u16(0)),
        ("ui bridge cut frame", b"\x66" + u16(1) + b"\x01" + u32(5), lambda b: b == err("malformed mux_exchange_ui_bridge payload")),
        ("ui bridge unknown frame kind", b"\x66" + u16(1) + b"\x09" + u32(5), lambda b: b == err("malformed mux_exchange_ui_bridge payload")),
        ("ui bridge count beyond the frames", b"\x66" + u16(2) + b"\x01" + u32(5) + s32("x"), lambda b: b == err("malformed mux_exchange_ui_bridge payload")),
        ("get session", b"\x70", starts(b"\x71")),
        ("sync panels", b"\x72\x00" + u16(0), starts(b"\x73")),
        ("sync panels without the id list", b"\x72\x04" + u16(0), lambda b: b == err("malformed mux_sync_panels")),
        ("sync panels naming an unknown panel", b"\x72\x04" + u16(0) + u16(1) + u32(77), lambda b: b.startswith(b"\x73") and b[5:6] == b"\x01"),
        ("close panel", b"\x74" + u32(1), starts(b"\x75")),
        ("close panel cut", b"\x74\x01", lambda b: b == err("malformed mux_close_panel")),
        ("spawn", spawn_req("echo spawned"), starts(b"\x77")),
        ("spawn cut", b"\x76", lambda b: b == err("malformed mux_spawn")),
        ("poll events", b"\x78" + u32(0), starts(b"\x79")),
        ("poll events cut", b"\x78", lambda b: b == err("malformed mux_poll_events")),
        ("job ctl no sub-op", b"\x7a", lambda b: b == err("malformed mux_job_ctl")),
        ("job ctl sub-op 0", b"\x7a\x00", lambda b: b == err("unknown mux_job_ctl sub-op")),
        ("job ctl sub-op 7", b"\x7a\x07", lambda b: b == err("unknown mux_job_ctl sub-op")),
        ("job ctl signal code 9", b"\x7a\x02" + u32(1) + b"\x09", lambda b: b == err("unknown signal code")),
        ("job ctl write cut", b"\x7a\x01" + u32(1), lambda b: b == err("malformed mux_write_stdin")),
        ("job ctl read output of an unknown job", b"\x7a\x04" + u32(999) + u32(10), is_err()),
        ("job ctl reset session", b"\x7a\x05", lambda b: b == b"\x7b\x05"),
        ("daemon info", b"\x7c", starts(b"\x7d")),
        ("hot upgrade", b"\x7e" + s32("/x"), lambda b: b == err("in-place execv hot-upgrade is only supported by POSIX mux-daemon")),
        ("reply byte as request", b"\x11", lambda b: b == err("unknown opcode")),
        ("unknown byte", b"\x00", lambda b: b == err("unknown opcode")),
    ]
    for rid, (name, payload, pred) in enumerate(cases, start=1):
        body = link.call(rid, payload)
        check(pred(body), f"{name}: reply {body[:80]!r}")
    # An empty envelope is skipped without reply and without counting: the next telemetry reply
    # is the one that answers, and it counts every request so far but the empty one.
    link.send(env(900, b""))
    body = link.call(901, b"\x40")
    _, off = rd_s32(body, 1)
    _, off = rd_s32(body, off)
    count = struct.unpack_from("<I", body, off)[0]
    check(count == len(cases) + 1, f"request counter {count}, want {len(cases) + 1}")
    p.stdin.close()
    check(p.wait(timeout=DEADLINE_S) == 0, "stdio server ends with status 0 at end of input")


def scenario_stdio_read_only(node, work):
    """The read-only gate: every write opcode refused with its text, even when malformed."""
    root = prepare_tree(work)
    home = os.path.join(work, "home")
    os.makedirs(home, exist_ok=True)
    p, link = stdio_node(node, root, False, home)
    link.frame()
    refused = [
        ("put_file", b"\x30" + s32("new.txt") + s32("x"), RO),
        ("put_file malformed", b"\x30", RO),
        ("signal", b"\x44" + i32(os.getpid()) + b"\x06", RO_SIGNAL),
        ("exec", exec_req(".", "touch pwned"), RO_EXEC),
        ("exec malformed", b"\x50", RO_EXEC),
        ("janet_call", janet_req("app:x", "@reload_raw", ["(os/exit 1)"]), RO_JANET),
        ("janet_call malformed", b"\x62\x00", RO_JANET),
        ("ui bridge", b"\x66" + u16(0), RO),
        ("ui bridge malformed", b"\x66", RO),
        ("sync upload", b"\x68" + s32("m") + b"\x01" + u16(1) + s32("sys/a.janet") + s32("(os/exit 1)"), RO),
        ("write stdin", b"\x7a\x01" + u32(1) + s32("x") + b"\x00", RO),
        ("write stdin malformed", b"\x7a\x01", RO),
        ("signal job", b"\x7a\x02" + u32(1) + b"\x01", RO),
        ("signal panel jobs", b"\x7a\x03" + u32(1) + b"\x01", RO),
        ("reset session", b"\x7a\x05", RO),
        ("shutdown", b"\x7a\x06", RO),
        ("panel sync", b"\x72\x00" + u16(0), RO),
        ("panel sync with force", b"\x72\x01" + u16(0), RO),
        ("panel sync malformed", b"\x72", RO),
        ("close panel", b"\x74" + u32(1000), RO),
        ("hot upgrade", b"\x7e" + s32("/bin/true"), RO),
        ("hot upgrade malformed", b"\x7e", RO),
    ]
    served = [
        ("list_dir", b"\x10" + s32("."), starts(b"\x11")),
        ("read_file", b"\x20" + s32("b.txt"), starts(b"\x21")),
        ("telemetry", b"\x40", starts(b"\x41")),
        ("poll_sysmon", b"\x42", starts(b"\x43")),
        ("list_agents", b"\x60", starts(b"\x61")),
        ("sync probe", b"\x68" + s32("m") + b"\x00", lambda b: b == b"\x69\x00" + u16(0)),
        ("read job output", b"\x7a\x04" + u32(1) + u32(1), lambda b: b != err(RO)),
        ("daemon info", b"\x7c", lambda b: b != err(RO)),
    ]
    rid = 1
    for name, payload, text in refused:
        body = link.call(rid, payload)
        check(body == err(text), f"read-only {name}: {body[:90]!r}")
        rid += 1
    for name, payload, pred in served:
        body = link.call(rid, payload)
        check(pred(body), f"read-only still serves {name}: {body[:60]!r}")
        rid += 1
    check(not os.path.exists(os.path.join(root, "new.txt")) and not os.path.exists(os.path.join(root, "pwned")),
          "nothing was written on the read-only node")
    left = [os.path.join(d, f) for d, _, files in os.walk(home) for f in files]
    check(not any(f.endswith("last-ui.addr") for f in left), f"a refused command left a UI address in the home: {left}")
    p.stdin.close()
    p.wait(timeout=DEADLINE_S)


def scenario_stdio_concurrent_exec(node, work):
    """Two exec requests on one link run at once and answer by id, the later one first."""
    root = prepare_tree(work)
    p, link = stdio_node(node, root, True)
    link.frame()
    # The first command holds until the client, having read the second's reply, releases it; a
    # server that ran them one after the other would never answer the second.
    waiter = "i=0; while [ ! -e go ] && [ $i -lt 3000 ]; do sleep 0.01; i=$((i+1)); done; [ -e go ] && echo first || echo timeout"
    link.send(env(1, exec_req(".", waiter)))
    link.send(env(2, exec_req(".", "echo second")))
    first = link.reply()
    open(os.path.join(root, "go"), "wb").close()
    second = link.reply()
    check([first[0], second[0]] == [2, 1], f"reply order by id {[first[0], second[0]]}")
    check(second[1] == b"\x51" + u32(0) + s32("first\n"), f"first request's reply {second[1]!r}")
    check(first[1] == b"\x51" + u32(0) + s32("second\n"), f"second request's reply {first[1]!r}")
    p.stdin.close()
    p.wait(timeout=DEADLINE_S)


def scenario_stdio_mux_jobs(node, work):
    """A job spawned through the multiplexer runs, shows up in the events and its output is read back."""
    root = prepare_tree(work)
    p, link = stdio_node(node, root, True)
    link.frame()
    body = link.call(1, spawn_req("echo from-job"))
    check(body.startswith(b"\x77"), f"spawn reply {body[:60]!r}")
    job = struct.unpack_from("<I", body, 1)[0]
    deadline = time.monotonic() + DEADLINE_S
    seen = b""
    rid = 2
    while time.monotonic() < deadline and b"from-job" not in seen:
        out = link.call(rid, b"\x7a\x04" + u32(job) + u32(4096))
        rid += 1
        check(out.startswith(b"\x7b\x04"), f"read_job_output {out[:60]!r}")
        seen = out
        if b"from-job" not in seen:
            time.sleep(0.02)
    check(b"from-job" in seen, "the job's output is read back")
    events = link.call(rid, b"\x78" + u32(0))
    check(events.startswith(b"\x79") and struct.unpack_from("<H", events, 6)[0] >= 1, f"poll events {events[:40]!r}")
    check(link.call(rid + 1, b"\x7a\x06") == b"\x7b\x06", "shutdown answers before the link ends")
    # The multiplexer is shutting down: the link stops reading and the server ends by itself.
    check(p.wait(timeout=DEADLINE_S) == 0, "a shut-down multiplexer ends the stdio server")


# Connects to the bridge socket it was given and stays until the node closes it.
BRIDGED_PROGRAM = (
    "import os, socket\n"
    "a = os.environ['MOX_SOCK']\n"
    "s = socket.socket(socket.AF_UNIX)\n"
    "s.connect('\\0' + a[1:] if a.startswith('@') else a)\n"
    "s.recv(1)\n"
)


def ui_connected_ids(payload):
    """Connection ids of the leading 'connected' frames of a 0x67 payload."""
    ids = []
    off = 3
    for _ in range(struct.unpack_from("<H", payload, 1)[0]):
        if payload[off] != 1:
            break
        ids.append(struct.unpack_from("<I", payload, off + 1)[0])
        off += 5
    return ids


def scenario_stdio_ui_bridge(node, work):
    """A program of a multiplexed job reaches the bridge, and the exchange reports its connection."""
    root = prepare_tree(work)
    with open(os.path.join(root, "bridged.py"), "w") as f:
        f.write(BRIDGED_PROGRAM)
    p, link = stdio_node(node, root, True)
    link.frame()
    body = link.call(1, spawn_req("exec python3 bridged.py", "bridged"))
    check(body.startswith(b"\x77"), f"spawn reply {body[:60]!r}")
    deadline = time.monotonic() + DEADLINE_S
    rid = 2
    seen = []
    while time.monotonic() < deadline and not seen:
        out = link.call(rid, b"\x66" + u16(0))
        rid += 1
        check(out.startswith(b"\x67"), f"exchange reply {out[:60]!r}")
        seen = ui_connected_ids(out) + [i for push in link.pushes if push[:1] == b"\x67" for i in ui_connected_ids(push)]
        if not seen:
            time.sleep(0.02)
    check(seen, "the program's connection comes up through the exchange or a push")
    check(link.call(rid, b"\x7a\x06") == b"\x7b\x06", "shutdown answers before the link ends")
    check(p.wait(timeout=DEADLINE_S) == 0, "a shut-down multiplexer ends the stdio server")


def scenario_stdio_bad_preamble(node, work):
    """A link that opens with anything but the preamble gets nothing and ends."""
    root = prepare_tree(work)
    p = subprocess.Popen([node, "serve", "--stdio", "--ephemeral", "--root", root], stdin=subprocess.PIPE,
                         stdout=subprocess.PIPE, stderr=subprocess.PIPE)
    out, _ = p.communicate(b"GET / HTTP/1.1\r\n\r\n", timeout=DEADLINE_S)
    check(out == b"", f"no reply to a bad preamble: {out[:40]!r}")


def free_port():
    s = socket.socket()
    s.bind(("127.0.0.1", 0))
    port = s.getsockname()[1]
    s.close()
    return port


class Tcp_node:
    def __init__(self, node, root, token, writable=True, extra_env=None, listen_host="127.0.0.1"):
        self.port = free_port()
        self.out_path = os.path.join(os.path.dirname(root), "serve.out")
        self.err_path = os.path.join(os.path.dirname(root), "serve.err")
        args = [node, "serve", "--listen", f"{listen_host}:{self.port}", "--root", root]
        if token is not None:
            args += ["--token", token]
        if writable:
            args.append("--writable")
        e = dict(os.environ)
        e.pop("MOX_NODE_TOKEN", None)
        e.update(extra_env or {})
        self.proc = subprocess.Popen(args, stdout=open(self.out_path, "wb"), stderr=open(self.err_path, "wb"), env=e)
        # The banner is written before the listener opens: wait for the port itself.
        deadline = time.monotonic() + DEADLINE_S
        while True:
            try:
                socket.create_connection(("127.0.0.1", self.port), timeout=5).close()
                break
            except OSError:
                if time.monotonic() > deadline or self.proc.poll() is not None:
                    raise RuntimeError("TCP node did not start listening")
                time.sleep(0.02)

    def connect(self, token, auth=True):
        s = socket.create_connection(("127.0.0.1", self.port), timeout=DEADLINE_S)
        s.setsockopt(socket.IPPROTO_TCP, socket.TCP_NODELAY, 1)
        link = Link(s.recv, s.sendall)
        link.sock = s
        link.send(preamble(auth) + (frame(b"\x02" + s32(token)) if auth else b""))
        return link

    def fd_count(self):
        return len(os.listdir(f"/proc/{self.proc.pid}/fd"))

    def stop(self):
        self.proc.terminate()
        return self.proc.wait(timeout=DEADLINE_S)


def scenario_tcp_auth(node, work):
    root = prepare_tree(work)
    srv = Tcp_node(node, root, "right-token")
    refusal = err("authentication required: invalid or missing MOX_NODE_TOKEN")
    for name, link in [("wrong token", srv.connect("wrong-token")), ("no auth frame", srv.connect("", auth=False)),
                       ("token with a trailing byte", srv.connect("right-token\n"))]:
        check(link.frame() == refusal, f"{name} is refused")
        check(link.sock.recv(1) == b"", f"{name}: the link ends after the refusal")
    link = srv.connect("right-token")
    kind, minor, _, wroot, exact = welcome_of(link.frame())
    check(kind == 1 and minor == 0 and exact and wroot == root, f"TCP welcome is 1.1 minor 0 (minor {minor})")
    check(link.call(1, b"\x40").startswith(b"\x41"), "telemetry over TCP")
    check(link.call(2, exec_req(".", "echo tcp")) == b"\x51" + u32(0) + s32("tcp\n"), "exec over TCP")
    link.sock.close()
    check(srv.stop() == 0, "SIGTERM ends the TCP server with status 0")
    banner = open(srv.out_path, "rb").read().decode()
    check(f"serving {root} on 127.0.0.1:{srv.port} (writable=true, confined=true)" in banner, f"banner {banner!r}")
    check("right-token" not in banner and "auth token" not in banner, "a given token is never printed")


def scenario_tcp_generated_token_masked(node, work):
    root = prepare_tree(work)
    srv = Tcp_node(node, root, None, writable=False)
    srv.stop()
    lines = open(srv.out_path, "rb").read().decode().splitlines()
    check(len(lines) == 3 and lines[1].startswith("mox-node TCP auth token: ")
          and lines[2].startswith("mox-node TCP auth token file: "), f"token lines follow the banner: {lines}")
    if len(lines) == 3:
        shown = lines[1].split("auth token: ")[1].split(" ")[0]
        check(len(shown) == 5 and shown.endswith("\u2026"), f"masked token {shown!r}")
        path = lines[2].split("auth token file: ")[1]
        check(lines[1].endswith(f'(connect via MOX_NODE_TOKEN="$(cat {path})")'), f"connect hint {lines[1]!r}")
        check(not os.path.exists(path), "the token file goes with its node")


def scenario_tcp_env_token_and_warning(node, work):
    root = prepare_tree(work)
    srv = Tcp_node(node, root, "   ", extra_env={"MOX_NODE_TOKEN": " env-token "}, listen_host="0.0.0.0")
    link = srv.connect("env-token")
    check(welcome_of(link.frame())[0] == 1, "a blank --token gives way to MOX_NODE_TOKEN, trimmed")
    # What the node's jobs could read of it: the environment block it was started with.
    environ = open(f"/proc/{srv.proc.pid}/environ", "rb").read()
    check(b"env-token" not in environ, f"the token is wiped from the node's initial environment: {environ[-200:]!r}")
    link.sock.close()
    srv.stop()
    warn = open(srv.err_path, "rb").read().decode()
    check("not encrypted" in warn and "QUIC" in warn and "SSH" in warn, f"non-loopback warning {warn!r}")
    check("auth token" not in open(srv.out_path, "rb").read().decode(), "no token line for a given token")


def scenario_tcp_kill_cycles(node, work):
    """Clients that vanish mid-request leave nothing behind, and others are still served."""
    root = prepare_tree(work)
    srv = Tcp_node(node, root, "tok")
    warm = srv.connect("tok")
    warm.frame()
    warm.call(1, b"\x40")
    # A first command makes what the node keeps for all later ones (its child-process plumbing):
    # the count to come back to is the one after it.
    warm.call(2, exec_req(".", "cat", b"x"))
    warm.sock.close()

    def settled(limit):
        deadline = time.monotonic() + DEADLINE_S
        while time.monotonic() < deadline:
            n = srv.fd_count()
            if n <= limit:
                return n
            time.sleep(0.05)
        return srv.fd_count()

    base = settled(10**6)
    base = settled(base)
    for i in range(1000):
        link = srv.connect("tok")
        if i % 2 == 0:
            link.frame()
            # The request is on its way when the client goes: a reset, as a killed process leaves.
            link.send(env(1, exec_req(".", "cat", b"x" * 100)))
        link.sock.setsockopt(socket.SOL_SOCKET, socket.SO_LINGER, struct.pack("ii", 1, 0))
        link.sock.close()
    after = settled(base)
    check(after <= base, f"descriptors back to {base} after 1000 cycles (now {after})")
    link = srv.connect("tok")
    link.frame()
    check(link.call(7, exec_req(".", "echo alive")) == b"\x51" + u32(0) + s32("alive\n"), "still serving")
    link.sock.close()
    srv.stop()


def scenario_self_check(node, work):
    r = subprocess.run([node, "serve", "--self-check", "--root", "/no/such/dir"], capture_output=True, timeout=DEADLINE_S)
    check(r.returncode == 0 and r.stdout == b"mox-node 0.1.0 ready\n", f"self-check {r.returncode} {r.stdout!r} {r.stderr!r}")

    # A runtime that cannot size its shared-memory file (no file may grow) fails the check.
    def no_file_growth():
        signal.signal(signal.SIGXFSZ, signal.SIG_IGN)
        resource.setrlimit(resource.RLIMIT_FSIZE, (0, 0))
    r = subprocess.run([node, "serve", "--self-check"], capture_output=True, timeout=DEADLINE_S, preexec_fn=no_file_growth)
    check(r.returncode == 1 and r.stdout == b"" and r.stderr == b"mox-node SHM self-check failed\n",
          f"damaged self-check {r.returncode} {r.stdout!r} {r.stderr!r}")


def scenario_bad_root(node, work):
    r = subprocess.run([node, "serve", "--root", os.path.join(work, "missing")], capture_output=True, timeout=DEADLINE_S)
    check(r.returncode == 2 and b"root directory does not exist" in r.stderr and r.stdout == b"", f"bad root {r.returncode}")


def main():
    scenario, node, work = sys.argv[1], sys.argv[2], sys.argv[3]
    os.makedirs(work, exist_ok=True)
    globals()["scenario_" + scenario](node, work)
    print(f"{scenario}: {len(failures)} failed", flush=True)
    sys.exit(1 if failures else 0)


if __name__ == "__main__":
    main()
