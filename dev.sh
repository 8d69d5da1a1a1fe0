#!/bin/sh
# Set up, build and run crcanary.
#   ./dev.sh run    install what is missing, build, run the main validation;
#                   then say whether the system's libpng has a newer update
#                   (apt-cache policy) and how to install it
#   ./dev.sh test   install what is missing, check the C++ format, build, run
#                   every test, then every test program whole and shuffled;
#                   then the quick validation of the installed libpng and
#                   of bullseye's and sid's packages (bench/release_matrix.sh:
#                   fails only on a run that cannot reach its verdict); then
#                   the tests again under AddressSanitizer and
#                   UndefinedBehaviorSanitizer, then make and check the
#                   Debian package, then a short fuzz run
#   ./dev.sh build  install what is missing and build (into build/)
#   ./dev.sh package  install what is missing and make the Debian package
#                   build/crcanary_VERSION_ARCH.deb (built in build-package/)
#   ./dev.sh memcheck [options...]
#                   install what is missing, build, run the validation with
#                   every job under valgrind's memcheck (validate-libpng
#                   --memcheck [options...])
#   ./dev.sh matrix [options...] [RELEASE...]
#                   install what is missing, build, and validate Debian's
#                   libpng package of each release without installing it
#                   (bench/release_matrix.sh [options...]; the table also
#                   in docs/libpng-releases.md)
#   ./dev.sh bench  build, and install the competitors of
#                   bench/dupliq_vs_optimizers.sh (optipng, zopfli, GNU time
#                   from Debian; the oxipng WebAssembly build from npm into
#                   build/bench-node)
#   ./dev.sh cross ARCH
#                   install what is missing and build the programs for
#                   ARCH (arm64, armhf or ppc64el) with Debian's cross
#                   compilers and multiarch libpng, into build-ARCH/bin/
#   ./dev.sh cross-test ARCH
#                   "cross ARCH", then the quick validation of ARCH's libpng
#                   under qemu-user (the driver itself runs from build/;
#                   the programs load ARCH's own C library and loader)
set -eu
cd "$(dirname "$0")"

# valgrind is here for its header too: scarread builds with it, so that a
# later --memcheck run needs no rebuild.
PACKAGES="g++ cmake make libpng-dev zlib1g-dev libdeflate-dev libgtest-dev groff-base shellcheck valgrind"
TEST_PACKAGES="clang-format perl libxml2-utils dpkg-dev file lintian"
PACKAGE_PACKAGES="dpkg-dev file lintian"
BENCH_PACKAGES="optipng zopfli time nodejs npm"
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

# Debian architecture -> GNU triplet and the qemu-user program that runs it.
triplet_of() {
  case $1 in
    arm64) echo aarch64-linux-gnu ;;
    armhf) echo arm-linux-gnueabihf ;;
    ppc64el) echo powerpc64le-linux-gnu ;;
    *) echo "dev.sh: unknown architecture '$1' (arm64, armhf or ppc64el)" >&2; exit 2 ;;
  esac
}
qemu_of() {
  case $1 in
    arm64) echo qemu-aarch64 ;;
    armhf) echo qemu-arm ;;
    ppc64el) echo qemu-ppc64le ;;
  esac
}

# cross_setup ARCH: the architecture known to dpkg, the cross compiler, the
# target's libpng, zlib and C++ run time (multiarch, with its C library and
# dynamic loader) and qemu-user.
cross_setup() {
  arch=$1; triplet=$(triplet_of "$arch")
  if ! dpkg --print-foreign-architectures | grep -qx "$arch"; then
    if [ "$(id -u)" = 0 ]; then
      dpkg --add-architecture "$arch"
    else
      echo "dpkg does not know the architecture $arch yet."
      echo "Run: sudo dpkg --add-architecture $arch && sudo apt-get update"
      echo "then: sudo apt-get install -y g++-$triplet libpng-dev:$arch zlib1g-dev:$arch" \
        "libdeflate-dev:$arch" \
        "libstdc++6:$arch qemu-user"
      exit 1
    fi
  fi
  setup "g++-$triplet" "libpng-dev:$arch" "zlib1g-dev:$arch" "libdeflate-dev:$arch" \
    "libstdc++6:$arch" qemu-user
}

# cross_build ARCH: the programs only, no tests, into build-ARCH/ (the
# toolchain file under cmake/ also names qemu as the emulator).
cross_build() {
  echo "Building the programs for $1 in build-$1/..."
  cmake -S . -B "build-$1" -DCMAKE_BUILD_TYPE=RelWithDebInfo -DCRCANARY_TESTS=OFF \
    -DCMAKE_TOOLCHAIN_FILE="$PWD/cmake/toolchain-$1.cmake" >/dev/null
  cmake --build "build-$1" -j "$JOBS" --target programs
}

build_programs() { # the programs only, no tests, into build/
  echo "Building the programs in build/ (the first build takes a few minutes)..."
  cmake -S . -B build -DCMAKE_BUILD_TYPE=RelWithDebInfo >/dev/null
  cmake --build build -j "$JOBS" --target programs
}

# The Debian package: the programs built with Debian's hardening flags in
# build-package/, stripped as dh_strip does, the manual pages compressed;
# CPack writes build/crcanary_VERSION_ARCH.deb.
package_deb() {
  echo "Building the Debian package in build-package/..."
  cmake -S . -B build-package -DCMAKE_BUILD_TYPE=Release -DCRCANARY_TESTS=OFF \
    -DCRCANARY_GZIP_MAN=ON -DCMAKE_SKIP_INSTALL_ALL_DEPENDENCY=ON \
    -DCMAKE_STRIP="$PWD/package/strip.sh" \
    -DCMAKE_C_FLAGS="$(dpkg-buildflags --get CFLAGS) $(dpkg-buildflags --get CPPFLAGS)" \
    -DCMAKE_CXX_FLAGS="$(dpkg-buildflags --get CXXFLAGS) $(dpkg-buildflags --get CPPFLAGS)" \
    -DCMAKE_EXE_LINKER_FLAGS="$(dpkg-buildflags --get LDFLAGS)" >/dev/null
  cmake --build build-package -j "$JOBS" --target programs man_gz package_changelog
  mkdir -p build
  (cd build-package && cpack -G DEB -D CPACK_OUTPUT_FILE_PREFIX="$PWD/../build")
}

