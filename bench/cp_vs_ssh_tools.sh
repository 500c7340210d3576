#!/usr/bin/env bash
# `remote cp` side by side with scp and rsync -a over one real sshd on this machine: a 1 GiB file
# (against scp) and 5,000 files of 1-8 KiB (against rsync -a), copied to the node, alternating
# round by round so that every way meets the same load; then 500 of those files through a path of
# 10 ms round trip (a relay delaying each direction by 5 ms in front of the sshd). mox goes over
# the ssh channel (--no-quic), over the fast lane it offers, and over tcp:// to `mox-node serve`;
# through the relay only the ssh channel counts (the fast lane's datagrams would pass it by).
# Goal: the ssh channel at least as fast as scp on the file and as rsync -a on the tree.
#
# Usage (inside the build root): bench/cp_vs_ssh_tools.sh BUILD_DIR [ROUNDS] [big|tree|far ...]
# Prints each way's median and minimum in seconds and the reference's median over each other's.
set -euo pipefail
build=$(realpath "${1:?usage: $0 BUILD_DIR [ROUNDS]}")
rounds=${2:-5}
which=${*:3}
which=${which:-big tree far}
node=$build/bin/mox-node
for p in "$node" /usr/sbin/sshd /usr/bin/scp /usr/bin/rsync /usr/bin/python3; do
  [ -x "$p" ] || { echo "skip: $p is missing" >&2; exit 0; }
done

work=$(mktemp -d "${TMPDIR:-/tmp}/mox-cp-bench-XXXXXX")
pids=()
cleanup() {
  for p in "${pids[@]}"; do kill "$p" 2>/dev/null || true; done
  wait 2>/dev/null || true
  rm -rf "$work"
}
trap cleanup EXIT

free_port() { python3 -c 'import socket; s=socket.socket(); s.bind(("127.0.0.1",0)); print(s.getsockname()[1])'; }

# Sources.
mkdir -p "$work/src" "$work/node" "$work/home"
[[ " $which " == *" big "* ]] && head -c $((1 << 30)) /dev/urandom >"$work/src/big.bin"
python3 - "$work/src" <<'EOF'
import os, sys
root = sys.argv[1]
for name, n in (("tree", 5000), ("far-tree", 500)):
    for i in range(n):
        d = os.path.join(root, name, "d%d" % (i % 50))
        os.makedirs(d, exist_ok=True)
        with open(os.path.join(d, "f%d.txt" % i), "wb") as f:
            f.write(bytes([97 + i % 26]) * (1024 + (i * 7919) % 7169))
EOF

# The sshd, this user, keys of its own; the remote side's HOME is in the work directory.
user=$(id -un)
ssh_port=$(free_port)
[ "$(id -u)" = 0 ] && mkdir -p /run/sshd
ssh-keygen -q -t ed25519 -N '' -f "$work/host_key"
ssh-keygen -q -t ed25519 -N '' -f "$work/id"
cp "$work/id.pub" "$work/authorized_keys"
cat >"$work/sshd_config" <<EOF
Port $ssh_port
ListenAddress 127.0.0.1
HostKey $work/host_key
PidFile $work/sshd.pid
AuthorizedKeysFile $work/authorized_keys
StrictModes no
UsePAM no
PasswordAuthentication no
PermitRootLogin yes
Subsystem sftp /usr/lib/openssh/sftp-server
SetEnv HOME=$work/home
EOF
cat >"$work/ssh_config" <<EOF
Host *
  IdentityFile $work/id
  IdentitiesOnly yes
  StrictHostKeyChecking no
  UserKnownHostsFile /dev/null
  LogLevel ERROR
  BatchMode yes
EOF
chmod 600 "$work/sshd_config" "$work/ssh_config"
printf '#!/bin/sh\nexec /usr/bin/ssh -F %s "$@"\n' "$work/ssh_config" >"$work/ssh"
chmod +x "$work/ssh"
/usr/sbin/sshd -D -f "$work/sshd_config" & pids+=($!)
for _ in $(seq 300); do "$work/ssh" -p "$ssh_port" "$user@127.0.0.1" true 2>/dev/null && break; sleep 0.1; done

# A node on TCP.
token=bench0bench0bench0bench0bench000
tcp_port=$(free_port)
"$node" serve --listen "127.0.0.1:$tcp_port" --token "$token" --root "$work/node" --writable >/dev/null 2>&1 & pids+=($!)

