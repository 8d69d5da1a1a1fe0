#!/bin/sh
# The quick validation against the full one: wall and processor time of
# both on this machine, their ratio, and the quick validation of ARCH's
# libpng under qemu-user (when build-ARCH/ was built: ./dev.sh cross ARCH).
# Goals on 2 cores: quick within 15 s natively and within 5 minutes under
# qemu.
#
#   ./dev.sh build && bench/quick_validate.sh [build-dir] [ARCH] [processes]
#
# ARCH: arm64 (default), armhf or ppc64el; "none" skips the emulated run.
# On a machine that other work shares, the wall times say little; the
# processor times and their ratio still do.
set -eu
cd "$(dirname "$0")/.."
BUILD=${1:-build}
ARCH=${2:-arm64}
JOBS=${3:-2}
VALIDATE="$BUILD/bin/validate-libpng"
if [ ! -x "$VALIDATE" ]; then
  echo "quick_validate: build first (./dev.sh build)" >&2
  exit 1
fi
tms=$(mktemp)
out=$(mktemp)
trap 'rm -f "$tms" "$out"' EXIT
seconds() { date +%s.%N; }
# The processor time of this shell's finished children, as the last
# "times >$tms" saw it ("times" must run in this shell itself, not in a
# pipeline, a function called through $(...) or a subshell).
cpu_seconds() {
  awk 'NR == 2 { u = $1; s = $2; sub(/s$/, "", u); sub(/s$/, "", s)
                 split(u, a, "m"); split(s, b, "m"); print a[1] * 60 + a[2] + b[1] * 60 + b[2] }' "$tms"
}

status=0
# measure LABEL ARG...: one validation; sets WALL and CPU, prints its verdict.
measure() {
  label=$1
  shift
  times >"$tms"; c0=$(cpu_seconds); t0=$(seconds)
  "$VALIDATE" --quiet --jobs "$JOBS" "$@" >"$out" 2>&1 || status=1
  t1=$(seconds); times >"$tms"; c1=$(cpu_seconds)
  WALL=$(awk -v a="$t0" -v b="$t1" 'BEGIN { print b - a }')
  CPU=$(awk -v a="$c0" -v b="$c1" 'BEGIN { print b - a }')
  printf '%-16s %s\n' "$label" "$(grep '^[A-Z]*: validate-libpng' "$out")"
}

measure full
full_wall=$WALL full_cpu=$CPU
measure quick --quick
quick_wall=$WALL quick_cpu=$CPU
awk -v fw="$full_wall" -v fc="$full_cpu" -v qw="$quick_wall" -v qc="$quick_cpu" 'BEGIN {
  printf "full:            %7.1f s wall, %7.1f s processor\n", fw, fc
  printf "quick:           %7.1f s wall, %7.1f s processor  (goal <= 15 s wall on 2 cores)\n", qw, qc
  printf "quick / full:    %7.2f wall, %7.2f processor\n", qw / fw, qc / fc
}'

case $ARCH in
  arm64) emulator=qemu-aarch64 ;;
  armhf) emulator=qemu-arm ;;
  ppc64el) emulator=qemu-ppc64le ;;
  *) exit "$status" ;;
esac
if [ ! -x "build-$ARCH/bin/trialux" ]; then
  echo "no build-$ARCH/bin: run ./dev.sh cross $ARCH for the emulated run"
  exit "$status"
fi
measure "quick $ARCH" --quick --bin-dir "build-$ARCH/bin" --emulator "$emulator"
awk -v a="$ARCH" -v w="$WALL" -v c="$CPU" -v qw="$quick_wall" -v qc="$quick_cpu" 'BEGIN {
  printf "quick, %-8s  %7.1f s wall, %7.1f s processor  (goal <= 300 s wall on 2 cores)\n", a ":", w, c
  printf "emulated / native: %5.1f wall, %5.1f processor\n", w / qw, c / qc
}'
exit "$status"
