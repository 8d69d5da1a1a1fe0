#!/bin/sh
# Cost of validate-libpng --guard (every job with the page-guarded allocator
# preloaded) against the plain run, both measured here, alternately, ROUNDS
# times each.  The goal is at most 2 times the plain run.  Processor time
# (user and system time of every job) is the figure to go by on a machine
# that other work shares; the wall time is printed too.
#
#   ./dev.sh build && bench/guard_cost.sh [build-dir] [rounds] [options...]
#
# Options (default --quick) go to both runs, e.g. bench/guard_cost.sh build 1
# for the full validation, or build 1 --only trialux for one program's jobs.
set -eu
cd "$(dirname "$0")/.."
BUILD=${1:-build}
ROUNDS=${2:-1}
if [ $# -ge 2 ]; then shift 2; else shift $#; fi
[ $# -gt 0 ] || set -- --quick
VALIDATE="$BUILD/bin/validate-libpng"
if [ ! -x "$VALIDATE" ] || [ ! -f "$BUILD/bin/libcrcanary-guard.so" ]; then
  echo "guard_cost: build first (./dev.sh build)" >&2
  exit 1
fi
out=$(mktemp)
trap 'rm -f "$out"' EXIT

# run LABEL [options...]: one validation; prints its wall and processor
# seconds (GNU time's figures include every job the driver waited for).
run() {
  label=$1
  shift
  status=0
  /usr/bin/time -f "%e %U %S" -o "$out.time" "$VALIDATE" --quiet "$@" >"$out" 2>&1 || status=$?
  verdict=$(grep -E '^(PASS|FAIL): validate-libpng' "$out" | tail -n 1 | cut -c1-4)
  # GNU time writes a line of its own first when the status is not 0.
  wall=$(tail -n 1 "$out.time" | awk '{ print $1 }')
  cpu=$(tail -n 1 "$out.time" | awk '{ printf "%.2f", $2 + $3 }')
  rm -f "$out.time"
  printf '%-8s %8.2f s wall %8.2f s processor  %s (exit %d)\n' "$label" "$wall" "$cpu" \
    "$verdict" "$status"
  echo "$label $wall $cpu" >>"$out.sum"
  # The rows of the jobs that failed, and what they said.
  [ "$status" -eq 0 ] || grep -A4 ' FAIL ' "$out" | sed 's/^/    /' || true
}

rm -f "$out.sum"
i=0
while [ "$i" -lt "$ROUNDS" ]; do
  run plain "$@"
  run guarded --guard "$@"
  i=$((i + 1))
done
awk '{ w[$1] += $2; c[$1] += $3 }
     END { printf "guarded / plain: %.2f times the processor time, %.2f times the wall time (goal: at most 2)\n",
                  c["guarded"] / c["plain"], w["guarded"] / w["plain"] }' "$out.sum"
rm -f "$out.sum"
