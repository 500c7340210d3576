#!/usr/bin/env bash
# `remote cp` side by side with scp and rsync -a over one real sshd: a 1 GiB file (against scp)
# and 5,000 files of 1-8 KiB (against rsync -a), copied to the node, alternating way by way within
# each round so that every way meets the same load. mox goes over the ssh channel (--no-quic), the
# default ssh:// (which moves to the QUIC fast lane it is offered), quic:// to `mox-node serve
# --quic` and tcp:// to `mox-node serve`. Each figure is taken twice: on loopback, and across two
# network namespaces joined through tests/tools/netns_pair.sh with DELAY_MS (default 5) each way
# (about 11 ms round trip), where the sshd and the nodes sit on the far side, so that ssh, QUIC
# and TCP all cross the same delaying path (that path carries some 30 MB/s). The far sshd gives its
# sessions a home of their own: a node started there hands its link to the multiplexer daemon of
# its home, and one shared with the near side would run in the near namespace and offer a QUIC lane
# there, which the far side cannot reach (the lane would quietly stay on the ssh channel).
# Goal: every mox way at least as fast as scp on the file and as rsync -a on the tree. The exec
# round runs EXEC_COMMANDS (default 20) one-shot commands one after the other: `remote exec
# ssh://... true` (and with --no-quic) against `ssh host true` (goal: at least 0.85x ssh).
#
# Usage (inside the build root): bench/cp_vs_ssh_tools.sh BUILD_DIR [ROUNDS] [big|tree|exec|farbig|fartree|farexec ...]
# Environment: BIG_MB (default 1024) and FAR_BIG_MB (default BIG_MB) size the file, TREE_FILES
# (default 5000) the tree, WAYS (default "ssh lane quic tcp") the mox ways that run beside the
# reference, e.g. WAYS=ssh for the ssh channel alone. Prints each way's median and minimum in
# seconds and the reference's median over each way's; across the pair also the share of each
# round's packets toward the far side that the path's forwarders dropped. Those are user-space
# programs: they drop when a sender outruns them (on a loaded machine, more so), and the kernel's
# TCP keeps pushing through a tenth of its packets lost where QUIC's congestion control backs off.
set -euo pipefail
build=$(realpath "${1:?usage: $0 BUILD_DIR [ROUNDS]}")
rounds=${2:-5}
which=${*:3}
which=${which:-big tree exec farbig fartree farexec}
exec_commands=${EXEC_COMMANDS:-20}
big_mb=${BIG_MB:-1024}
far_big_mb=${FAR_BIG_MB:-$big_mb}
tree_files=${TREE_FILES:-5000}
ways=${WAYS:-ssh lane quic tcp}
delay=${DELAY_MS:-5}
node=$build/bin/mox-node
here=$(cd "$(dirname "${BASH_SOURCE[0]}")" && pwd)
for p in "$node" /usr/sbin/sshd /usr/bin/scp /usr/bin/rsync /usr/bin/python3; do
  [ -x "$p" ] || { echo "skip: $p is missing" >&2; exit 0; }
done

