#!/bin/sh
# Wall time of the full validation (validate-libpng) on this machine, against
# the processor time its jobs took: the goal is at most 60 s of wall time on
# two cores, and a packing ratio (wall time x processes / processor time)
# close to 1 shows that the longest jobs started first.
#
#   ./dev.sh build && bench/validate_wall.sh [build-dir] [processes]
#
# On a machine that other work shares, the wall time says little; the
# processor time and the ratio still do.
set -eu
cd "$(dirname "$0")/.."
BUILD=${1:-build}
JOBS=${2:-2}
VALIDATE="$BUILD/bin/validate-libpng"
if [ ! -x "$VALIDATE" ]; then
  echo "validate_wall: build first (./dev.sh build)" >&2
  exit 1
fi
out=$(mktemp)
tms=$(mktemp)
trap 'rm -f "$out" "$tms"' EXIT

# The shell's "times" reports the processor time of finished children.
start=$(date +%s.%N)
status=0
"$VALIDATE" --quiet --jobs "$JOBS" >"$out" 2>&1 || status=$?
end=$(date +%s.%N)
# (In the shell itself: a pipeline or $(...) would run it in a subshell,
# which has no finished children.)
times >"$tms"
cpu=$(awk 'NR == 2 { u = $1; s = $2
        sub(/s$/, "", u); sub(/s$/, "", s)
        split(u, a, "m"); split(s, b, "m")
        print a[1] * 60 + a[2] + b[1] * 60 + b[2] }' "$tms")
tail -n 1 "$out" | grep -v '^(' || true
grep '^[A-Z]*: validate-libpng' "$out"
awk -v s="$start" -v e="$end" -v c="$cpu" -v j="$JOBS" 'BEGIN {
  w = e - s
  printf "wall time:               %7.1f s  (goal <= 60 s on 2 cores)\n", w
  printf "processor time of jobs:  %7.1f s\n", c
  printf "ideal wall (cpu / %d):    %7.1f s\n", j, c / j
  printf "packing ratio:           %7.2f  (wall x %d / processor time; 1.00 is perfect)\n", w * j / c, j
}'
exit "$status"
