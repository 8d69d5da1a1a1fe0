#!/bin/bash
# Peak memory of rowdrain decoding a very large RGB image from standard input,
# plain and interlaced, against rowdrain on a 1 x 1 image measured in the same
# run (median of three runs each).  The extra memory is shown in rows of the
# image and against the size of the raw image.
#   ./dev.sh build && bench/rowdrain_memory.sh [build-dir] [SIZE]
# (build-dir: default build; SIZE: default 20000)
# The images (SIZE x SIZE, 8-bit RGB) are made once, by the generator
# bench/rowdrain_bench.cpp (built here as the CMake target rowdrain_bench), in
# ${TMPDIR:-/tmp}/crcanary-rowdrain-bench/.
set -eu
cd "$(dirname "$0")/.."

BUILD=${1:-build}
SIZE=${2:-20000}
ROWDRAIN=$BUILD/bin/rowdrain
WORK=${TMPDIR:-/tmp}/crcanary-rowdrain-bench
HELPER=$BUILD/bin/rowdrain_bench

if [ ! -x "$ROWDRAIN" ]; then
  echo "rowdrain_memory.sh: $ROWDRAIN not found; run ./dev.sh build first" >&2
  exit 1
fi
mkdir -p "$WORK"
cmake --build "$BUILD" --target rowdrain_bench >/dev/null

make_image() { # name width height interlace
  if [ ! -s "$WORK/$1" ]; then
    echo "making $1 (${2} x ${3}, interlace $4) ..." >&2
    "$HELPER" make "$2" "$3" "$4" "$WORK/$1.tmp" && mv "$WORK/$1.tmp" "$WORK/$1"
  fi
}
make_image tiny.png 1 1 0
make_image "plain-$SIZE.png" "$SIZE" "$SIZE" 0
make_image "adam7-$SIZE.png" "$SIZE" "$SIZE" 1

# "status KiB seconds" of the median (by peak) of three runs of rowdrain.
measure() {
  for _ in 1 2 3; do "$HELPER" peak "$1" "$ROWDRAIN"; done | sort -n -k2 | sed -n 2p
}

read -r BASE_STATUS BASE_KB _ < <(measure "$WORK/tiny.png")
[ "$BASE_STATUS" = 0 ] || { echo "rowdrain failed on the 1 x 1 image" >&2; exit 1; }

ROW_BYTES=$((SIZE * 3))
RAW_KB=$((SIZE * SIZE * 3 / 1024))
echo "rowdrain peak memory, ${SIZE} x ${SIZE} 8-bit RGB (raw image $((RAW_KB / 1024)) MiB, row $ROW_BYTES bytes)"
echo "baseline: 1 x 1 image, peak RSS $BASE_KB KiB"
printf '%-10s %6s %9s %9s %11s %12s %13s %8s\n' image status "file MiB" "peak KiB" "extra KiB" "extra/row" "peak/raw" seconds
for kind in plain adam7; do
  file="$WORK/$kind-$SIZE.png"
  read -r status kb secs < <(measure "$file")
  extra=$((kb - BASE_KB))
  awk -v k="$kind" -v s="$status" -v f="$(wc -c < "$file")" -v kb="$kb" -v e="$extra" \
      -v row="$ROW_BYTES" -v raw="$RAW_KB" -v t="$secs" 'BEGIN {
    printf "%-10s %6d %9.1f %9d %11d %12.2f %13.5f %8s\n", k, s, f / 1048576, kb, e, e * 1024 / row, kb / raw, t }'
done
echo "extra/row: peak above the baseline in rows of the image; peak/raw: peak against the raw image size."
