#!/bin/sh
# Wall time of the full validation under valgrind's memcheck
# (validate-libpng --memcheck) against the plain run, both measured here one
# after the other: the goal is at most 20 minutes (1200 s) of wall time on
# two cores for the memcheck run.  The processor time of each run's jobs is
# printed too: on a machine that other work shares, the wall time says
# little, while processor time / processes still estimates the wall time on
# an idle machine.
#
#   ./dev.sh memcheck --list && bench/memcheck_wall.sh [build-dir] [processes] [options...]
#
# Extra options (e.g. --only oddchunk) go to both runs.
set -eu
cd "$(dirname "$0")/.."
BUILD=${1:-build}
JOBS=${2:-2}
if [ $# -ge 2 ]; then shift 2; else shift $#; fi
VALIDATE="$BUILD/bin/validate-libpng"
if [ ! -x "$VALIDATE" ]; then
  echo "memcheck_wall: build first (./dev.sh build)" >&2
  exit 1
fi
if ! command -v valgrind >/dev/null 2>&1; then
  echo "memcheck_wall: valgrind is missing (./dev.sh memcheck installs it)" >&2
  exit 1
fi
out=$(mktemp)
tms=$(mktemp)
trap 'rm -f "$out" "$tms"' EXIT

# Processor seconds of the finished children of this shell so far, from
# the output of "times" (which must run in this shell itself: a subshell
# would have no finished children).
children_cpu() {
  awk 'NR == 2 { u = $1; s = $2
       sub(/s$/, "", u); sub(/s$/, "", s)
       split(u, a, "m"); split(s, b, "m")
       print a[1] * 60 + a[2] + b[1] * 60 + b[2] }' "$tms"
}

# run [options...]: sets wall and cpu (seconds) of one run of the validation.
run() {
  times >"$tms"
  cpu0=$(children_cpu)
  start=$(date +%s.%N)
  status=0
  "$VALIDATE" --quiet --jobs "$JOBS" "$@" >"$out" 2>&1 || status=$?
  end=$(date +%s.%N)
  times >"$tms"
  cpu1=$(children_cpu)
  wall=$(awk -v s="$start" -v e="$end" 'BEGIN { printf "%.1f", e - s }')
  cpu=$(awk -v a="$cpu0" -v b="$cpu1" 'BEGIN { printf "%.1f", b - a }')
  grep '^[A-Z]*: validate-libpng' "$out" || true
  if [ "$status" != 0 ]; then
    grep -A12 ' FAIL ' "$out" | head -n 40 || true
    overall=1
  fi
}

overall=0
run "$@"
plain_wall=$wall plain_cpu=$cpu
run --memcheck "$@"
awk -v pw="$plain_wall" -v pc="$plain_cpu" -v mw="$wall" -v mc="$cpu" -v j="$JOBS" 'BEGIN {
  printf "plain run:     wall %7.1f s, processor %7.1f s\n", pw, pc
  printf "memcheck run:  wall %7.1f s, processor %7.1f s  (goal: wall <= 1200 s on 2 cores)\n", mw, mc
  printf "idle estimate of the memcheck wall (processor / %d): %7.1f s\n", j, mc / j
  printf "ratio memcheck / plain: wall %5.1f, processor %5.1f\n", mw / pw, mc / pc
}'
exit "$overall"
