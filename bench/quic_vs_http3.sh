#!/usr/bin/env bash
# Whole-file downloads over mox's QUIC link against a real HTTP/3 stack on loopback: curl
# --http3-only fetching from nginx (http_v3), and `mox remote cat --connect quic://... FILE`
# reading the same file from `mox-node serve --quic`, the way a user reads it. mox over TCP runs
# beside them as the reference the QUIC link is meant to keep up with. Runs alternate A B C A B C
# ... so that a busy machine weighs on every side alike; each side's median and the ratio
# mox/curl are printed.
#
#   bench/quic_vs_http3.sh [BUILD_DIR]     (in the build root: mox_enter bench/quic_vs_http3.sh build/release)
#
# Environment: ROUNDS (default 3), SIZES_MB (default "100 1024"), BENCH_DIR (scratch; default a
# fresh directory under TMPDIR, removed at the end). NETNS=1 runs the same downloads across two
# network namespaces (tests/tools/netns_pair.sh) whose path holds every packet DELAY_MS (default
# 50) in each direction and drops LOSS_PCT % (default 1) of what each side receives (needs root,
# /dev/net/tun, vde_switch, wirefilter and nft; the pair ends with the run). REQUESTS=N (default
# 1000; 0 skips) then sends N small requests on one QUIC link and on one TCP link, a few in flight
# at once (IN_FLIGHT, default 16), and prints each side's p50 and p99 (bench_link_requests).
# CURL_ROUNDS (default ROUNDS) bounds curl's rounds, which under loss take minutes each.
set -euo pipefail

build=${1:-build/release}
here=$(cd "$(dirname "${BASH_SOURCE[0]}")" && pwd)
bin=$(cd "$build/bin" && pwd)
benchbin=$(cd "$build" && pwd)/bench
# `mox-node remote` is the same client as `mox remote`, for a tree that built only the node.
client=$bin/mox
[[ -x $client ]] || client=$bin/mox-node
rounds=${ROUNDS:-3}
sizes=${SIZES_MB:-"100 1024"}
loss=${LOSS_PCT:-1}
delay=${DELAY_MS:-50}
requests=${REQUESTS:-1000}
curl_rounds=${CURL_ROUNDS:-$rounds}
for tool in nginx curl openssl sha256sum; do
  command -v "$tool" >/dev/null || { echo "quic_vs_http3: $tool not found" >&2; exit 2; }
done
curl -V | grep -q 'HTTP3' || { echo "quic_vs_http3: this curl has no HTTP/3" >&2; exit 2; }

work=${BENCH_DIR:-$(mktemp -d "${TMPDIR:-/tmp}/mox-quic-vs-http3.XXXXXX")}
mkdir -p "$work/www" "$work/tmp"
pids=()
pair_up=0
cleanup() {
  for p in "${pids[@]}"; do kill "$p" 2>/dev/null || true; done
  wait 2>/dev/null || true
  [[ $pair_up == 0 ]] || bash "$here/../tests/tools/netns_pair.sh" down "$work/pair"
  [[ -n ${BENCH_DIR:-} ]] || rm -rf "$work"
}
trap cleanup EXIT

# Where the servers listen and where the clients run: loopback in this namespace, or the two ends
# of a namespace pair joined through a delaying switch, with nftables dropping LOSS_PCT % of what
# each side receives (tests/tools/netns_pair.sh). Every side crosses the same path.
srv_ip=127.0.0.1
in_srv=()
in_cli=()
if [[ ${NETNS:-0} == 1 ]]; then
  pair=$work/pair
  bash "$here/../tests/tools/netns_pair.sh" up "$pair" "$delay" "$loss" >/dev/null ||
    { echo "quic_vs_http3: no namespace pair here" >&2; exit 2; }
  pair_up=1
  # shellcheck disable=SC1091
  source "$pair/pair.env"
  in_srv=(nsenter -t "$A_PID" -n)
  in_cli=(nsenter -t "$B_PID" -n)
  srv_ip=$A_IP
