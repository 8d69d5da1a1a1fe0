#!/bin/sh
# Fuzzing campaign: bench/fuzz.sh TARGET SECONDS [BUILD_DIR]
#   TARGET   a fuzz target (fuzz/targets/TARGET.cpp), or "all" for every one
#            (two at a time)
#   SECONDS  how long each target runs
#   BUILD_DIR the clang build (default build-fuzz; configured and built here)
# Each target runs under ASan+UBSan with libFuzzer, from the seed corpus
# (tests/fuzz/seeds) and its regression inputs, with the chunk-name
# dictionary fuzz/png.dict. The growing corpus is kept in
# BUILD_DIR/corpus/TARGET; findings (crash-*, leak-*, oom-*, timeout-*,
# slow-unit-*) go to BUILD_DIR/findings/TARGET/, emptied when the target
# starts, and its log to BUILD_DIR/findings/TARGET.log. A finding is any crash,
# sanitizer report, leak, input taking more than 10 s, or more than 512 MB
# resident or a single allocation above 64 MB. Prints one line per target:
#   TARGET: runs N, cov C, ft F, corpus K, findings M
# Exit status: 0 no finding, 1 a finding, 2 setup failure.
set -eu
cd "$(dirname "$0")/.."

if [ $# -lt 2 ]; then
  echo "usage: bench/fuzz.sh TARGET|all SECONDS [BUILD_DIR]" >&2
  exit 2
fi
target=$1
seconds=$2
build=${3:-build-fuzz}

CLANG=""
for c in clang++-14 clang++; do
  if command -v "$c" >/dev/null 2>&1; then CLANG=$c; break; fi
done
if [ -z "$CLANG" ]; then
  echo "bench/fuzz.sh: clang++ with libFuzzer is needed: apt-get install -y clang-14" >&2
  exit 2
fi
CLANG_C=$(echo "$CLANG" | sed 's/++//')

targets=$(sed -n '/^set(CRCANARY_FUZZ_TARGETS$/,/)/p' fuzz/CMakeLists.txt |
          tr ' ' '\n' | grep ':' | cut -d: -f1)
if [ "$target" != all ]; then
  echo "$targets" | grep -qx "$target" || { echo "bench/fuzz.sh: unknown target $target" >&2; exit 2; }
  targets=$target
fi

launcher=""
command -v ccache >/dev/null 2>&1 && launcher="-DCMAKE_CXX_COMPILER_LAUNCHER=ccache -DCMAKE_C_COMPILER_LAUNCHER=ccache"
# shellcheck disable=SC2086
CC=$CLANG_C CXX=$CLANG cmake -S . -B "$build" -DCRCANARY_FUZZ=ON -DCRCANARY_SANITIZE=ON \
  -DCRCANARY_TESTS=OFF $launcher >/dev/null
list=""
for t in $targets; do list="$list ${t}_fuzz"; done
# shellcheck disable=SC2086
cmake --build "$build" -j "$(nproc 2>/dev/null || echo 2)" --target $list >/dev/null

run_one() { # run_one TARGET
  t=$1
  corpus=$build/corpus/$t
  findings=$build/findings/$t
  rm -rf "$findings"
  mkdir -p "$corpus" "$findings"
  seeds=tests/fuzz/seeds/png
  [ "$t" = forgen_insert ] && seeds=tests/fuzz/seeds/forgen_insert
  dict="-dict=fuzz/png.dict"
  [ "$t" = forgen_insert ] && dict=""
  leaks=1
  [ "$t" = forgen_insert ] && leaks=0
  regressions=tests/fuzz/regressions/$t
  [ -d "$regressions" ] || regressions=""
  [ "$t" = forgen_insert ] || regressions="$regressions tests/fuzz/regressions/png"
  log=$build/findings/$t.log
  # shellcheck disable=SC2086
  ASAN_OPTIONS=detect_leaks=$leaks:allocator_may_return_null=1 \
  UBSAN_OPTIONS=print_stacktrace=1:halt_on_error=1 \
    "$build/bin/${t}_fuzz" -max_total_time="$seconds" -max_len=4096 -timeout=10 \
      -rss_limit_mb=512 -malloc_limit_mb=64 -close_fd_mask=3 -detect_leaks=$leaks \
      -artifact_prefix="$findings/" -print_final_stats=1 $dict \
      "$corpus" "$seeds" $regressions >"$log" 2>&1
  status=$?
  runs=$(sed -n 's/^stat::number_of_executed_units: *//p' "$log" | tail -1)
  cov=$(grep -o 'cov: [0-9]*' "$log" | tail -1 | cut -d' ' -f2)
  ft=$(grep -o 'ft: [0-9]*' "$log" | tail -1 | cut -d' ' -f2)
  count=$(find "$findings" -maxdepth 1 -type f | wc -l)
  size=$(find "$corpus" -type f | wc -l)
  echo "$t: runs ${runs:-0}, cov ${cov:-0}, ft ${ft:-0}, corpus $size, findings $count (exit $status)"
  if [ "$status" -eq 0 ] && [ "$count" -eq 0 ]; then
    echo pass >> "$build/findings/.results"
  else
    echo fail >> "$build/findings/.results"
    return 1
  fi
}

failed=0
set +e
mkdir -p "$build/findings"
: > "$build/findings/.results"
if [ "$(echo "$targets" | wc -l)" -eq 1 ]; then
  run_one "$targets" || failed=1
else
  # Two at a time; each pair's results are collected before the next starts.
  mkdir -p "$build/findings"
  # shellcheck disable=SC2086
  set -- $targets
  while [ $# -gt 0 ]; do
    first=$1; shift
    second=""
    if [ $# -gt 0 ]; then second=$1; shift; fi
    run_one "$first" > "$build/findings/.first" &
    pid=$!
    if [ -n "$second" ]; then run_one "$second" > "$build/findings/.second" || failed=1; fi
    wait "$pid" || failed=1
    cat "$build/findings/.first"
    [ -n "$second" ] && cat "$build/findings/.second"
  done
fi
echo "fuzz: $(grep -c pass "$build/findings/.results") passed, $(grep -c fail "$build/findings/.results") failed"
if [ "$failed" -ne 0 ]; then
  echo "bench/fuzz.sh: findings in $build/findings/ (see TARGET.log)"
  exit 1
fi
exit 0
