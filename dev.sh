#!/bin/sh
# Set up, build and run the PNG suite.
#   ./dev.sh run    install what is missing, build, run the main validation
#   ./dev.sh test   install what is missing, check the C++ format, build, run
#                   every test; then again under AddressSanitizer and
#                   UndefinedBehaviorSanitizer, then a short fuzz run
#   ./dev.sh build  install what is missing and build (into build/)
#   ./dev.sh bench  build, and install the competitors of
#                   bench/dupliq_vs_optimizers.sh (optipng, zopfli, GNU time
#                   from Debian; the oxipng WebAssembly build from npm into
#                   build/bench-node)
set -eu
cd "$(dirname "$0")"

PACKAGES="g++ cmake make libpng-dev zlib1g-dev libdeflate-dev libgtest-dev groff-base shellcheck"
BENCH_PACKAGES="optipng zopfli time nodejs npm"
TEST_PACKAGES="clang-format"
JOBS=$(nproc 2>/dev/null || echo 2)

setup() { # setup [extra packages...]
  missing=""
  for p in $PACKAGES "$@"; do
    dpkg-query -W -f='${Status}' "$p" 2>/dev/null | grep -q "install ok installed" || missing="$missing $p"
  done
  [ -z "$missing" ] && return 0
  if [ "$(id -u)" = 0 ]; then
    # $missing is a list of package names, split into words on purpose.
    # shellcheck disable=SC2086
    apt-get update -q && DEBIAN_FRONTEND=noninteractive apt-get install -y -q $missing
  else
    echo "Missing packages:$missing"
    echo "Run: sudo apt-get install -y$missing"
    exit 1
  fi
}

# A short run of every fuzz target (30 s each, two at a time) under ASan and
# UBSan; any finding fails. Needs clang with libFuzzer.
fuzz_short() {
  if command -v clang++-14 >/dev/null 2>&1 || command -v clang++ >/dev/null 2>&1; then
    bench/fuzz.sh all 30
  else
    echo "clang++ not found: fuzz run skipped (apt-get install -y clang-14)"
  fi
}

build() { # build DIR [cmake options...]
  dir=$1; shift
  cmake -S . -B "$dir" -DCMAKE_BUILD_TYPE=RelWithDebInfo "$@" >/dev/null
  cmake --build "$dir" -j "$JOBS"
}

build_programs() { # the programs only, no tests, into build/
  echo "Building the programs in build/ (the first build takes a few minutes)..."
  cmake -S . -B build -DCMAKE_BUILD_TYPE=RelWithDebInfo >/dev/null
  cmake --build build -j "$JOBS" --target programs
}

case "${1:-}" in
  run)
    setup
    build_programs
    exec ./build/bin/validate-libpng
    ;;
  test)
    setup $TEST_PACKAGES
    tests/check_format.sh
    build build
    (cd build && ctest --output-on-failure -j "$JOBS")
    build build-asan -DCRCANARY_SANITIZE=ON
    (cd build-asan && ASAN_OPTIONS=detect_leaks=1 UBSAN_OPTIONS=print_stacktrace=1 \
       ctest --output-on-failure -j "$JOBS")
    fuzz_short
    ;;
  build)
    setup
    build build
    ;;
  bench)
    # shellcheck disable=SC2086
    setup $BENCH_PACKAGES
    build build
    npm install --prefix build/bench-node @jsquash/oxipng@2.3.0
    echo "Run: sh bench/dupliq_vs_optimizers.sh"
    ;;
  *)
    echo "usage: ./dev.sh run|test|build|bench" >&2
    exit 2
    ;;
esac