fi

now_ns() { date +%s%N; }
median() { sort -n | awk '{v[NR]=$1} END {if (NR%2) print v[(NR+1)/2]; else print (v[NR/2]+v[NR/2+1])/2}'; }
pick_port() { echo $((20000 + RANDOM % 30000)); }

echo "# load average at start: $(cut -d' ' -f1-3 /proc/loadavg) ($(nproc) cores)"
echo "# $(curl -V | head -1)"
echo "# $(nginx -v 2>&1); client: $client"

openssl req -x509 -newkey ec -pkeyopt ec_paramgen_curve:prime256v1 -nodes -days 2 -subj /CN=localhost \
  -keyout "$work/key.pem" -out "$work/cert.pem" 2>/dev/null
for mb in $sizes; do
  head -c $((mb * 1048576)) /dev/urandom >"$work/www/f$mb.bin"
  sha256sum "$work/www/f$mb.bin" | cut -d' ' -f1 >"$work/f$mb.sha"
done

# nginx as it is shipped, but in the foreground of one worker, so that it matches the one node
# process on the other side.
h3_port=$(pick_port)
cat >"$work/nginx.conf" <<EOF
daemon off;
worker_processes 1;
pid $work/nginx.pid;
error_log $work/nginx-error.log warn;
events { worker_connections 64; }
http {
  access_log off;
  sendfile on;
  client_body_temp_path $work/tmp/body;
  proxy_temp_path $work/tmp/proxy;
  fastcgi_temp_path $work/tmp/fastcgi;
  uwsgi_temp_path $work/tmp/uwsgi;
  scgi_temp_path $work/tmp/scgi;
  server {
    listen $srv_ip:$h3_port quic reuseport;
    listen $srv_ip:$h3_port ssl;
    http3 on;
    ssl_protocols TLSv1.3;
    ssl_certificate $work/cert.pem;
    ssl_certificate_key $work/key.pem;
    root $work/www;
  }
}
EOF
chmod -R a+rX "$work"
"${in_srv[@]}" nginx -e "$work/nginx-error.log" -p "$work" -c "$work/nginx.conf" &
pids+=($!)

# The QUIC node chooses its own port and names it in its banner; the TCP one prints the port it was
# given, before it listens, so it is reached once before it counts as started.
token=bench-$RANDOM$RANDOM
start_node() {
  local log=$1 port=$2
  shift 2
  "${in_srv[@]}" env HOME="$work" "$bin/mox-node" serve "$@" --listen "$srv_ip:$port" --token "$token" \
    --root "$work/www" >"$log" 2>&1 &
  pids+=($!)
  for _ in $(seq 200); do
    grep -q "serving" "$log" && break
    sleep 0.05
  done
  [[ $port != 0 ]] || port=$(sed -n "s/.* over QUIC\/UDP on $srv_ip:\([0-9]*\).*/\1/p" "$log" | head -1)
  started_port=$port
}
start_node "$work/node-quic.log" 0 --quic --cert "$work/cert.pem" --key "$work/key.pem"
quic_port=$started_port
start_node "$work/node-tcp.log" "$(pick_port)"
tcp_port=$started_port
[[ -n $quic_port ]] || { echo "quic_vs_http3: node did not start" >&2; cat "$work"/node-*.log >&2; exit 1; }
for _ in $(seq 200); do
  "${in_cli[@]}" bash -c "exec 3<>/dev/tcp/$srv_ip/$tcp_port" 2>/dev/null && break
  sleep 0.05
done
for _ in $(seq 200); do
  "${in_cli[@]}" curl -sk --http3-only -I -o /dev/null "https://$srv_ip:$h3_port/f${sizes%% *}.bin" && break
  sleep 0.05
done

