#!/usr/bin/env bash
# `remote cp` side by side with scp and rsync -a over one real sshd: a 1 GiB file (against scp)
# and 5,000 files of 1-8 KiB (against rsync -a), copied to the node, alternating way by way within
# each round so that every way meets the same load. mox goes over the ssh channel (--no-quic), the
# default ssh:// (which moves to the QUIC fast lane it is offered), quic:// to `mox-node serve
# --quic` and tcp:// to `mox-node serve`. Each figure is taken on loopback and across network
# namespace pairs joined through tests/tools/netns_pair.sh, where the sshd and the nodes sit on
# the far side, so that ssh, QUIC and TCP all cross the same path:
#   far   DELAY_MS (default 5) each way, about 11 ms of round trip (that path carries some 30 MB/s);
#   wan   WAN_DELAY_MS (default 25) each way, about 51 ms of round trip, behind a bottleneck of
#         WAN_RATE (default 100mbit) with a kernel queue of WAN_QUEUE (default 300kb) in each
#         direction, TCP at the host's default congestion control;
#   cubic the wan path with cubic set on its routes (ip route ... congctl cubic), for TCP only.
# Each far side's sshd gives its sessions a home of their own: a node started there hands its link
# to the multiplexer daemon of its home, and one shared with the near side would run in the near
# namespace and offer a QUIC lane there, which the far side cannot reach (the lane would quietly
# stay on the ssh channel).
# Goal: every mox way at least as fast as scp on the file and as rsync -a on the tree. The exec
# round runs EXEC_COMMANDS (default 20) one-shot commands one after the other: `remote exec
# ssh://... true` (and with --no-quic) against `ssh host true` (goal: at least 0.85x ssh).
#
# Usage (inside the build root): bench/cp_vs_ssh_tools.sh BUILD_DIR [ROUNDS] [WHICH ...]
# WHICH: big tree exec on loopback, the same words after far, wan or cubic (farbig, wantree,
# cubicexec, ...) across a pair; default: big tree exec farbig fartree farexec.
# Environment: BIG_MB (default 1024) and FAR_BIG_MB (default BIG_MB) size the file, TREE_FILES
# (default 5000) the tree, WAYS (default "ssh lane quic tcp") the mox ways that run beside the
# reference, e.g. WAYS=ssh for the ssh channel alone. Prints each way's median and minimum in
# seconds and the reference's median over each way's, with the machine's load; across a pair also
# its round trip as ping measured it before the rounds and the share of each round's packets
# toward the far side that the path dropped. The switches and the delay are user-space programs:
# they drop when a sender outruns them (on a loaded machine, more so), and the kernel's TCP keeps
# pushing through a tenth of its packets lost where QUIC's congestion control backs off; on the
# wan path a drop is mostly the bottleneck's queue overflowing, as on a real link.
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
wan_delay=${WAN_DELAY_MS:-25}
wan_rate=${WAN_RATE:-100mbit}
wan_queue=${WAN_QUEUE:-300kb}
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
    # read would end the cleanup there and leave the pairs and the work directory behind.
    cmd=$(tr '\0' ' ' 2>/dev/null <"$c") || continue
    [[ $cmd == "$work/"*home/*" mux-daemon "* ]] || continue
    c=${c#/proc/}
    kill "${c%/cmdline}" 2>/dev/null || true
  done
  local pair
  for pair in "$work"/pair-*; do
    [ -f "$pair/pids" ] && bash "$here/../tests/tools/netns_pair.sh" down "$pair"
  done
  rm -rf "$work"
}
trap cleanup EXIT

source "$here/loopback_sshd.sh"

# The side a way or a WHICH word names (its prefix), and the pair that side crosses.
side_of() {
  case $1 in far*) echo far ;; wan*) echo wan ;; cubic*) echo cubic ;; *) echo near ;; esac
}
pair_of() { [ "$1" = cubic ] && echo wan || echo "$1"; }
wanted_pairs=()
for w in $which; do
  s=$(pair_of "$(side_of "$w")")
  [ "$s" = near ] || [[ " ${wanted_pairs[*]} " == *" $s "* ]] || wanted_pairs+=("$s")
done

# Sources.
mkdir -p "$work/src" "$work/node" "$work/home"
for w in $which; do
  [[ $w == *big ]] || continue
  [ -f "$work/src/big.bin" ] || head -c $((big_mb << 20)) /dev/urandom >"$work/src/big.bin"
  case $(side_of "$w") in
    near) ;;
    *) [ -f "$work/src/far-big.bin" ] || head -c $((far_big_mb << 20)) "$work/src/big.bin" >"$work/src/far-big.bin" ;;
  esac
done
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
# listens on loopback and, once a pair is up, on that pair's far address too.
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

# Each pair's far side: the same servers on its far namespace's address; clients run on its near
# side, through side_pre. A pair that cannot be made here drops its words from WHICH.
declare -A side_ip=() side_a=() side_b=() side_rtt=()
side_ip[near]=127.0.0.1
bring_up() {  # pair
  local pair=$1 dir=$work/pair-$1 d=$delay rate=()
  [ "$pair" = wan ] && d=$wan_delay rate=(0 "$wan_rate" "$wan_queue")
  if ! bash "$here/../tests/tools/netns_pair.sh" up "$dir" "$d" "${rate[@]}" >"$dir.out" 2>"$dir.err"; then
    echo "no $pair namespace pair here: $(cat "$dir.err")" >&2
    local w kept=()
    for w in $which; do [ "$(pair_of "$(side_of "$w")")" = "$pair" ] || kept+=("$w"); done
    which=${kept[*]}
    return 0
  fi
  # shellcheck disable=SC1091
  . "$dir/pair.env"
  side_a[$pair]=$A_PID
  side_b[$pair]=$B_PID
  side_ip[$pair]=$B_IP
  mkdir -p "$work/${pair}home"
  sshd_config "$ssh_port" "$B_IP" "$work/${pair}home" >"$work/sshd_${pair}_config"
  chmod 600 "$work/sshd_${pair}_config"
  nsenter -t "$B_PID" -n /usr/sbin/sshd -D -f "$work/sshd_${pair}_config" & pids+=($!)
  nsenter -t "$B_PID" -n "$node" serve --token "$token" --root "$work/node" --writable \
    --listen "$B_IP:$tcp_port" >/dev/null 2>&1 & pids+=($!)
  nsenter -t "$B_PID" -n "$node" serve --token "$token" --root "$work/node" --writable \
    --listen "$B_IP:$quic_port" --quic >/dev/null 2>&1 & pids+=($!)
  side_rtt[$pair]=$(nsenter -t "$A_PID" -n ping -q -c 10 -i 0.2 "$B_IP" | awk -F/ '/^rtt/ { print $5 }')
  echo "$pair pair: ${d} ms each way${rate[1]:+, a ${rate[1]} bottleneck with a ${rate[2]} queue}; ping round trip ${side_rtt[$pair]} ms"
}
for p in "${wanted_pairs[@]}"; do bring_up "$p"; done
side_pre() {  # side: the command prefix that runs a client on the near side of its pair
  local p
  p=$(pair_of "$1")
  [ "$p" = near ] || echo "nsenter -t ${side_a[$p]} -n"
}

# TCP's congestion control on the wan pair's routes, both ways: cubic, or the host's default.
wan_congctl() {  # [cubic]
  local ns pid route
  for ns in a b; do
    [ $ns = a ] && pid=${side_a[wan]} || pid=${side_b[wan]}
    # The connected route, as it is less any algorithm set before: replaced, it keeps its source
    # address, and congctl only adds the algorithm.
    route=$(nsenter -t "$pid" -n ip -4 route show dev "moxtap$ns" | sed -n '/^default/!{s/ congctl [a-z]*//;p;q}')
    # shellcheck disable=SC2086
    nsenter -t "$pid" -n ip route replace $route dev "moxtap$ns" ${1:+congctl "$1"}
  done
}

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
# The first ssh connect uploads the node; no round measures that.
for s in near "${!side_a[@]}"; do
  # shellcheck disable=SC2046
  wait_for "${side_ip[$s]}" $(side_pre "$s")
  # shellcheck disable=SC2046
  $(side_pre "$s") "$node" remote cp -c "$(ssh_ep "${side_ip[$s]}")" "$work/src/tree/d0" :warm/ >/dev/null
