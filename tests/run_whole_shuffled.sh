#!/bin/bash
# Runs every GoogleTest program of a build whole, in one process, in shuffled
# order, twice (GoogleTest draws a new order for the second round):
#   tests/run_whole_shuffled.sh BUILD_DIR [JOBS]
# CTest runs each test case in a process of its own, which hides a test that
# passes only because of what ran (or did not run) before it in the same
# process; this run finds those.  JOBS programs run side by side (default 2).
# Prints one line per program, with the seed of its order ("--gtest_random_seed"
# reproduces it) and, for a failure, the failed tests and the log's place; a
# final line; exits 1 when any program failed.
set -u

if [ $# -lt 1 ] || [ $# -gt 2 ]; then
   echo "usage: tests/run_whole_shuffled.sh BUILD_DIR [JOBS]" >&2
   exit 2
fi
build=$1
jobs=${2:-2}
bin=$build/bin

shopt -s nullglob
programs=("$bin"/*_tests)
if [ ${#programs[@]} -eq 0 ]; then
   echo "run_whole_shuffled.sh: no test programs in $bin; build them first" >&2
   exit 2
fi

logs=$(mktemp -d)
start=$(date +%s)

# run_one PROGRAM: runs it whole and shuffled; its log and status go to $logs.
run_one() {
   local name
   name=$(basename "$1")
   "$1" --gtest_shuffle --gtest_repeat=2 >"$logs/$name.log" 2>&1
   echo $? >"$logs/$name.status"
}

running=0
for program in "${programs[@]}"; do
   if [ "$running" -ge "$jobs" ]; then
      wait -n
      running=$((running - 1))
   fi
   run_one "$program" &
   running=$((running + 1))
done
wait

failed=0
for program in "${programs[@]}"; do
   name=$(basename "$program")
   status=$(cat "$logs/$name.status" 2>/dev/null || echo "?")
   seed=$(sed -n 's/^Note: Randomizing tests. orders with a seed of \([0-9]*\).*/\1/p' \
      "$logs/$name.log" | head -n 1)
   if [ "$status" = 0 ]; then
      echo "pass  $name (seed ${seed:-?})"
   else
      failed=$((failed + 1))
      echo "FAIL  $name (status $status, seed ${seed:-?}; log: $logs/$name.log)"
      grep -E '^\[  FAILED  \] [A-Za-z_0-9/]+\.' "$logs/$name.log" | sed 's/ (.*//' | sort -u |
         sed 's/^/      /'
   fi
done

elapsed=$(($(date +%s) - start))
if [ "$failed" -eq 0 ]; then
   echo "run_whole_shuffled.sh: all ${#programs[@]} test programs passed whole and shuffled (${elapsed} s)"
   rm -rf "$logs"
   exit 0
fi
echo "run_whole_shuffled.sh: $failed of ${#programs[@]} test programs failed whole and shuffled (${elapsed} s)"
exit 1