# After ./dev.sh run: whether apt knows of a newer update of the installed
# libpng (the system's lists, as apt-cache policy shows them), and how to
# install it; the release matrix tells what the validation found on it.
libpng_update_note() {
  for p in libpng16-16 libpng16-16t64; do
    policy=$(apt-cache policy "$p" 2>/dev/null) || continue
    installed=$(echo "$policy" | awk '$1 == "Installed:" { print $2 }')
    candidate=$(echo "$policy" | awk '$1 == "Candidate:" { print $2 }')
    if [ -z "$installed" ] || [ "$installed" = "(none)" ]; then continue; fi
    if [ -n "$candidate" ] && [ "$candidate" != "$installed" ] &&
       dpkg --compare-versions "$candidate" gt "$installed"; then
      echo
      echo "The installed libpng is $p $installed; apt has a newer update, $candidate."
      echo "To install it: sudo apt-get install $p"
      # The release matrix's rows of both versions, as docs/libpng-releases.md
      # keeps them.
      rows=$(grep -F -e "| $installed |" -e "| $candidate |" docs/libpng-releases.md 2>/dev/null || true)
      if [ -n "$rows" ]; then
        echo "What the validation found on each (docs/libpng-releases.md; ./dev.sh matrix measures again):"
        grep -m 1 -F '| release |' docs/libpng-releases.md
        echo "$rows"
      else
        echo "./dev.sh matrix validates it (and every release) without installing it."
      fi
    fi
  done
}

case "${1:-}" in
  run)
    setup
    build_programs
    status=0
    ./build/bin/validate-libpng || status=$?
    libpng_update_note
    exit "$status"
    ;;
  matrix)
    shift
    setup
    build_programs
    exec bench/release_matrix.sh "$@"
    ;;
  test)
    # A list of package names, split into words on purpose.
    # shellcheck disable=SC2086
    setup $TEST_PACKAGES
    tests/check_format.sh
    build build
    (cd build && ctest --output-on-failure -j "$JOBS")
    # Each test program once more, whole and shuffled in one process.
    tests/run_whole_shuffled.sh build "$JOBS"
    # A short memcheck run: jobs that need no images made first, and xformex
    # on the 1-bit gray images (rows that end inside a byte, read and
    # written) with the images they need; the text picks the 16-bit gray job
    # too.  knobcheck's setters and palette-gamma families are left out: they
    # fail on Debian's libpng 1.6.39-2+deb12u4 without memcheck, and the
    # knobcheck tests check their verdict on the installed library.
    set --
    for family in filter zlib write-transform quantize crc-action limits sig-bytes \
      process-data-pause round-trip; do
      set -- "$@" --only "knobcheck $family"
    done
    ./build/bin/validate-libpng --memcheck --quiet --jobs "$JOBS" --only "trialux --standard" \
      "$@" --only "xformex --exhaustive g1"
    # The quick validation of the installed libpng and of bullseye's and
    # sid's packages, unpacked without installing them (about 10 s each).
    # Their verdicts are printed; this step fails only when a validation
    # cannot reach its verdict (a job that cannot start, the library not
    # loaded, the driver killed), not on failing jobs, while the failures on
    # other releases are being explained.
    bench/release_matrix.sh --quick --jobs "$JOBS" installed bullseye sid
    build build-asan -DCRCANARY_SANITIZE=ON
    (cd build-asan && ASAN_OPTIONS=detect_leaks=1 UBSAN_OPTIONS=print_stacktrace=1 \
       ctest --output-on-failure -j "$JOBS")
    package_deb
    tests/check_package.sh build/crcanary_*.deb
    fuzz_short
    ;;
  build)
    setup
    build build
    ;;
  package)
    # shellcheck disable=SC2086
    setup $PACKAGE_PACKAGES
    package_deb
    ;;
  memcheck)
    shift
    setup
    build_programs
    exec ./build/bin/validate-libpng --memcheck "$@"
    ;;
  bench)
    # shellcheck disable=SC2086
    setup $BENCH_PACKAGES
    build build
    npm install --prefix build/bench-node @jsquash/oxipng@2.3.0
    echo "Run: sh bench/dupliq_vs_optimizers.sh"
    ;;
  cross)
    [ $# -eq 2 ] || { echo "usage: ./dev.sh cross arm64|armhf|ppc64el" >&2; exit 2; }
    cross_setup "$2"
    cross_build "$2"
    echo "Validate with: ./dev.sh build && build/bin/validate-libpng --bin-dir build-$2/bin" \
      "--emulator $(qemu_of "$2") [--quick]"
    ;;
  cross-test)
    [ $# -eq 2 ] || { echo "usage: ./dev.sh cross-test arm64|armhf|ppc64el" >&2; exit 2; }
    cross_setup "$2"
    build_programs
    cross_build "$2"
    exec ./build/bin/validate-libpng --quick --quiet --bin-dir "build-$2/bin" \
      --emulator "$(qemu_of "$2")"
    ;;
  *)
    echo "usage: ./dev.sh run|test|build|package|memcheck|matrix|bench|cross ARCH|cross-test ARCH" >&2
    exit 2
    ;;
esac
