#!/bin/sh
# The release matrix: validates Debian's libpng runtime package of each
# release with validate-libpng --libpng, without installing any, and prints
# one table (release, package version, libpng, verdict, passed, known,
# failed, and each failure and known defect by name).
#
#   bench/release_matrix.sh [--cache DIR] [--quick] [--update] [--jobs N]
#                           [--only TEXT]... [RELEASE...]
#
# RELEASE: bullseye, bookworm, trixie, sid (the default: all four), or
# installed (the system's own libpng, copied into the cache).  bookworm
# means every bookworm update the mirror still serves, plus earlier ones
# copied from the installed system while they were installed (kept in
# CACHE/installed/, so that they stay in the matrix after an upgrade); the
# other releases mean their newest package.
#
# The packages are fetched with apt-get download into CACHE/debs/ through a
# private apt state in CACHE/apt/ (its own sources list, lists and cache:
# the system's apt lists are never read or written); the lists are fetched
# when missing, older than a day, or with --update.  CACHE defaults to
# build/libpng-releases.  Each run's whole output is kept in CACHE/results/.
# --quick runs the quick validation, --only TEXT the jobs it names.
#
# Exit status: 0 when every validation ran to its verdict (PASS or FAIL,
# which the table shows); 1 when one could not (a job that could not start,
# a library the programs did not load, the driver killed); 2 for a bad
# command line or when a package could not be fetched.
set -eu
cd "$(dirname "$0")/.."
ROOT=$PWD

MIRROR=http://deb.debian.org/debian
SECURITY=http://deb.debian.org/debian-security
CACHE=build/libpng-releases
QUICK=""
UPDATE=0
JOBS=""
RELEASES=""
ONLY_FILE=$(mktemp)
trap 'rm -f "$ONLY_FILE"' EXIT

usage() {
  echo "usage: bench/release_matrix.sh [--cache DIR] [--quick] [--update] [--jobs N]" \
    "[--only TEXT]... [bullseye|bookworm|trixie|sid|installed]..." >&2
  exit 2
}
while [ $# -gt 0 ]; do
  case $1 in
    --cache) [ $# -ge 2 ] || usage; CACHE=$2; shift 2 ;;
    --quick) QUICK=--quick; shift ;;
    --update) UPDATE=1; shift ;;
    --jobs) [ $# -ge 2 ] || usage; JOBS=$2; shift 2 ;;
    --only) [ $# -ge 2 ] || usage; printf '%s\n' "$2" >>"$ONLY_FILE"; shift 2 ;;
    bullseye|bookworm|trixie|sid|installed) RELEASES="$RELEASES $1"; shift ;;
    *) usage ;;
  esac
