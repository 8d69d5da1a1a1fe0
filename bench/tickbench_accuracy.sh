#!/bin/bash
# How well tickbench's own CPU clock agrees with a measurement from outside.
#
#   bench/tickbench_accuracy.sh [BUILD_DIR] [RUNS] [COPIES]
#
# Run after ./dev.sh build.  forgen makes one image of every colour type and
# bit depth (plus a few with gamma, tRNS and --small); each is listed COPIES
# times [4].  tickbench assembles them once and then times the assembly RUNS
# times [7] ("--dissemble", row by row).  The same files are then decoded one
# process each by BUILD_DIR/bin/rowdrain (BUILD_DIR: default build), RUNS
# times; the CPU time of those children, as the shell's `times` reports it,
# less the same number of rowdrain runs on an empty input (process start-up,
# library loading and the failed signature check) is the outside figure.  The script
# prints the minimum, median and maximum of both and their ratio.  Without a
# rowdrain binary only tickbench's figures are printed.
set -eu
cd "$(dirname "$0")/.."

BIN=${1:-build}/bin
ROWDRAIN=$BIN/rowdrain
RUNS=${2:-7}
COPIES=${3:-4}

for p in forgen tickbench; do
  if [ ! -x "$BIN/$p" ]; then
    echo "tickbench_accuracy: $BIN/$p is missing; run ./dev.sh build first" >&2
    exit 1
  fi
done

work=$(mktemp -d)
trap 'rm -rf "$work"' EXIT

# The inputs.
n=0
make_image() { # name args...
  local name=$1; shift
  "$BIN/forgen" "$@" "$work/$name.png"
  n=$((n + 1))
}
for f in "0 1" "0 2" "0 4" "0 8" "0 16" "2 8" "2 16" "3 1" "3 2" "3 4" "3 8" "4 8" "4 16" \
         "6 8" "6 16"; do
  read -r -a args <<<"$f"
  make_image "img-${f/ /-}" "${args[@]}"
done
make_image linear-rgb --linear 2 8
make_image gamma18-gray --1.8 0 16
make_image trns-palette --tRNS 3 8
make_image small-rgba --small 6 16

files=()
for ((c = 0; c < COPIES; ++c)); do
  for f in "$work"/*.png; do files+=("$f"); done
done
bytes=$(cat "${files[@]}" | wc -c)

read -r assembly count < <("$BIN/tickbench" --assemble "$work/all.asm" "${files[@]}")
echo "inputs: $n images x $COPIES copies = $count datastreams, $bytes bytes; $RUNS runs"

# Children's user + system CPU seconds so far, from the `times` builtin, into
# the variable named by $1 (`times` must run in this shell, not a subshell).
child_cpu() {
  times > "$work/times"
  printf -v "$1" '%s' "$(sed -n 2p "$work/times" | awk '{
    total = 0
    for (i = 1; i <= 2; ++i) {
      split($i, p, "m"); sub("s", "", p[2]); total += p[1] * 60 + p[2]
    }
    printf "%.6f\n", total }')"
}

# min median max of the numbers on standard input.
stats() {
  sort -g | awk '{ v[NR] = $1 } END {
    m = (NR % 2) ? v[(NR + 1) / 2] : (v[NR / 2] + v[NR / 2 + 1]) / 2
    printf "%.4f %.4f %.4f\n", v[1], m, v[NR] }'
}

tick=()
for ((r = 0; r < RUNS; ++r)); do
  tick+=("$("$BIN/tickbench" --dissemble "$assembly" "$count")")
done

if [ ! -x "$ROWDRAIN" ]; then
  read -r tmin tmed tmax < <(printf '%s\n' "${tick[@]}" | stats)
  echo "note: no rowdrain binary at $ROWDRAIN: outside measurement skipped"
  printf '%-34s %9s %9s %9s\n' "" min median max
  printf '%-34s %9s %9s %9s\n' "tickbench (s)" "$tmin" "$tmed" "$tmax"
  exit 0
fi

outside=()
for ((r = 0; r < RUNS; ++r)); do
  child_cpu t0
  for f in "${files[@]}"; do
    "$ROWDRAIN" < "$f" || { echo "rowdrain failed on $f" >&2; exit 1; }
  done
  child_cpu t1
  for f in "${files[@]}"; do
    "$ROWDRAIN" < /dev/null 2>/dev/null || true
  done
  child_cpu t2
  outside+=("$(awk -v a="$t0" -v b="$t1" -v c="$t2" 'BEGIN { printf "%.6f\n", (b - a) - (c - b) }')")
done

read -r tmin tmed tmax < <(printf '%s\n' "${tick[@]}" | stats)
read -r omin omed omax < <(printf '%s\n' "${outside[@]}" | stats)
printf '%-34s %9s %9s %9s\n' "" min median max
printf '%-34s %9s %9s %9s\n' "tickbench --dissemble (s)" "$tmin" "$tmed" "$tmax"
printf '%-34s %9s %9s %9s\n' "rowdrain per file - start-up (s)" "$omin" "$omed" "$omax"
awk -v t="$tmin" -v o="$omin" -v tm="$tmed" -v om="$omed" 'BEGIN {
  printf "ratio tickbench / outside: min %.3f, median %.3f\n", t / o, tm / om }'
