#!/bin/sh
# Detection power of the full validation: builds the fault library
# (pngfault.c, loaded with LD_PRELOAD in front of libpng), runs
# validate-libpng once with no fault (it must pass) and once per fault, and
# prints for each fault whether the run failed and which validators failed,
# then the share of faults that each validator and the whole run caught.
#
#   ./dev.sh build && bench/faults/run_faults.sh [build-dir] [fault...] [-- ARG...]
#
# The fault names are those of pngfault.c's list (all of them by default).
# Arguments after "--" go to every validate-libpng run (e.g. -- --quick).
# Each run's summary is kept in $OUT (default build-dir/faults).  With
# NO_BASELINE=1 the run without a fault is skipped (for a second, concurrent
# run over other faults).  ONLY="TEXT..." passes --only TEXT to every run of
# validate-libpng as well (a quicker look at the faults one stage should
# catch).
set -eu
cd "$(dirname "$0")/../.."
BUILD=build
if [ $# -gt 0 ] && [ "$1" != -- ]; then
  BUILD=$1
  shift
fi
VALIDATE="$BUILD/bin/validate-libpng"
if [ ! -x "$VALIDATE" ]; then
  echo "run_faults: build first (./dev.sh build)" >&2
  exit 1
fi
OUT=${OUT:-$BUILD/faults}
mkdir -p "$OUT"
LIB="$OUT/pngfault.so"
${CC:-cc} -std=c11 -Wall -Wextra -O1 -fPIC -shared -o "$LIB" bench/faults/pngfault.c -ldl || {
  echo "run_faults: cannot build the fault library (apt-get install -y gcc libpng-dev)" >&2
  exit 1
}
LIB=$(cd "$(dirname "$LIB")" && pwd)/$(basename "$LIB")

FAULTS=""
while [ $# -gt 0 ] && [ "$1" != -- ]; do
  FAULTS="$FAULTS $1"
  shift
done
[ $# -gt 0 ] && shift # "--": what is left goes to validate-libpng
if [ -z "$FAULTS" ]; then
  FAULTS=$(sed -n '/pngfault_names\[\] = {/,/NULL};/p' bench/faults/pngfault.c |
           grep -o '"[A-Za-z0-9_]*"' | tr -d '"')
fi

# The --only arguments from $ONLY (one per word), after those given.
for word in ${ONLY:-}; do
  set -- "$@" --only "$word"
done

# run NAME FAULT [ARG...]: one validation with the extra arguments; the
# summary goes to $OUT/NAME.txt.
run() {
  name=$1 fault=$2
  shift 2
  if [ -n "$fault" ]; then
    PNGFAULT=$fault LD_PRELOAD=$LIB "$VALIDATE" --quiet --timeout 900 "$@" >"$OUT/$name.txt" 2>&1 ||
      true
  else
    "$VALIDATE" --quiet "$@" >"$OUT/$name.txt" 2>&1 || true
  fi
}

# failed_groups FILE: the validators (first word of a job) with a FAIL row.
failed_groups() {
  awk '$1 != "job" && $1 !~ /:$/ {
         for (i = 2; i <= NF; ++i)
           if ($i == "PASS" || $i == "KNOWN" || $i == "FAIL") { if ($i == "FAIL") g[$1] = 1; break }
       }
       END { s = ""; for (k in g) s = s (s == "" ? "" : ",") k; print s }' "$1"
}

if [ "${NO_BASELINE:-0}" != 1 ]; then
run none "" "$@"
if ! tail -n 3 "$OUT/none.txt" | grep -q '^PASS: validate-libpng'; then
  echo "run_faults: the validation fails without a fault:" >&2
  cat "$OUT/none.txt" >&2
  exit 1
fi
echo "no fault: PASS ($(grep '^PASS: validate-libpng' "$OUT/none.txt" | sed 's/.*); //'))"
fi

printf '%-32s %-7s %s\n' fault result "failed validators"
total=0; caught=0
results="$OUT/results.txt"
: >"$results"
for f in $FAULTS; do
  run "$f" "$f" "$@"
  groups=$(failed_groups "$OUT/$f.txt")
  total=$((total + 1))
  if grep -q '^FAIL: validate-libpng' "$OUT/$f.txt"; then
    verdict=caught; caught=$((caught + 1))
  else
    verdict=MISSED
  fi
  printf '%-32s %-7s %s\n' "$f" "$verdict" "$groups"
  echo "$f $verdict $groups" >>"$results"
done

echo
echo "caught per validator (of $total faults):"
for g in trialux xformex roundtrex oddchunk forgen simplux scarread knobcheck; do
  n=$(awk -v g="$g" '{ n += ("," $3 ",") ~ ("," g ",") } END { print n + 0 }' "$results")
  printf '  %-10s %3d  (%d%%)\n' "$g" "$n" $((100 * n / total))
done
printf '  %-10s %3d  (%d%%)\n' "all" "$caught" $((100 * caught / total))
