#!/bin/bash
# Writes the golden files (long exact outputs the tests compare with) again
# from the built programs:  tests/update_goldens.sh [BUILD_DIR]  (default
# "build").  Build the programs first ("cmake --build BUILD_DIR --target
# programs trialux_standard_digests"), then review the changes with
# "git diff tests/*/golden".
# Each program runs under its bare name as argv[0], so that texts naming the
# program do not depend on where it was built.
set -eu

build=${1:-build}
tests_dir=$(cd "$(dirname "$0")" && pwd)
bin=$build/bin

if [ ! -d "$bin" ]; then
   echo "update_goldens.sh: no programs in $bin; build them first:" >&2
   echo "  cmake --build $build --target programs trialux_standard_digests" >&2
   exit 1
fi

# golden FILE STREAM PROGRAM ARGS...: runs PROGRAM (standard input empty) and
# writes its standard output (STREAM "out") or standard error ("err") to
# tests/FILE.  The exit status is checked by the tests, not here.
golden() {
   local file=$1 stream=$2 program=$3
   shift 3
   local out err
   out=$(mktemp) err=$(mktemp)
   (exec -a "$program" "$bin/$program" "$@" </dev/null >"$out" 2>"$err") || true
   if [ "$stream" = out ]; then
      cp "$out" "$tests_dir/$file"
   else
      cp "$err" "$tests_dir/$file"
   fi
   rm -f "$out" "$err"
   echo "wrote tests/$file"
}

golden examples/golden/spritelay_usage.txt err spritelay
golden tickbench/golden/usage.txt err tickbench
golden zmender/golden/help.txt out zmender --help
# The digests of the standard images' decoded rows (a test tool, not a program).
golden trialux/golden/standard_rows.txt out trialux_standard_digests
