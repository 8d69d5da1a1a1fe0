#!/bin/sh
# Wall time of trialux's full default validation run as one process, against
# the same families run as separate CTest tests side by side (ctest -j2).
#
#   ./dev.sh build && bench/trialux_parallel.sh [build-dir]
#
# Prints the single-process time, the parallel time, their ratio (the goal is
# at most 0.60) and the time of each family.
set -eu
cd "$(dirname "$0")/.."
BUILD=${1:-build}
TRIALUX="$BUILD/bin/trialux"
if [ ! -x "$TRIALUX" ] || [ ! -f "$BUILD/CTestTestfile.cmake" ]; then
  echo "trialux_parallel: build first (./dev.sh build)" >&2
  exit 1
fi
command -v ctest >/dev/null || { echo "trialux_parallel: ctest not found" >&2; exit 1; }

# The families that make up the default run, one CTest test each.
FAMILIES='^TrialuxFamily\.(standard|size|transform|gamma_threshold|gamma_transform|gamma_sbit|gamma_16to8|gamma_background|gamma_alpha_mode)$'

now() { date +%s.%N; }

t0=$(now)
"$TRIALUX" >/dev/null
t1=$(now)

log=$(mktemp)
trap 'rm -f "$log"' EXIT
t2=$(now)
(cd "$BUILD" && ctest -R "$FAMILIES" -j2) >"$log" 2>&1 || { cat "$log"; exit 1; }
t3=$(now)

awk -v t0="$t0" -v t1="$t1" -v t2="$t2" -v t3="$t3" '
  / Test +#[0-9]+: TrialuxFamily\./ {
    for (i = 1; i <= NF; ++i) if ($i ~ /^TrialuxFamily\./) name = substr($i, 15)
    for (i = 1; i <= NF; ++i) if ($i == "sec") secs = $(i - 1)
    fam[++n] = name; tim[n] = secs; sum += secs
  }
  END {
    single = t1 - t0; parallel = t3 - t2
    printf "single process (trialux):      %7.2f s\n", single
    printf "families, ctest -j2:           %7.2f s\n", parallel
    printf "ratio parallel/single:         %7.2f  (goal <= 0.60)\n", parallel / single
    printf "sum of family times:           %7.2f s\n", sum
    printf "\nper family:\n"
    for (i = 1; i <= n; ++i) printf "  %-20s %7.2f s\n", fam[i], tim[i]
  }' "$log"
