#!/bin/bash
# CPU time of zmender on large, real-looking PNG files, against a plain
# libpng row-by-row decode of the same files (rowdrain) measured in the same
# run, and against pngcheck as a black-box baseline when it is installed.
#
#   ./dev.sh build && bench/zmender_speed.sh [build-dir] [repetitions]
#
# The inputs (a photograph, a 16-bit scan, screenshots, palette art; 8 and 16
# bits, interlaced and not; over 20 MB compressed) are written by
# bench/zmender_gen.cpp into <build-dir>/bench-zmender.  Each tool checks every
# file; the smallest CPU time (user + system) of the repetitions is reported
# with its ratio to the libpng decode.  Goals: "zmender -q" at most 1.8 times
# the decode, "zmender -q -o" at most 2.5 times.
set -eu
cd "$(dirname "$0")/.."
BUILD=${1:-build}
REPS=${2:-3}
BIN=$BUILD/bin
WORK=$BUILD/bench-zmender

for tool in zmender rowdrain; do
  if [ ! -x "$BIN/$tool" ]; then
    echo "zmender_speed: $BIN/$tool not found; run ./dev.sh build first" >&2
    exit 1
  fi
done
if ! command -v pngcheck >/dev/null 2>&1; then
  echo "zmender_speed: pngcheck not installed (apt-get install pngcheck); its row is skipped" >&2
fi
mkdir -p "$WORK"

# Inputs.
GEN=$BUILD/bin/zmender_gen
cmake --build "$BUILD" --target zmender_gen >/dev/null
if [ ! -f "$WORK/.made" ] || [ "$GEN" -nt "$WORK/.made" ]; then
  rm -f "$WORK"/*.png
  "$GEN" "$WORK" >/dev/null
  touch "$WORK/.made"
fi
FILES=("$WORK"/*.png)

# run_all TOOL: runs TOOL once on every file.
run_all() {
  local f
  for f in "${FILES[@]}"; do
    case "$1" in
      rowdrain) "$BIN/rowdrain" < "$f" > /dev/null || echo "rowdrain failed on $f" >&2 ;;
      zmender) "$BIN/zmender" -q "$f" || echo "zmender -q: status $? on $f" >&2 ;;
      zmender-o) "$BIN/zmender" -q -o "$f" || echo "zmender -q -o: status $? on $f" >&2 ;;
      pngcheck) pngcheck -q "$f" > /dev/null || echo "pngcheck failed on $f" >&2 ;;
    esac
  done
}

# cpu_time TOOL: the smallest CPU time in seconds (user + system of the
# children) of REPS runs over all files.
cpu_time() {
  local best="" r t
  for ((r = 0; r < REPS; ++r)); do
    TIMEFORMAT='%U %S'
    t=$( { time run_all "$1" > /dev/null; } 2>&1 | awk 'NF == 2 { print $1 + $2 }' | tail -n 1)
    if [ -z "$best" ] || awk -v a="$t" -v b="$best" 'BEGIN { exit !(a < b) }'; then
      best=$t
    fi
  done
  echo "$best"
}

bytes=0
for f in "${FILES[@]}"; do
  bytes=$((bytes + $(wc -c < "$f")))
done
echo "zmender speed: ${#FILES[@]} files, $bytes bytes compressed in $WORK, best of $REPS"

T_R=$(cpu_time rowdrain)
T_Z=$(cpu_time zmender)
T_ZO=$(cpu_time zmender-o)
T_P=""
if command -v pngcheck >/dev/null 2>&1; then T_P=$(cpu_time pngcheck); fi

row() { # row LABEL SECONDS
  if [ -z "$2" ]; then
    printf '%-22s %10s\n' "$1" "skipped"
    return
  fi
  awk -v label="$1" -v t="$2" -v r="$T_R" 'BEGIN { printf "%-22s %10.3f %14.2f\n", label, t, t / r }'
}

printf '%-22s %10s %14s\n' "tool" "cpu s" "x libpng read"
row "rowdrain (libpng)" "$T_R"
row "zmender -q" "$T_Z"
row "zmender -q -o" "$T_ZO"
row "pngcheck -q" "$T_P"