# The delaying relay: every connection to it gets one to the sshd, each byte held 5 ms each way.
far_port=$(free_port)
python3 - "$far_port" "$ssh_port" <<'EOF' & pids+=($!)
import asyncio, sys
listen, target, delay = int(sys.argv[1]), int(sys.argv[2]), 0.005
async def pump(r, w):
    loop = asyncio.get_running_loop()
    q = asyncio.Queue()
    async def give():
        while True:
            due, data = await q.get()
            if data is None:
                break
            wait = due - loop.time()
            if wait > 0:
                await asyncio.sleep(wait)
            w.write(data)
            await w.drain()
        w.close()
    g = asyncio.create_task(give())
    while True:
        data = await r.read(65536)
        await q.put((loop.time() + delay, data or None))
        if not data:
            break
    await g
async def serve(cr, cw):
    sr, sw = await asyncio.open_connection("127.0.0.1", target)
    await asyncio.gather(pump(cr, sw), pump(sr, cw), return_exceptions=True)
async def main():
    s = await asyncio.start_server(serve, "127.0.0.1", listen)
    async with s:
        await s.serve_forever()
asyncio.run(main())
EOF

export HOME=$work/home MOX_SSH_CMD=$work/ssh MOX_NODE_BIN=$node
unset MOX_NO_QUIC MOX_REMOTE
# The path after the first slash is the root; an absolute one keeps its own slash.
ssh_ep() { echo "ssh://$user@127.0.0.1:$1/$work/node"; }
for _ in $(seq 300); do "$node" remote status -c "tcp://$token@127.0.0.1:$tcp_port" >/dev/null 2>&1 && break; sleep 0.1; done
# The first ssh connect uploads the node; no round measures that.
"$node" remote cp -c "$(ssh_ep "$ssh_port")" "$work/src/far-tree/d0" :warm/ >/dev/null

# Each way copies SRC into a fresh directory of the node root; only the copy itself is timed, into
# $elapsed_ms.
copy() {  # way src out
  local way=$1 src=$work/src/$2 out=$work/node/$3 t0 t1
  rm -rf "$out"; mkdir -p "$out"
  t0=$(date +%s%N)
  case $way in
    mox_ssh) "$node" remote cp --no-quic -c "$(ssh_ep "$ssh_port")" "$src" ":$3/" ;;
    mox_ssh_lane) "$node" remote cp -c "$(ssh_ep "$ssh_port")" "$src" ":$3/" ;;
    mox_tcp) "$node" remote cp -c "tcp://$token@127.0.0.1:$tcp_port" "$src" ":$3/" ;;
    scp) scp -q -r -p -P "$ssh_port" -S "$work/ssh" "$src" "$user@127.0.0.1:$out/" ;;
    rsync) rsync -a -e "$work/ssh -p $ssh_port" "$src" "$user@127.0.0.1:$out/" ;;
    far_mox_ssh) "$node" remote cp --no-quic -c "$(ssh_ep "$far_port")" "$src" ":$3/" ;;
    far_rsync) rsync -a -e "$work/ssh -p $far_port" "$src" "$user@127.0.0.1:$out/" ;;
  esac >/dev/null
  t1=$(date +%s%N)
  elapsed_ms=$(((t1 - t0) / 1000000))
  diff -r "$src" "$out/$(basename "$src")" >/dev/null || { echo "$way did not land $2 whole" >&2; exit 1; }
}

race() {  # src way... (the last is the reference)
  local src=$1; shift
  local -A times=()
  for r in $(seq "$rounds"); do
    for way in "$@"; do
      copy "$way" "$src" "by-$way"
      times[$way]+="$elapsed_ms "
    done
  done
  rm -rf "$work"/node/by-*
  python3 - "$src" "$@" <<EOF
import statistics, sys
src, ways = sys.argv[1], sys.argv[2:]
t = {$(for w in "$@"; do printf '"%s": [%s], ' "$w" "$(echo "${times[$w]}" | sed 's/ /, /g; s/, $//')"; done)}
t = {w: [ms / 1000 for ms in v] for w, v in t.items()}
ref = statistics.median(t[ways[-1]])
print("%s (%d rounds)" % (src, len(t[ways[-1]])))
for w in ways:
    m = statistics.median(t[w])
    print("  %-14s median %7.2f s  min %7.2f s  %s" % (w, m, min(t[w]), "" if w == ways[-1] else "%s/this %.2fx" % (ways[-1], ref / m)))
EOF
}

[[ " $which " == *" big "* ]] && race big.bin mox_ssh mox_ssh_lane mox_tcp scp
[[ " $which " == *" tree "* ]] && race tree mox_ssh mox_ssh_lane mox_tcp rsync
[[ " $which " == *" far "* ]] && race far-tree far_mox_ssh far_rsync
exit 0