fetch_curl() { "${in_cli[@]}" curl -sSk --http3-only -o "$2" -w '%{size_download}' "https://$srv_ip:$h3_port/f$1.bin"; }
fetch_mox() {
  local scheme=$1 port=$2 mb=$3 out=$4
  MOX_QUIC_INSECURE=1 "${in_cli[@]}" "$client" remote cat --connect "$scheme://$token@$srv_ip:$port" "f$mb.bin" \
    >"$out"
}

# Every side proves once that it delivers the file's bytes before it is timed; timed runs write to
# /dev/null (curl counts what it received, mox fails the run on a short read). `remote cat` streams
# a file of any size to its output as it arrives.
for mb in $sizes; do
  want=$(cat "$work/f$mb.sha")
  # Across a lossy path curl/nginx takes minutes for 100 MB: there its timed runs count the bytes.
  if [[ ${NETNS:-0} != 1 ]]; then
    fetch_curl "$mb" "$work/out.bin" >/dev/null
    [[ $(sha256sum <"$work/out.bin" | cut -d' ' -f1) == "$want" ]] || { echo "curl: wrong bytes for f$mb" >&2; exit 1; }
  fi
  for side in "quic $quic_port" "tcp $tcp_port"; do
    set -- $side
    fetch_mox "$1" "$2" "$mb" "$work/out.bin"
    [[ $(sha256sum <"$work/out.bin" | cut -d' ' -f1) == "$want" ]] || { echo "mox $1: wrong bytes for f$mb" >&2; exit 1; }
  done
  rm -f "$work/out.bin"
done

echo "# where: $srv_ip$([[ ${NETNS:-0} == 1 ]] && echo " (two namespaces, $delay ms each way, $loss % dropped each way)")"
printf '%-8s %-22s %10s %10s %8s\n' size side median_ms MB/s t/curl
for mb in $sizes; do
  bytes=$((mb * 1048576))
  : >"$work/t.curl"
  : >"$work/t.quic"
  : >"$work/t.tcp"
  for r in $(seq "$rounds"); do
    if ((r <= curl_rounds)); then
      t0=$(now_ns)
      got=$(fetch_curl "$mb" /dev/null)
      t1=$(now_ns)
      [[ $got == "$bytes" ]] || { echo "curl: $got bytes of $bytes" >&2; exit 1; }
      echo $(((t1 - t0) / 1000)) >>"$work/t.curl"
    fi
    for side in "quic $quic_port" "tcp $tcp_port"; do
      set -- $side
      t0=$(now_ns)
      fetch_mox "$1" "$2" "$mb" /dev/null
      t1=$(now_ns)
      echo $(((t1 - t0) / 1000)) >>"$work/t.$1"
    done
  done
  c=$(median <"$work/t.curl")
  for side in curl quic tcp; do
    m=$(median <"$work/t.$side")
    case $side in
      curl) name="curl --http3-only" ;;
      quic) name="mox remote cat quic" ;;
      tcp) name="mox remote cat tcp" ;;
    esac
    awk -v s="$mb MB" -v n="$name" -v m="$m" -v c="$c" -v b="$bytes" -v all="$(tr '\n' ' ' <"$work/t.$side")" \
      'BEGIN {printf "%-8s %-22s %10.0f %10.0f %8.2f   (us: %s)\n", s, n, m/1000, b/m, m/c, all}'
  done
done

if ((requests > 0)); then
  if [[ -x $benchbin/bench_link_requests ]]; then
    echo "# $requests small requests, ${IN_FLIGHT:-16} in flight, on one link each:"
    MOX_QUIC_INSECURE=1 MOX_BENCH_QUIC="quic://$token@$srv_ip:$quic_port" MOX_BENCH_TCP="tcp://$token@$srv_ip:$tcp_port" \
      MOX_BENCH_REQUESTS=$requests MOX_BENCH_IN_FLIGHT=${IN_FLIGHT:-16} "${in_cli[@]}" "$benchbin/bench_link_requests"
  else
    echo "# bench_link_requests not built in $benchbin: small requests skipped"
  fi
fi
echo "# load average at end: $(cut -d' ' -f1-3 /proc/loadavg)"
