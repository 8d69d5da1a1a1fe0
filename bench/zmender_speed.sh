#!/bin/sh
# Speed of zmender on large PNG files, against a plain libpng decode of the
# same files (rowdrain) and against pngcheck when it is installed.
#
#   ./dev.sh build && bench/zmender_speed.sh [build-dir] [repetitions]
#
# The inputs (about 35 MB of pixels: RGB, RGBA, gray, gray+alpha and palette,
# 8 and 16 bits, interlaced and not) are written by bench/zmender_gen.cpp into
# <build-dir>/bench-zmender.  Each tool checks every file; the best total of
# the repetitions is reported with its ratio to the libpng decode (when
# rowdrain has been built) and to plain zmender.
set -eu
cd "$(dirname "$0")/.."
BUILD=${1:-build}
REPS=${2:-3}
BIN=$BUILD/bin
WORK=$BUILD/bench-zmender

if [ ! -x "$BIN/zmender" ]; then
  echo "zmender_speed: $BIN/zmender not found; run ./dev.sh build first" >&2
  exit 1
fi
mkdir -p "$WORK"

# pngcheck is optional; install it when we may.
if ! command -v pngcheck >/dev/null 2>&1 && [ "$(id -u)" = 0 ] && command -v apt-get >/dev/null 2>&1; then
  DEBIAN_FRONTEND=noninteractive apt-get install -y -q pngcheck >/dev/null 2>&1 || true
fi

# Inputs.
GEN=$WORK/zmender_gen
if [ ! -x "$GEN" ] || [ bench/zmender_gen.cpp -nt "$GEN" ]; then
  PNGFLAGS=$(pkg-config --cflags --libs libpng 2>/dev/null || echo "-I/usr/include/libpng16 -lpng16")
  # shellcheck disable=SC2086
  g++ -O2 -std=c++17 -o "$GEN" bench/zmender_gen.cpp $PNGFLAGS -lz
fi
if [ ! -f "$WORK/.made" ] || [ "$GEN" -nt "$WORK/.made" ]; then
  "$GEN" "$WORK" >/dev/null
  touch "$WORK/.made"
fi
FILES=$(ls "$WORK"/*.png)

now() { date +%s%N; }

# best_time LABEL COMMAND...: runs COMMAND on every file (the file is the last
# argument, or standard input when the command ends in "<"), REPS times; prints
# the best total in seconds.
best_time() {
  best=""
  r=0
  while [ "$r" -lt "$REPS" ]; do
    start=$(now)
    for f in $FILES; do
      case "$1" in
        rowdrain) "$BIN/rowdrain" < "$f" || echo "rowdrain failed on $f" >&2 ;;
        zmender) "$BIN/zmender" -q "$f" || echo "zmender: status $? on $f" >&2 ;;
        zmender-o) "$BIN/zmender" -q -o "$f" || echo "zmender -o: status $? on $f" >&2 ;;
        pngcheck) pngcheck -q "$f" >/dev/null || echo "pngcheck failed on $f" >&2 ;;
      esac
    done
    end=$(now)
    t=$(( end - start ))
    if [ -z "$best" ] || [ "$t" -lt "$best" ]; then best=$t; fi
    r=$((r + 1))
  done
  echo "$best"
}


bytes=0
for f in $FILES; do
  bytes=$((bytes + $(wc -c < "$f")))
done
echo "zmender speed: $(echo "$FILES" | wc -w) files, $bytes bytes in $WORK, best of $REPS"

T_Z=$(best_time zmender)
T_ZO=$(best_time zmender-o)
T_R=""
if [ -x "$BIN/rowdrain" ]; then T_R=$(best_time rowdrain); fi
T_P=""
if command -v pngcheck >/dev/null 2>&1; then T_P=$(best_time pngcheck); fi

row() { # row LABEL NANOSECONDS
  if [ -z "$2" ]; then
    printf '%-22s %10s\n' "$1" "skipped"
    return
  fi
  awk -v label="$1" -v t="$2" -v r="$T_R" -v z="$T_Z" 'BEGIN {
    printf "%-22s %10.3f", label, t / 1e9;
    if (r != "") printf " %14.2f", t / r; else printf " %14s", "-";
    printf " %12.2f\n", t / z }'
}

printf '%-22s %10s %14s %12s\n' "tool" "seconds" "x libpng read" "x zmender"
row "rowdrain (libpng)" "$T_R"
row "zmender" "$T_Z"
row "zmender -o" "$T_ZO"
row "pngcheck" "$T_P"
