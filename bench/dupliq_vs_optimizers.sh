#!/bin/sh
# Compares "dupliq --search --reduce" with the PNG optimizers that Debian and
# npm ship, on a generated image set, in one run:
#   optipng -o2 and -o5 (Debian: optipng), zopflipng (Debian: zopfli), and
#   oxipng at levels 2 (its default) and 4, the one-thread WebAssembly build
#   of the npm package @jsquash/oxipng (run by bench/oxipng_wasm.mjs).
# Images (bench/dupliq_images.cpp): photographs (RGB, grey, 16-bit, opaque
# RGBA, interlaced), screenshots, palette art and a palette photograph,
# icons with alpha, 1-bit line art, grey with few levels, a tiny palette
# icon with tRNS, and images stored wider than their pixels need; a few
# carry pHYs, tIME and text chunks.
#
# For every file and tool: output bytes, CPU milliseconds (user + system of
# the tool's process, all its threads; for oxipng the optimisation call
# alone, without Node's start and the WebAssembly compilation), and a
# lossless check: both files decoded through libpng to 16-bit RGBA and
# compared by bench/png_same_pixels.cpp, which also names the ancillary chunk
# types the output lost.  Then per tool: total bytes, against optipng -o2 and
# against the best tool of each file, total CPU against optipng -o2, files
# that were not lossless, and files that lost chunks.
#
# Nothing is installed: missing tools are named with the command that
# installs them (./dev.sh bench installs them all) and left out.
#
#   sh bench/dupliq_vs_optimizers.sh [BUILD_DIR] [OXIPNG_MODULE_DIR]
# BUILD_DIR defaults to build; OXIPNG_MODULE_DIR to
# BUILD_DIR/bench-node/node_modules/@jsquash/oxipng (where ./dev.sh bench
# puts it).
set -eu
cd "$(dirname "$0")/.."
BUILD=${1:-build}
OXIDIR=${2:-$BUILD/bench-node/node_modules/@jsquash/oxipng}
DUPLIQ=$BUILD/bin/dupliq
if [ ! -x "$DUPLIQ" ]; then
  echo "dupliq_vs_optimizers: $DUPLIQ not found; run ./dev.sh build first" >&2
  exit 1
fi
if [ ! -x /usr/bin/time ]; then
  echo "dupliq_vs_optimizers: GNU time is needed: apt-get install time (or ./dev.sh bench)" >&2
  exit 1
fi
case $OXIDIR in /*) ;; *) OXIDIR=$(pwd)/$OXIDIR ;; esac

TOOLS="dupliq"
missing() { echo "dupliq_vs_optimizers: $1 not found, left out (install: $2, or ./dev.sh bench)"; }
if command -v optipng >/dev/null 2>&1; then
  TOOLS="$TOOLS optipng-o2 optipng-o5"
else
  missing optipng "apt-get install optipng"
fi
if command -v zopflipng >/dev/null 2>&1; then
  TOOLS="$TOOLS zopflipng"
else
  missing zopflipng "apt-get install zopfli"
fi
if command -v node >/dev/null 2>&1 && [ -f "$OXIDIR/codec/pkg/squoosh_oxipng_bg.wasm" ]; then
  TOOLS="$TOOLS oxipng-2 oxipng-4"
else
  missing "oxipng (WebAssembly, $OXIDIR)" \
    "apt-get install nodejs npm; npm install --prefix $BUILD/bench-node @jsquash/oxipng@2.3.0"
fi
case " $TOOLS " in *" optipng-o2 "*) BASE=optipng-o2 ;; *) BASE=dupliq ;; esac

WORK=$(mktemp -d "${TMPDIR:-/tmp}/dupliq-vs.XXXXXX")
trap 'rm -rf "$WORK"' EXIT INT TERM
mkdir "$WORK/in" "$WORK/out"
cmake --build "$BUILD" --target dupliq_images png_same_pixels >/dev/null
"$BUILD/bin/dupliq_images" "$WORK/in"

# CPU milliseconds (user + system) of a command.
cpu_ms() {
  /usr/bin/time -f '%U %S' -o "$WORK/time" "$@" >/dev/null 2>"$WORK/stderr" || {
    cat "$WORK/stderr" >&2
    return 1
  }
  awk '{ printf "%d", ($1 + $2) * 1000 + 0.5 }' "$WORK/time"
}

run() { # tool in out: prints the CPU milliseconds
  case $1 in
  dupliq) cpu_ms "$DUPLIQ" --search --reduce --quiet "$2" "$3" ;;
  optipng-o2) cpu_ms optipng -o2 -quiet -out "$3" "$2" ;;
  optipng-o5) cpu_ms optipng -o5 -quiet -out "$3" "$2" ;;
  zopflipng) cpu_ms zopflipng -y "$2" "$3" ;;
  oxipng-2) node bench/oxipng_wasm.mjs "$OXIDIR" 2 "$2" "$3" ;;
  oxipng-4) node bench/oxipng_wasm.mjs "$OXIDIR" 4 "$2" "$3" ;;
  esac
}

echo "tools: $TOOLS"
: >"$WORK/results"
for f in "$WORK"/in/*.png; do
  name=$(basename "$f" .png)
  line="$name $(wc -c <"$f" | tr -d ' ')"
  for t in $TOOLS; do
    out="$WORK/out/$name.$t.png"
    ms=$(run "$t" "$f" "$out")
    bytes=$(wc -c <"$out" | tr -d ' ')
    check=$("$BUILD/bin/png_same_pixels" "$f" "$out" || true)
    lossless=1
    case $check in same*) ;; *) lossless=0 ;; esac
    dropped=0
    case $check in *dropped:*) dropped=1 ;; esac
    echo "$name $t $bytes $ms $lossless $dropped" >>"$WORK/results"
    [ $lossless = 1 ] || echo "dupliq_vs_optimizers: $t on $name is NOT lossless: $check" >&2
    line="$line $bytes"
  done
  echo "$line" >>"$WORK/table"
done

# shellcheck disable=SC2086
set -- $TOOLS
printf '%-32s %9s' file input
for t in "$@"; do printf ' %10s' "$t"; done
printf '\n'
awk '{ printf "%-32s %9d", $1, $2; for (i = 3; i <= NF; i++) printf " %10d", $i; printf "\n" }' "$WORK/table"
echo
awk -v tools="$TOOLS" -v base="$BASE" '
  { bytes[$1, $2] = $3; ms[$1, $2] = $4; ok[$2] += $5; drop[$2] += $6; files[$1] = 1; n[$2]++
    tb[$2] += $3; tm[$2] += $4
    if (!($1 in best) || $3 < best[$1]) best[$1] = $3 }
  END {
    for (f in best) tbest += best[f]
    printf "%-12s %11s %9s %9s %9s %9s %6s %8s\n", "tool", "bytes", "vs " base, "vs best", "cpu-ms", "cpu vs", "lossy", "dropped"
    k = split(tools, t, " ")
    for (i = 1; i <= k; i++)
      printf "%-12s %11d %9.3f %9.3f %9d %9.2f %6d %8d\n", t[i], tb[t[i]], tb[t[i]] / tb[base],
        tb[t[i]] / tbest, tm[t[i]], (tm[base] > 0) ? tm[t[i]] / tm[base] : 0, n[t[i]] - ok[t[i]], drop[t[i]]
    printf "%-12s %11d   (the smallest output of each file)\n", "best", tbest
  }' "$WORK/results"