done

# Packets the near side's interface sent and the far side's received: their difference is what
# the path between them dropped (the sockets and interfaces at either end count their own drops,
# and drop none on this path; a bottleneck's queue counts among the path's), which is what a
# congestion controller sees as loss.
path_packets() {  # pair
  local sent got
  sent=$(nsenter -t "${side_a[$1]}" -n awk '$1 == "moxtapa:" { print $11 }' /proc/net/dev)
  got=$(nsenter -t "${side_b[$1]}" -n awk '$1 == "moxtapb:" { print $3 }' /proc/net/dev)
  local dropped
  dropped=$(nsenter -t "${side_a[$1]}" -n tc -s qdisc show dev moxtapa | awk '/dropped/ { gsub(",", ""); print $7; exit }')
  echo "$((sent + ${dropped:-0})) $got"
}

# Each way copies SRC into a fresh directory of the node root; only the copy itself is timed, into
# $elapsed_ms. A way named SIDE_... runs on the near side of that side's pair against its servers.
copy() {  # way src out
  local way=$1 src=$work/src/$2 out=$work/node/$3 t0 t1 side pair host pre=()
  side=$(side_of "$way")
  pair=$(pair_of "$side")
  host=${side_ip[$pair]}
  [ "$side" = near ] || way=${way#"${side}"_}
  # shellcheck disable=SC2207
  pre=($(side_pre "$side"))
  rm -rf "$out"; mkdir -p "$out"
  local sent0=0 got0=0
  [ "$pair" = near ] || read -r sent0 got0 < <(path_packets "$pair")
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
  if [ "$pair" != near ]; then
    local sent1 got1
    read -r sent1 got1 < <(path_packets "$pair")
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
  local side rtt=
  side=$(side_of "$1")
  case $side in
    wan) wan_congctl ;;
    cubic) wan_congctl cubic ;;
  esac
  [ "$side" = near ] || rtt=${side_rtt[$(pair_of "$side")]}
  local -A times=() lost=()
  for r in $(seq "$rounds"); do
    for way in "$@"; do
      copy "$way" "$src" "by-$way"
      times[$way]+="$elapsed_ms "
      lost[$way]+="$path_lost "
    done
  done
  rm -rf "$work"/node/by-*
  python3 - "$src" "$(uptime)" "$side" "$rtt" "$@" <<EOF2
