#!/bin/sh
# Compression benchmark of dupliq's search against optipng -o2.
#
# Images: a generated set (photographic-like RGB, grey and 16-bit, a
# screenshot-like RGBA image, a palette photograph, 1-bit line art, small
# icons, interlaced images, and images stored wider than their pixels need:
# opaque RGBA, grey as RGB, 8-bit values as 16-bit), each written once by
# libpng with its default settings; and real PNGs of the installed Debian
# packages under /usr/share (read in place, a fixed choice across sizes).
# For every file it runs, in the same run,
#     dupliq OPTIONS IN OUT          (OPTIONS: "--search --reduce" unless given)
#     optipng -o2 -quiet -out OUT IN
# and prints output bytes and CPU time (user + system) side by side, with
# the ratios dupliq / optipng (below 1: dupliq's file is smaller or its run
# cheaper), then the totals.  (That every pixel survives is the tests' part.)
# optipng and GNU time are installed from Debian when run as root; without
# optipng only dupliq's figures are printed.
#
# Run after ./dev.sh build:
#   sh bench/dupliq_compression.sh [build-dir] [DUPLIQ_OPTIONS] [REAL_FILES]
# REAL_FILES: how many PNGs to take from /usr/share (default 14; 0: none).
set -eu
cd "$(dirname "$0")/.."
BUILD=${1:-build}
OPTIONS=${2:---search --reduce}
REAL=${3:-14}
DUPLIQ=$BUILD/bin/dupliq
if [ ! -x "$DUPLIQ" ]; then
  echo "dupliq_compression: $DUPLIQ not found; run ./dev.sh build first" >&2
  exit 1
fi

install_missing() { # command package
  if ! command -v "$1" >/dev/null 2>&1 && [ "$(id -u)" = 0 ]; then
    (apt-get update -q && DEBIAN_FRONTEND=noninteractive apt-get install -y -q "$2") >/dev/null 2>&1 || true
  fi
}
install_missing optipng optipng
if [ ! -x /usr/bin/time ]; then
  [ "$(id -u)" = 0 ] && { (apt-get update -q && DEBIAN_FRONTEND=noninteractive apt-get install -y -q time) >/dev/null 2>&1 || true; }
fi
if [ ! -x /usr/bin/time ]; then
  echo "dupliq_compression: GNU time is needed: apt-get install time" >&2
  exit 1
fi
HAVE_OPTIPNG=0
command -v optipng >/dev/null 2>&1 && HAVE_OPTIPNG=1

WORK=$(mktemp -d "${TMPDIR:-/tmp}/dupliq-bench.XXXXXX")
trap 'rm -rf "$WORK"' EXIT INT TERM
mkdir "$WORK/in" "$WORK/dupliq" "$WORK/optipng"

cmake --build "$BUILD" --target dupliq_images >/dev/null
"$BUILD/bin/dupliq_images" "$WORK/in"

# Real images: REAL PNGs under /usr/share above 2 KB, at sizes spread
# evenly on a log scale from the smallest to the largest, so that icons,
# diagrams and screenshots all take part.
if [ "$REAL" -gt 0 ]; then
  find /usr/share -name '*.png' -type f -size +2k -printf '%s %p\n' 2>/dev/null | sort -n -k1,1 -k2 >"$WORK/all"
  n=$(wc -l <"$WORK/all")
  if [ "$n" -gt 0 ]; then
    awk -v k="$REAL" '{ size[NR] = $1; name[NR] = substr($0, index($0, " ") + 1) }
      END {
        lo = log(size[1]); hi = log(size[NR]); j = 1
        for (i = 0; i < k && j <= NR; i++) {
          t = (k > 1) ? exp(lo + (hi - lo) * i / (k - 1)) : size[NR]
          while (j < NR && size[j] < t) j++
          print name[j]; j++
        }
      }' "$WORK/all" >"$WORK/real"
    i=0
    while IFS= read -r f; do
      i=$((i + 1))
      cp "$f" "$WORK/in/real$(printf '%02d' "$i")-$(basename "$f")"
    done <"$WORK/real"
  fi
fi

size_of() { wc -c <"$1" | tr -d ' '; }
ratio() { awk -v a="$1" -v b="$2" 'BEGIN { if (b > 0) printf "%.3f", a / b; else printf "-" }'; }
# CPU milliseconds (user + system, children included) of a command.
cpu_ms() {
  /usr/bin/time -f '%U %S' -o "$WORK/time" "$@" >/dev/null 2>"$WORK/stderr" || {
    cat "$WORK/stderr" >&2
    return 1
  }
  awk '{ printf "%d", ($1 + $2) * 1000 + 0.5 }' "$WORK/time"
}

if [ $HAVE_OPTIPNG = 1 ]; then
  echo "optipng: $(optipng -v 2>/dev/null | head -n 1)"
else
  echo "optipng: not available, comparison skipped"
fi
echo "dupliq $OPTIONS"
fmt='%-42s %9s | %9s %7s | %9s %7s | %6s %6s\n'
# shellcheck disable=SC2059
printf "$fmt" file input dupliq cpu-ms optipng cpu-ms size time
# shellcheck disable=SC2059
printf "$fmt" "" bytes bytes "" bytes "" ratio ratio

tin=0 td=0 tdms=0 to=0 toms=0
for f in "$WORK"/in/*.png; do
  name=$(basename "$f")
  in=$(size_of "$f")

  # shellcheck disable=SC2086
  dms=$(cpu_ms "$DUPLIQ" $OPTIONS --quiet "$f" "$WORK/dupliq/$name")
  d=$(size_of "$WORK/dupliq/$name")

  o="-" oms="-" sr="-" tr="-"
  if [ $HAVE_OPTIPNG = 1 ]; then
    oms=$(cpu_ms optipng -o2 -quiet -out "$WORK/optipng/$name" "$f")
    o=$(size_of "$WORK/optipng/$name")
    sr=$(ratio "$d" "$o")
    tr=$(ratio "$dms" "$oms")
    to=$((to + o))
    toms=$((toms + oms))
  fi
  tin=$((tin + in))
  td=$((td + d))
  tdms=$((tdms + dms))
  # shellcheck disable=SC2059
  printf "$fmt" "${name%.png}" "$in" "$d" "$dms" "$o" "$oms" "$sr" "$tr"
done

if [ $HAVE_OPTIPNG = 1 ]; then
  # shellcheck disable=SC2059
  printf "$fmt" total "$tin" "$td" "$tdms" "$to" "$toms" "$(ratio "$td" "$to")" "$(ratio "$tdms" "$toms")"
else
  # shellcheck disable=SC2059
  printf "$fmt" total "$tin" "$td" "$tdms" - - - -
fi
echo "dupliq / input size: $(ratio "$td" "$tin")"
