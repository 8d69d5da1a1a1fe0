#!/bin/sh
# Compression benchmark of dupliq's settings search against optipng -o2.
#
# Makes a set of varied PNGs (photographic-like RGB, grey and 16-bit, a
# screenshot-like RGBA image, a palette photograph, 1-bit line art, small
# icons; from 32x32 to 1600x1200), each written once by libpng with its
# default settings, then for every file runs
#     dupliq --search --quiet IN OUT
#     optipng -o2 -quiet -out OUT IN
# and prints the output sizes and times side by side with the ratios
# dupliq / optipng (below 1: dupliq's file is smaller or its run faster).
# optipng is installed from Debian when run as root; without it only dupliq's
# figures are printed.
#
# Run after ./dev.sh build:   sh bench/dupliq_compression.sh [BUILD_DIR]
set -eu
cd "$(dirname "$0")/.."
BUILD=${1:-build}
DUPLIQ=$BUILD/bin/dupliq
if [ ! -x "$DUPLIQ" ]; then
  echo "dupliq_compression: $DUPLIQ not found; run ./dev.sh build first" >&2
  exit 1
fi

if ! command -v optipng >/dev/null 2>&1 && [ "$(id -u)" = 0 ]; then
  (apt-get update -q && DEBIAN_FRONTEND=noninteractive apt-get install -y -q optipng) >/dev/null 2>&1 || true
fi
HAVE_OPTIPNG=0
command -v optipng >/dev/null 2>&1 && HAVE_OPTIPNG=1

WORK=$(mktemp -d "${TMPDIR:-/tmp}/dupliq-bench.XXXXXX")
trap 'rm -rf "$WORK"' EXIT INT TERM
mkdir "$WORK/in" "$WORK/dupliq" "$WORK/optipng"

CXX=${CXX:-c++}
PNG_FLAGS=$(pkg-config --cflags --libs libpng 2>/dev/null || echo "-I/usr/include/libpng16 -lpng16 -lz")
# shellcheck disable=SC2086
$CXX -O2 -std=c++17 -o "$WORK/dupliq_images" bench/dupliq_images.cpp $PNG_FLAGS -lm
"$WORK/dupliq_images" "$WORK/in"

now_ms() { date +%s%N | cut -c1-13; }
size_of() { wc -c < "$1" | tr -d ' '; }
ratio() { awk -v a="$1" -v b="$2" 'BEGIN { if (b > 0) printf "%.3f", a / b; else printf "-" }'; }

if [ $HAVE_OPTIPNG = 1 ]; then
  echo "optipng: $(optipng -v 2>/dev/null | head -n 1)"
else
  echo "optipng: not available, comparison skipped"
fi
printf '%-26s %9s | %9s %8s | %9s %8s | %6s %6s\n' file input dupliq ms optipng ms size time
printf '%-26s %9s | %9s %8s | %9s %8s | %6s %6s\n' "" bytes bytes "" bytes "" ratio ratio

tin=0 td=0 tdms=0 to=0 toms=0
for f in "$WORK"/in/*.png; do
  name=$(basename "$f")
  in=$(size_of "$f")

  t0=$(now_ms)
  "$DUPLIQ" --search --quiet "$f" "$WORK/dupliq/$name" >/dev/null
  t1=$(now_ms)
  d=$(size_of "$WORK/dupliq/$name")
  dms=$((t1 - t0))

  o="-" oms="-" sr="-" tr="-"
  if [ $HAVE_OPTIPNG = 1 ]; then
    t0=$(now_ms)
    optipng -o2 -quiet -out "$WORK/optipng/$name" "$f"
    t1=$(now_ms)
    o=$(size_of "$WORK/optipng/$name")
    oms=$((t1 - t0))
    sr=$(ratio "$d" "$o")
    tr=$(ratio "$dms" "$oms")
    to=$((to + o))
    toms=$((toms + oms))
  fi
  tin=$((tin + in))
  td=$((td + d))
  tdms=$((tdms + dms))
  printf '%-26s %9s | %9s %8s | %9s %8s | %6s %6s\n' "${name%.png}" "$in" "$d" "$dms" "$o" "$oms" "$sr" "$tr"
done

if [ $HAVE_OPTIPNG = 1 ]; then
  printf '%-26s %9s | %9s %8s | %9s %8s | %6s %6s\n' total "$tin" "$td" "$tdms" "$to" "$toms" \
    "$(ratio "$td" "$to")" "$(ratio "$tdms" "$toms")"
else
  printf '%-26s %9s | %9s %8s | %9s %8s | %6s %6s\n' total "$tin" "$td" "$tdms" - - - -
fi
echo "dupliq / input size: $(ratio "$td" "$tin")"