work=$(mktemp -d "${TMPDIR:-/tmp}/mox-cp-bench-XXXXXX")
pids=()
cleanup() {
  for p in "${pids[@]}"; do kill "$p" 2>/dev/null || true; done
  wait 2>/dev/null || true
  # The ssh ways start the uploaded node's mux-daemon on the remote side, which is meant to outlive
  # its sessions; this run's own are the ones started from its work directory.
  local c
  for c in /proc/[0-9]*/cmdline; do
    local cmd
    # A process that ended since the glob was taken has no cmdline to read: under set -e a failed
    # read would end the cleanup there and leave the pair and the work directory behind.
    cmd=$(tr '\0' ' ' 2>/dev/null <"$c") || continue
    [[ $cmd == "$work/home/"*" mux-daemon "* || $cmd == "$work/farhome/"*" mux-daemon "* ]] || continue
    c=${c#/proc/}
    kill "${c%/cmdline}" 2>/dev/null || true
  done
  [ -f "$work/pair/pids" ] && bash "$here/../tests/tools/netns_pair.sh" down "$work/pair"
  rm -rf "$work"
}
trap cleanup EXIT

source "$here/loopback_sshd.sh"

# Sources.
mkdir -p "$work/src" "$work/node" "$work/home" "$work/farhome"
if [[ " $which " == *big* ]]; then
  head -c $((big_mb << 20)) /dev/urandom >"$work/src/big.bin"
  head -c $((far_big_mb << 20)) "$work/src/big.bin" >"$work/src/far-big.bin"
fi
python3 - "$work/src" "$tree_files" <<'PY'
import os, sys
root, n = sys.argv[1], int(sys.argv[2])
for i in range(n):
    d = os.path.join(root, "tree", "d%d" % (i % 50))
    os.makedirs(d, exist_ok=True)
    with open(os.path.join(d, "f%d.txt" % i), "wb") as f:
        f.write(bytes([97 + i % 26]) * (1024 + (i * 7919) % 7169))
PY

# The sshd, this user, keys of its own; the remote side's HOME is in the work directory. It
# listens on loopback and, once the pair is up, on the far side's address too.
user=$(id -un)
ssh_port=$(free_port)
sshd_keys
start_loopback_sshd "$ssh_port" "$work/home"

# Nodes on TCP and QUIC.
token=bench0bench0bench0bench0bench000
tcp_port=$(free_port)
quic_port=$(free_port)
# exec: the background job's pid is the server's own, which the cleanup then ends.
serve() { exec "$node" serve --token "$token" --root "$work/node" --writable "$@" >/dev/null 2>&1; }
serve --listen "127.0.0.1:$tcp_port" & pids+=($!)
serve --listen "127.0.0.1:$quic_port" --quic & pids+=($!)

# The far side: the same servers on the far namespace's address; clients run on the near side.
far=()
far_ip=
if [[ " $which " == *" far"* ]]; then
  if bash "$here/../tests/tools/netns_pair.sh" up "$work/pair" "$delay" >"$work/pair.out" 2>"$work/pair.err"; then
    # shellcheck disable=SC1091
    . "$work/pair/pair.env"
    far=(nsenter -t "$A_PID" -n)
    far_ip=$B_IP
    sshd_config "$ssh_port" "$far_ip" "$work/farhome" >"$work/sshd_far_config"
    chmod 600 "$work/sshd_far_config"
    nsenter -t "$B_PID" -n /usr/sbin/sshd -D -f "$work/sshd_far_config" & pids+=($!)
    nsenter -t "$B_PID" -n "$node" serve --token "$token" --root "$work/node" --writable \
      --listen "$far_ip:$tcp_port" >/dev/null 2>&1 & pids+=($!)
    nsenter -t "$B_PID" -n "$node" serve --token "$token" --root "$work/node" --writable \
      --listen "$far_ip:$quic_port" --quic >/dev/null 2>&1 & pids+=($!)
  else
    echo "no delayed namespace pair here: $(cat "$work/pair.err")" >&2
    which=${which//farbig/}
    which=${which//fartree/}
  fi
fi

export HOME=$work/home MOX_SSH_CMD=$work/ssh MOX_NODE_BIN=$node
unset MOX_NO_QUIC MOX_REMOTE
# The path after the first slash is the root; an absolute one keeps its own slash.
ssh_ep() { echo "ssh://$user@$1:$ssh_port/$work/node"; }
wait_for() {  # host [near-side prefix...]
  local host=$1; shift
  for _ in $(seq 300); do
    "$@" "$work/ssh" -p "$ssh_port" "$user@$host" true 2>/dev/null &&
      "$@" "$node" remote status -c "tcp://$token@$host:$tcp_port" >/dev/null 2>&1 && return 0
    sleep 0.1
  done
  echo "the servers on $host did not come up" >&2
  exit 1
}
wait_for 127.0.0.1
# The first ssh connect uploads the node; no round measures that.
"$node" remote cp -c "$(ssh_ep 127.0.0.1)" "$work/src/tree/d0" :warm/ >/dev/null
if [ -n "$far_ip" ]; then
  wait_for "$far_ip" "${far[@]}"
  "${far[@]}" "$node" remote cp -c "$(ssh_ep "$far_ip")" "$work/src/tree/d0" :warm/ >/dev/null
fi

# Packets the near side's interface sent and the far side's received: their difference is what
# the forwarders between them dropped (the sockets and interfaces at either end count their own
# drops, and drop none on this path), which is what a congestion controller sees as loss.
path_packets() {
  local sent got
  sent=$(nsenter -t "$A_PID" -n awk '$1 == "moxtapa:" { print $11 }' /proc/net/dev)
  got=$(nsenter -t "$B_PID" -n awk '$1 == "moxtapb:" { print $3 }' /proc/net/dev)
  echo "$sent $got"
}

# Each way copies SRC into a fresh directory of the node root; only the copy itself is timed, into
# $elapsed_ms. A far way runs on the near side of the pair against the far side's servers.
copy() {  # way src out
  local way=$1 src=$work/src/$2 out=$work/node/$3 t0 t1 host=127.0.0.1 pre=()
  if [[ $way == far_* ]]; then host=$far_ip; pre=("${far[@]}"); way=${way#far_}; fi
  rm -rf "$out"; mkdir -p "$out"
  local sent0=0 got0=0
  [ ${#pre[@]} -gt 0 ] && read -r sent0 got0 < <(path_packets)
  t0=$(date +%s%N)
  case $way in
    mox_ssh) "${pre[@]}" "$node" remote cp --no-quic -c "$(ssh_ep "$host")" "$src" ":$3/" ;;
    mox_lane) "${pre[@]}" "$node" remote cp -c "$(ssh_ep "$host")" "$src" ":$3/" ;;
    mox_quic) "${pre[@]}" "$node" remote cp --insecure -c "quic://$token@$host:$quic_port" "$src" ":$3/" ;;
    mox_tcp) "${pre[@]}" "$node" remote cp -c "tcp://$token@$host:$tcp_port" "$src" ":$3/" ;;
    scp) "${pre[@]}" scp -q -r -p -P "$ssh_port" -S "$work/ssh" "$src" "$user@$host:$out/" ;;
    rsync) "${pre[@]}" rsync -a -e "$work/ssh -p $ssh_port" "$src" "$user@$host:$out/" ;;
    mox_exec_lane | mox_exec_ssh | ssh_true)
      local i flag=()
      [ "$way" = mox_exec_ssh ] && flag=(--no-quic)
      for i in $(seq "$exec_commands"); do
        if [ "$way" = ssh_true ]; then
          "${pre[@]}" "$work/ssh" -p "$ssh_port" "$user@$host" true
        else
          "${pre[@]}" "$node" remote exec "${flag[@]}" -c "$(ssh_ep "$host")" true
        fi
      done ;;
  esac >/dev/null
  t1=$(date +%s%N)
  elapsed_ms=$(((t1 - t0) / 1000000))
  path_lost=-1
  if [ ${#pre[@]} -gt 0 ]; then
    local sent1 got1
    read -r sent1 got1 < <(path_packets)
    path_lost=$(( (sent1 - sent0 - (got1 - got0)) * 10000 / (sent1 - sent0 > 0 ? sent1 - sent0 : 1) ))
  fi
  if [[ $way == *exec* || $way == ssh_true ]]; then
    :
  elif [ -d "$src" ]; then
    diff -r "$src" "$out/$(basename "$src")" >/dev/null || { echo "$1 did not land $2 whole" >&2; exit 1; }
  else
    cmp -s "$src" "$out/$(basename "$src")" || { echo "$1 did not land $2 whole" >&2; exit 1; }
  fi
}

race() {  # src way... (the last is the reference)
  local src=$1; shift
  # Only the mox ways asked for; the reference always runs.
  local -a picked=()
  for way in "$@"; do
    [[ $way != *mox_exec_* && $way == *mox_* && " $ways " != *" ${way##*mox_} "* ]] || picked+=("$way")
  done
  set -- "${picked[@]}"
  local -A times=() lost=()
  for r in $(seq "$rounds"); do
    for way in "$@"; do
      copy "$way" "$src" "by-$way"
      times[$way]+="$elapsed_ms "
      lost[$way]+="$path_lost "
    done
  done
  rm -rf "$work"/node/by-*
  python3 - "$src" "$(uptime)" "$@" <<EOF2
import statistics, sys
src, load, ways = sys.argv[1], sys.argv[2], sys.argv[3:]
t = {$(for w in "$@"; do printf '"%s": [%s], ' "$w" "$(echo "${times[$w]}" | sed 's/ /, /g; s/, $//')"; done)}
t = {w: [ms / 1000 for ms in v] for w, v in t.items()}
lost = {$(for w in "$@"; do printf '"%s": [%s], ' "$w" "$(echo "${lost[$w]}" | sed 's/ /, /g; s/, $//')"; done)}
ref = statistics.median(t[ways[-1]])
print("%s (%d rounds; load at the end:%s)" % (src, len(t[ways[-1]]), load.split("load average")[-1]))
for w in ways:
    m = statistics.median(t[w])
    drops = "" if min(lost[w]) < 0 else "  path dropped %s %%" % "/".join("%.1f" % (x / 100) for x in lost[w])
    print("  %-15s median %7.2f s  min %7.2f s  %s%s" % (w, m, min(t[w]), "" if w == ways[-1] else "%s/this %.2fx" % (ways[-1], ref / m), drops))
EOF2
}

[[ " $which " == *" big "* ]] && race big.bin mox_ssh mox_lane mox_quic mox_tcp scp
[[ " $which " == *" tree "* ]] && race tree mox_ssh mox_lane mox_quic mox_tcp rsync
[[ " $which " == *" exec "* ]] && race exec mox_exec_lane mox_exec_ssh ssh_true
[[ " $which " == *" farbig "* ]] && race far-big.bin far_mox_ssh far_mox_lane far_mox_quic far_mox_tcp far_scp
[[ " $which " == *" fartree "* ]] && race tree far_mox_ssh far_mox_lane far_mox_quic far_mox_tcp far_rsync
[[ " $which " == *" farexec "* ]] && race exec far_mox_exec_lane far_mox_exec_ssh far_ssh_true
exit 0
