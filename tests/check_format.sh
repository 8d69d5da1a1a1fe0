#!/bin/bash
# Checks that C++ sources are in the house style (.clang-format at the top of
# the tree), without changing them:
#   tests/check_format.sh             every C++ file git knows of
#   tests/check_format.sh FILE...     the files given
# clang-format -i FILE puts a file in the house style.
# Exits 0 when all are formatted, 1 when some are not (each is named, with the
# diff clang-format would apply), 2 when clang-format is missing.
set -eu

root=$(cd "$(dirname "$0")/.." && pwd)
cd "$root"

format=""
for candidate in clang-format clang-format-14; do
   if command -v "$candidate" >/dev/null 2>&1; then
      format=$candidate
      break
   fi
done
if [ -z "$format" ]; then
   echo "check_format.sh: clang-format is missing; install it with: apt-get install clang-format" >&2
   exit 2
fi

files=()
if [ $# -eq 0 ]; then
   while IFS= read -r line; do
      files+=("$line")
   done < <(git ls-files '*.cpp' '*.h')
else
   files=("$@")
fi

diffs=$(mktemp)
trap 'rm -f "$diffs"' EXIT
status=0
for f in "${files[@]}"; do
   if [ ! -f "$f" ]; then
      echo "check_format.sh: $f: no such file" >&2
      status=1
      continue
   fi
   if ! "$format" --style=file "$f" | diff -u "$f" - >"$diffs" 2>&1; then
      echo "$f: not formatted:" >&2
      cat "$diffs" >&2
      status=1
   fi
done
if [ $status -eq 0 ]; then
   echo "check_format.sh: ${#files[@]} files formatted"
fi
exit $status
