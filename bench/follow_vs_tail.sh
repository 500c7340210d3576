#!/usr/bin/env bash
# `remote logs --follow` of a job that prints MB megabytes as fast as it can, side by side with what
# a user would run instead: `ssh host tail -f` of the same output written to a file, over one real
# sshd on loopback. mox follows over tcp:// (`mox-node serve`) and over ssh:// (the node reached
# through the sshd, its multiplexer daemon running the job). Each way starts its reader first,
# then lets the writer go, and is timed from then until the reader has printed the job's end;
# what it printed is compared with the output byte for byte, and the bytes it printed and the
# "not kept" markers are counted. Rounds alternate the ways so that each meets the same load.
# Goal: every byte printed (no marker) on loopback, at a speed near tail's.
#
# Usage (inside the build root): bench/follow_vs_tail.sh BUILD_DIR [ROUNDS [MB [WAY...]]]
# MB (default 100) sizes the output; the ways are mox_tcp, mox_ssh (the default ssh:// link, which
# takes the QUIC lane it is offered), mox_ssh_channel (--no-quic) and ssh_tail (all by default).
set -euo pipefail
build=$(realpath "${1:?usage: $0 BUILD_DIR [ROUNDS]}")
rounds=${2:-3}
mb=${3:-100}
ways=("${@:4}")
[ ${#ways[@]} -gt 0 ] || ways=(mox_tcp mox_ssh mox_ssh_channel ssh_tail)
node=$build/bin/mox-node
for p in "$node" /usr/sbin/sshd /usr/bin/ssh /usr/bin/python3; do
  [ -x "$p" ] || { echo "skip: $p is missing" >&2; exit 0; }
done

work=$(mktemp -d "${TMPDIR:-/tmp}/mox-follow-bench-XXXXXX")
pids=()
cleanup() {
  for p in "${pids[@]}"; do kill "$p" 2>/dev/null || true; done
  wait 2>/dev/null || true
  # The ssh way starts a multiplexer daemon meant to outlive its sessions: this run's own go.
  local c
  for c in /proc/[0-9]*/cmdline; do
    [[ $(tr '\0' ' ' 2>/dev/null <"$c") == *" mux-daemon "*"$work/"* ]] || continue
    c=${c#/proc/}
    kill "${c%/cmdline}" 2>/dev/null || true
  done
  [ -n "${KEEP:-}" ] || rm -rf "$work"
}
trap cleanup EXIT

source "$(dirname "$0")/loopback_sshd.sh"

mkdir -p "$work/node" "$work/home"
# seq's numbers up to the count whose output first reaches the size: a known text to compare with.
count=$(python3 -c "
import sys
want, n, size = $mb * 1000000, 0, 0
while size < want:
    d = len(str(n + 1)); step = 10 ** d - 1 - n
    if size + step * (d + 1) >= want:
        n += -(-(want - size) // (d + 1)); break
    n += step; size += step * (d + 1)
print(n)")
seq 1 "$count" >"$work/want.txt"
bytes=$(stat -c %s "$work/want.txt")

user=$(id -un)
ssh_port=$(free_port)
sshd_keys
start_loopback_sshd "$ssh_port" "$work/home"

token=bench0bench0bench0bench0bench000
tcp_port=$(free_port)
MOX_NODE_TOKEN=$token "$node" serve --root "$work/node" --writable --listen "127.0.0.1:$tcp_port" >/dev/null 2>&1 &
pids+=($!)

export HOME=$work/home MOX_SSH_CMD=$work/ssh MOX_NODE_BIN=$node
unset MOX_REMOTE MOX_NODE_TOKEN
tcp_ep="tcp://$token@127.0.0.1:$tcp_port"
ssh_ep="ssh://$user@127.0.0.1:$ssh_port/$work/node"
for _ in $(seq 300); do
  "$work/ssh" -p "$ssh_port" "$user@127.0.0.1" true 2>/dev/null &&
    "$node" remote status -c "$tcp_ep" >/dev/null 2>&1 && break
  sleep 0.1
done
# The first ssh connect uploads the node and starts its daemon; no round measures that.
"$node" remote jobs -c "$ssh_ep" >/dev/null

now_ms() { echo $(($(date +%s%N) / 1000000)); }
# Waits for the reader's output file to exist and the reader to have asked once: a mox follower
# has printed the job's first line, tail has opened the file.
wait_file() { for _ in $(seq 600); do [ -s "$1" ] && return 0; sleep 0.05; done; echo "no reader output in $1" >&2; exit 1; }

run_way() {  # way -> elapsed_ms, printed, markers
  local way=$1 out=$work/out.txt t0 t1
  rm -f "$out" "$work/node/out.txt" "$work/go"
  case $way in
    cat_ssh_channel)  # the link itself: one whole-file read over the ssh channel
      cp "$work/want.txt" "$work/node/out.txt"
      t0=$(now_ms)
      "$node" remote cat out.txt -c "$ssh_ep" --no-quic >"$out"
      t1=$(now_ms)
      ;;
    mox_tcp|mox_ssh|mox_ssh_channel)
      local ep=$tcp_ep opts=()
      [ "$way" != mox_tcp ] && ep=$ssh_ep
      [ "$way" = mox_ssh_channel ] && opts=(--no-quic)
      local job
      job=$("$node" remote spawn --keep-stdin "echo start; read go; seq 1 $count" -c "$ep" | sed -n 's/^job_id: //p')
      "$node" remote logs --follow "$job" -c "$ep" "${opts[@]}" >"$out" 2>"$work/err.txt" &
      local reader=$!
      wait_file "$out"
      t0=$(now_ms)
      "$node" remote send "$job" go -c "$ep" >/dev/null
      wait "$reader" || echo "  $way: the follower ended with status $?" >&2
      t1=$(now_ms)
      sed -i 1d "$out"  # the "start" line
      [ -s "$work/err.txt" ] && sed "s/^/  $way: /" "$work/err.txt" >&2
      ;;
    ssh_tail)
      : >"$work/node/out.txt"
      mkfifo "$work/go"
      (read -r _ <"$work/go"; seq 1 "$count" >>"$work/node/out.txt") & local writer=$!
      "$work/ssh" -p "$ssh_port" "$user@127.0.0.1" "tail -c +1 -f --pid=$writer $work/node/out.txt" >"$out" &
      local reader=$!
      for _ in $(seq 600); do
        pgrep -f "tail -c \+1 -f --pid=$writer" >/dev/null && break
        sleep 0.05
      done
      t0=$(now_ms)
      echo go >"$work/go"
      wait "$writer"
      wait "$reader"
      t1=$(now_ms)
      rm -f "$work/go"
      ;;
  esac
  elapsed_ms=$((t1 - t0))
  markers=$(grep -c 'bytes not kept by the node\]' "$out" || true)
  printed=$(grep -v 'bytes not kept by the node\]' "$out" | wc -c)
  whole=no
  if cmp -s "$out" "$work/want.txt"; then whole=yes; fi
}

echo "follow of $bytes bytes (seq 1 $count), $rounds rounds; load at the start:$(uptime | sed 's/.*load average//')"
declare -A times=() results=()
for r in $(seq "$rounds"); do
  for way in "${ways[@]}"; do
    run_way "$way"
    times[$way]+="$elapsed_ms "
    results[$way]+="  round $r: $((elapsed_ms)) ms, printed $printed of $bytes bytes, $markers markers, whole: $whole; load$(uptime | sed 's/.*load average//')"$'\n'
  done
done
for way in "${ways[@]}"; do
  echo "$way"
  printf '%s' "${results[$way]}"
done
python3 - "${ways[@]}" <<PY
import statistics, sys
t = {$(for w in "${ways[@]}"; do printf '"%s": [%s], ' "$w" "$(echo "${times[$w]}" | sed 's/ /, /g; s/, $//')"; done)}
ref = statistics.median(t["ssh_tail"]) if "ssh_tail" in t else None
for name in sys.argv[1:]:
    m = statistics.median(t[name])
    print("%-16s median %6.2f s%s" % (name, m / 1000, "; tail's median / this %.2fx" % (ref / m) if ref else ""))
PY
exit 0
