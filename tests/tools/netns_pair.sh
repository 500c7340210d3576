#!/usr/bin/env bash
# Two network namespaces joined the way two machines on a slow, lossy path are: each has a tap
# interface on a switch of its own (vde_switch), the two switches are joined through wirefilter,
# which delays every packet (this kernel has no netem), and nftables drops a share of the packets
# each namespace receives (dropped on the way out, sendmsg() would fail with EPERM, which is not
# loss). Each namespace is held by a sleeping process rather than by `ip netns`, which needs a
# mount namespace of its own that a chroot does not have; programs enter one with
# `nsenter -t PID -n`.
#
#   netns_pair.sh up DIR [DELAY_MS [LOSS_PCT [RATE QUEUE]]]
#                                                prints NAME=VALUE lines (also kept in DIR/pair.env):
#                                                A_PID B_PID (for nsenter -t), A_IP B_IP
#   netns_pair.sh down DIR                       ends every process of the pair
#
# DELAY_MS is added in each direction (a round trip gains twice it); 0 and 0 give a plain path
# through the switches. RATE (a tc rate, e.g. 100mbit) makes the path a bottleneck of that speed
# in each direction, with QUEUE (tc size, e.g. 300kb) of packets waiting in it: a token bucket
# (tc's tbf) on each side's interface, a kernel queue as a real link's router has, so that a
# sender that outruns the path meets queueing delay and then loss, not a user-space forwarder's. Needs root (or CAP_NET_ADMIN and CAP_SYS_ADMIN), /dev/net/tun, unshare,
# nsenter, ip, vde_switch and wirefilter, nft for a loss above 0 and tc for a RATE. Exit status 77: the pair
# cannot be made here (the reason on standard error); a test skips on it.
set -euo pipefail

skip() { echo "netns_pair: $*" >&2; exit 77; }

cmd=${1:-}
dir=${2:-}
[[ -n $cmd && -n $dir ]] || { echo "usage: netns_pair.sh up|down DIR [DELAY_MS [LOSS_PCT]]" >&2; exit 2; }

down() {
  [[ -f $dir/pids ]] || return 0
  local p
  while read -r p; do kill "$p" 2>/dev/null || true; done <"$dir/pids"
  rm -f "$dir/pids"
}

if [[ $cmd == down ]]; then
  down
  exit 0
fi
[[ $cmd == up ]] || { echo "netns_pair: unknown command $cmd" >&2; exit 2; }
delay=${3:-0}
loss=${4:-0}
rate=${5:-}
queue=${6:-300kb}
for tool in unshare nsenter ip vde_switch wirefilter; do
  command -v "$tool" >/dev/null || skip "$tool not found"
done
[[ $loss == 0 ]] || command -v nft >/dev/null || skip "nft not found"
[[ -z $rate ]] || command -v tc >/dev/null || skip "tc not found"
[[ -c /dev/net/tun ]] || skip "no /dev/net/tun"
mkdir -p "$dir"
down
: >"$dir/pids"
trap 'rc=$?; [[ $rc == 0 ]] || down' EXIT

hold_ns() {
  unshare -n sleep infinity &
  local pid=$! i
  echo "$pid" >>"$dir/pids"
  for i in $(seq 200); do
    [[ $(readlink "/proc/$pid/ns/net" 2>/dev/null) != "$(readlink /proc/self/ns/net)" ]] && break
    sleep 0.01
  done
  [[ $(readlink "/proc/$pid/ns/net" 2>/dev/null) != "$(readlink /proc/self/ns/net)" ]] || skip "unshare -n did not make a namespace"
  held=$pid
}

# A subnet of its own for each pair, so that pairs made side by side never meet.
net=$(( (RANDOM % 200) + 20 ))
i=0
for side in a b; do
  i=$((i + 1))
  hold_ns
  pid=$held
  in=(nsenter -t "$pid" -n)
  "${in[@]}" ip link set lo up
  # The switches and wirefilter hand each packet on over a unix datagram socket, whose queue holds
  # net.unix.max_dgram_qlen packets. The kernel's own default is 10 (0.3 ms of a 50 MB/s stream;
  # hosts with systemd raise it to 512): a forwarder scheduled out for longer drops what comes
  # meanwhile, a loss no real path of this delay has. The queue is sized when a socket is made, so
  # it is raised before the switch starts, and wirefilter runs inside the first namespace for it.
  "${in[@]}" sysctl -qw net.unix.max_dgram_qlen=512 2>/dev/null || true
  # The switch runs inside the namespace, so that its tap interface is made there.
  "${in[@]}" vde_switch -s "$dir/sw$side" -t "moxtap$side" -d -p "$dir/sw$side.pid" -M "$dir/sw$side.mgmt" \
    >/dev/null 2>&1 </dev/null || skip "vde_switch could not make a tap interface"
  for _ in $(seq 200); do [[ -s $dir/sw$side.pid ]] && break; sleep 0.01; done
  cat "$dir/sw$side.pid" >>"$dir/pids"
  for _ in $(seq 200); do "${in[@]}" ip link show "moxtap$side" >/dev/null 2>&1 && break; sleep 0.01; done
  "${in[@]}" ip addr add "10.78.$net.$i/24" dev "moxtap$side"
  "${in[@]}" ip link set "moxtap$side" up
  if [[ -n $rate ]]; then
    # The bucket holds a few packets' worth, so that the path never bursts far above its rate.
    "${in[@]}" tc qdisc replace dev "moxtap$side" root tbf rate "$rate" burst 32kb limit "$queue" \
      || skip "tc could not set a $rate bottleneck"
  fi
  if [[ $loss != 0 ]]; then
    "${in[@]}" nft -f - <<NFT || skip "nft could not load a rule"
table inet moxloss {
  chain in {
    type filter hook prerouting priority 0;
    iifname "moxtap*" numgen random mod 100 < $loss drop
  }
}
NFT
  fi
  printf -v "pid_$side" %s "$pid"
done

nsenter -t "$pid_a" -n wirefilter -v "$dir/swa:$dir/swb" -d "$delay" --daemon --pidfile "$dir/wirefilter.pid" \
  >/dev/null 2>&1 </dev/null || skip "wirefilter did not start"
for _ in $(seq 200); do [[ -s $dir/wirefilter.pid ]] && break; sleep 0.01; done
cat "$dir/wirefilter.pid" >>"$dir/pids"

# The path is up once a packet crosses it.
for _ in $(seq 500); do
  nsenter -t "$pid_a" -n ping -c1 -W1 "10.78.$net.2" >/dev/null 2>&1 && break
done
nsenter -t "$pid_a" -n ping -c1 -W1 "10.78.$net.2" >/dev/null 2>&1 || [[ $loss != 0 ]] || skip "no packet crossed the pair"

cat >"$dir/pair.env" <<ENV
A_PID=$pid_a
B_PID=$pid_b
A_IP=10.78.$net.1
B_IP=10.78.$net.2
ENV
cat "$dir/pair.env"
