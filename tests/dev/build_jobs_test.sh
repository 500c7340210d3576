#!/usr/bin/env bash
# The number of compiles a dev/ build runs at once, for the machines people build on: bounded by
# memory as well as cores, and shared with builds already running.
set -euo pipefail
src=$1
source "$src/dev/common.sh"
fail=0
gib=$((1024 * 1024))
# available KiB, cores, builds running, sanitised, expected jobs
while read -r mem cores others san want; do
  got=$(mox_build_jobs_for "$mem" "$cores" "$others" "$san")
  if [ "$got" != "$want" ]; then
    echo "FAIL: ${mem} KiB, $cores cores, $others running, sanitised=$san: $got jobs, want $want"
    fail=1
  fi
done <<CASES
$((23 * gib)) 15 0 1 15
$((23 * gib)) 30 0 1 15
$((23 * gib)) 30 0 0 23
$((23 * gib)) 15 1 1 7
$((8 * gib)) 8 0 1 5
$((1 * gib)) 8 0 1 1
$((1 * gib / 2)) 8 3 1 1
$((64 * gib)) 2 0 1 2
CASES
[ $fail = 0 ] && echo "build job sizing: all cases pass"
exit $fail
