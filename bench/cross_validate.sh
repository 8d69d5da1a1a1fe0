#!/bin/sh
# Cross-builds the programs for another architecture (./dev.sh cross ARCH:
# Debian's cross compiler and the architecture's own libpng) and validates
# that libpng under qemu-user, with the driver built for this machine; prints
# the build time and the validation's wall and processor time.
#
#   bench/cross_validate.sh ARCH [--quick|--full] [validate-libpng args...]
#
# ARCH is arm64, armhf or ppc64el; --quick (the default) runs the quick
# validation, --full the whole one.  The build uses no compiler cache, as in
# CI, unless build-ARCH/ was already built (then it only checks it is up to
# date).
set -eu
cd "$(dirname "$0")/.."
[ $# -ge 1 ] || { echo "usage: bench/cross_validate.sh arm64|armhf|ppc64el [--quick|--full]" >&2; exit 2; }
ARCH=$1
shift
case $ARCH in
  arm64) QEMU=qemu-aarch64 ;;
  armhf) QEMU=qemu-arm ;;
  ppc64el) QEMU=qemu-ppc64le ;;
  *) echo "cross_validate: unknown architecture $ARCH (arm64, armhf or ppc64el)" >&2; exit 2 ;;
esac
MODE=--quick
if [ $# -gt 0 ] && { [ "$1" = --quick ] || [ "$1" = --full ]; }; then
  MODE=$1
  shift
fi

# seconds: a clock with fractions.
seconds() { date +%s.%N; }
# cpu_seconds: the processor time of this shell's finished children, as the
# last "times >$tms" saw it ("times" must run in this shell itself, not in a
# pipeline, a function called through $(...) or a subshell).
tms=$(mktemp)
out=$(mktemp)
trap 'rm -f "$tms" "$out"' EXIT
cpu_seconds() {
  awk 'NR == 2 { u = $1; s = $2; sub(/s$/, "", u); sub(/s$/, "", s)
                 split(u, a, "m"); split(s, b, "m"); print a[1] * 60 + a[2] + b[1] * 60 + b[2] }' "$tms"
}

times >"$tms"; c0=$(cpu_seconds); t0=$(seconds)
./dev.sh cross "$ARCH" >"$out" 2>&1 || { cat "$out" >&2; exit 1; }
t1=$(seconds); times >"$tms"; c1=$(cpu_seconds)

# The driver runs on this machine (build/, as ./dev.sh build makes it).
cmake -S . -B build -DCMAKE_BUILD_TYPE=RelWithDebInfo >/dev/null
cmake --build build -j "$(nproc)" --target validate-libpng >/dev/null
t2=$(seconds); times >"$tms"; c2=$(cpu_seconds)

status=0
if [ "$MODE" = --quick ]; then
  ./build/bin/validate-libpng --quick --quiet --bin-dir "build-$ARCH/bin" \
    --emulator "$QEMU" "$@" >"$out" 2>&1 || status=$?
else
  ./build/bin/validate-libpng --quiet --bin-dir "build-$ARCH/bin" \
    --emulator "$QEMU" "$@" >"$out" 2>&1 || status=$?
fi
t3=$(seconds); times >"$tms"; c3=$(cpu_seconds)

grep -v '^job \|  PASS  ' "$out" || true
awk -v a="$ARCH" -v m="$MODE" -v t0="$t0" -v t1="$t1" -v t2="$t2" -v t3="$t3" -v c0="$c0" \
    -v c1="$c1" -v c2="$c2" -v c3="$c3" 'BEGIN {
  printf "%s: cross build  %7.1f s wall, %7.1f s processor\n", a, t1 - t0, c1 - c0
  printf "%s: validation   %7.1f s wall, %7.1f s processor (%s, under qemu)\n", a, t3 - t2, c3 - c2, m
}'
exit "$status"