done
[ -n "$RELEASES" ] || RELEASES="bullseye bookworm trixie sid"
case $CACHE in /*) ;; *) CACHE=$ROOT/$CACHE ;; esac
ARCH=$(dpkg --print-architecture)
APT=$CACHE/apt
DEBS=$CACHE/debs
INSTALLED=$CACHE/installed
RESULTS=$CACHE/results
mkdir -p "$APT/lists/partial" "$APT/cache" "$DEBS" "$INSTALLED" "$RESULTS"

# The driver, built as ./dev.sh build makes it.
if [ ! -x build/bin/validate-libpng ]; then
  cmake -S . -B build -DCMAKE_BUILD_TYPE=RelWithDebInfo >/dev/null
  cmake --build build -j "$(nproc)" --target programs >/dev/null
fi

note() { echo "release_matrix: $*" >&2; }
# The order of the table.
rank() { case $1 in bullseye) echo 1 ;; bookworm) echo 2 ;; trixie) echo 3 ;; sid) echo 4 ;; *) echo 5 ;; esac; }
wants() { case " $RELEASES " in *" $1 "*) return 0 ;; esac; return 1; }

# --- The private apt state: only the suites asked for. ---
: >"$APT/sources.list.new"
for r in bullseye bookworm trixie sid; do
  wants "$r" || continue
  echo "deb [arch=$ARCH] $MIRROR $r main" >>"$APT/sources.list.new"
  case $r in
    bookworm|trixie) echo "deb [arch=$ARCH] $SECURITY $r-security main" >>"$APT/sources.list.new" ;;
  esac
done
if ! cmp -s "$APT/sources.list.new" "$APT/sources.list" 2>/dev/null; then
  mv "$APT/sources.list.new" "$APT/sources.list"
  UPDATE=1
else
  rm -f "$APT/sources.list.new"
fi
set -- -o "Dir::Etc::sourcelist=$APT/sources.list" -o Dir::Etc::sourceparts=- \
  -o "Dir::State::Lists=$APT/lists" -o "Dir::Cache=$APT/cache" \
  -o Dir::State::status=/dev/null -o "APT::Architectures::=$ARCH" -o Acquire::Languages=none \
  -o APT::Sandbox::User=root
if [ -s "$APT/sources.list" ]; then
  if [ "$UPDATE" = 1 ] || [ -z "$(find "$APT/lists" -maxdepth 1 -name '*_Packages*' -mtime -1)" ]; then
    note "fetching the package lists into $APT/lists"
    apt-get "$@" -q update >"$APT/update.log" 2>&1 ||
      { cat "$APT/update.log" >&2; note "apt-get update failed"; exit 2; }
  fi
fi

# --- What to validate: lines "RANK RELEASE VERSION PATH" in $ENTRIES. ---
ENTRIES=$CACHE/entries
: >"$ENTRIES"
if [ -s "$APT/sources.list" ]; then
  # "libpng16-16 | 1.6.39-2+deb12u6 | http://... bookworm-security/main amd64 Packages"
  apt-cache "$@" madison libpng16-16 libpng16-16t64 2>/dev/null |
    awk -F' [|] ' '{ split($3, w, " "); split(w[2], s, "/"); sub(/-security$/, "", s[1])
                     print s[1], $1, $2 }' | sort -u >"$CACHE/served"
  for r in bullseye bookworm trixie sid; do
    wants "$r" || continue
    if [ "$r" = bookworm ]; then
      awk -v r="$r" '$1 == r { print $2, $3 }' "$CACHE/served"
    else
      awk -v r="$r" '$1 == r { print $3, $2 }' "$CACHE/served" | sort -V | tail -n 1 |
        awk '{ print $2, $1 }'
    fi | sort -V -k 2 | while read -r pkg version; do
      deb=$DEBS/${pkg}_$(echo "$version" | sed 's/:/%3a/')_$ARCH.deb
      if [ ! -f "$deb" ]; then
        (cd "$DEBS" && apt-get "$@" -q download "$pkg=$version" >"$APT/download.log" 2>&1) ||
          { cat "$APT/download.log" >&2; note "cannot download $pkg $version"; exit 2; }
      fi
      echo "$(rank "$r") $r $version $deb" >>"$ENTRIES"
    done
    if ! grep -q "^[0-9] $r " "$ENTRIES"; then
      note "the mirror serves no libpng package of $r"
    fi
  done
else
  : >"$CACHE/served"
fi

# --- The installed libpng, copied into a tree while it is installed. ---
installed=$(dpkg-query -W -f='${binary:Package} ${Version} ${db:Status-Abbrev}\n' \
  "libpng16-16:$ARCH" "libpng16-16t64:$ARCH" 2>/dev/null | awk '$3 ~ /^.i/ { print $1, $2; exit }')
if [ -n "$installed" ]; then
  pkg=${installed%% *}
  version=${installed#* }
  tree=$INSTALLED/${pkg%%:*}_$version
  if [ ! -d "$tree" ]; then
    rm -rf "$tree.new"
    # The library (its file and its link) and the changelog that names the
    # package, at their paths.
    dpkg -L "$pkg" | grep -E '/libpng16\.so\.16|/changelog\.Debian\.gz$' | while read -r f; do
      mkdir -p "$tree.new${f%/*}"
      cp -P -p "$f" "$tree.new$f"
    done
    mv "$tree.new" "$tree"
    note "copied the installed $pkg $version into $tree"
  fi
fi
for tree in "$INSTALLED"/*; do
  [ -d "$tree" ] || continue
  name=${tree##*/}
  version=${name#*_}
  # The release the copy belongs to, from its changelog's first line.
  changelog=$(find "$tree/usr/share/doc" -name changelog.Debian.gz | head -n 1)
  release=$(gzip -dc "$changelog" | head -n 1 | awk '{ sub(/;$/, "", $3); sub(/-.*/, "", $3); print $3 }')
  [ "$release" = unstable ] && release=sid
  if [ -n "$installed" ] && [ "${installed#* }" = "$version" ]; then
    if wants installed; then echo "$(rank installed) installed $version $tree" >>"$ENTRIES"; fi
  else
    note "${name%%_*} $version is no longer installed; validating the copy taken" \
      "$(date -r "$tree" +%F) in $tree"
  fi
  # An update the mirror no longer serves joins its release.
  if wants "$release" && ! awk -v v="$version" '$3 == v { f = 1 } END { exit !f }' "$CACHE/served"; then
    echo "$(rank "$release") $release $version $tree" >>"$ENTRIES"
  fi
done
[ -n "$installed" ] || note "no libpng16-16 package is installed"

# --- Validate each and print the table. ---
TABLE=$CACHE/table.md
{
  echo "| release | package | libpng | verdict | passed | known | failed | failures | known defects |"
  echo "|---|---|---|---|---:|---:|---:|---|---|"
} >"$TABLE"
status=0
sort -u -k 1,1n -k 3,3V "$ENTRIES" >"$ENTRIES.sorted"
while read -r _ release version path; do
  out=$RESULTS/${release}_$(basename "$path" .deb).txt
  set -- --libpng "$path" --format=automake --quiet
  [ -n "$QUICK" ] && set -- "$@" "$QUICK"
  [ -n "$JOBS" ] && set -- "$@" --jobs "$JOBS"
  while IFS= read -r only; do set -- "$@" --only "$only"; done <"$ONLY_FILE"
  note "validating $release: $path"
  code=0
  build/bin/validate-libpng "$@" >"$out" 2>&1 </dev/null || code=$?
  if [ "$code" != 0 ] && [ "$code" != 1 ]; then
    status=1
    note "$release $path: the validation did not run to its verdict (exit status $code):"
    sed 's/^/  /' "$out" >&2
  fi
  # The automake lines: "FAIL: job", "XFAIL: job" with the defect on the
  # next line ("# known libpng defect NAME: ..."), and the verdict line
  # ("# PASS: validate-libpng: N runs passed, K known defects, F failed ...;
  # libpng V from PACKAGE VERSION ARCH").
  awk -v release="$release" -v version="$version" -v code="$code" '
    /^FAIL: / { sub(/^FAIL: /, ""); failures = failures (failures == "" ? "" : "; ") $0 }
    /^XFAIL: / { xfail = 1; next }
    xfail && /^# known libpng defect / {
      name = $5; sub(/:$/, "", name)
      if (!(name in seen)) { seen[name] = 1; known = known (known == "" ? "" : ", ") name }
    }
    { xfail = 0 }
    /^# (PASS|FAIL): validate-libpng: / {
      verdict = $2; sub(/:$/, "", verdict); passed = $4; nknown = $7; failed = $10
      libpng = $0; sub(/.*; libpng /, "", libpng); sub(/ from .*/, "", libpng)
    }
    END {
      if (verdict == "") { verdict = "did not run (status " code ")"; passed = nknown = failed = "-" }
      if (libpng == "") libpng = "-"
      gsub(/\|/, "\\|", failures)
      printf "| %s | %s | %s | %s | %s | %s | %s | %s | %s |\n", release, version, libpng, verdict,
             passed, nknown, failed, failures == "" ? "-" : failures, known == "" ? "-" : known
    }' "$out" >>"$TABLE"
done <"$ENTRIES.sorted"
cat "$TABLE"
exit $status