import statistics, sys
src, load, side, rtt, ways = sys.argv[1], sys.argv[2], sys.argv[3], sys.argv[4], sys.argv[5:]
t = {$(for w in "$@"; do printf '"%s": [%s], ' "$w" "$(echo "${times[$w]}" | sed 's/ /, /g; s/, $//')"; done)}
t = {w: [ms / 1000 for ms in v] for w, v in t.items()}
lost = {$(for w in "$@"; do printf '"%s": [%s], ' "$w" "$(echo "${lost[$w]}" | sed 's/ /, /g; s/, $//')"; done)}
ref = statistics.median(t[ways[-1]])
path = side if side == "near" else "%s, %s ms round trip" % (side, rtt)
print("%s on %s (%d rounds; load at the end:%s)" % (src, path, len(t[ways[-1]]), load.split("load average")[-1]))
for w in ways:
    m = statistics.median(t[w])
    drops = "" if min(lost[w]) < 0 else "  path dropped %s %%" % "/".join("%.1f" % (x / 100) for x in lost[w])
    print("  %-17s median %7.2f s  min %7.2f s  %s%s" % (w, m, min(t[w]), "" if w == ways[-1] else "%s/this %.2fx" % (ways[-1], ref / m), drops))
EOF2
}

for w in $which; do
  side=$(side_of "$w")
  kind=${w#"${side}"}
  [ "$side" = near ] && p= || p=${side}_
  big=far-big.bin
  [ "$side" = near ] && big=big.bin
  case $kind in
    big) race "$big" ${p}mox_ssh ${p}mox_lane ${p}mox_quic ${p}mox_tcp ${p}scp ;;
    tree) race tree ${p}mox_ssh ${p}mox_lane ${p}mox_quic ${p}mox_tcp ${p}rsync ;;
    exec) race exec ${p}mox_exec_lane ${p}mox_exec_ssh ${p}ssh_true ;;
    *) echo "unknown round $w" >&2; exit 2 ;;
  esac
done
exit 0
