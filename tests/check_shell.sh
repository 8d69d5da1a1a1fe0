#!/bin/bash
# Runs shellcheck on every shell script git knows of: files named *.sh and
# files whose first line starts a shell.  Exits 0 when all pass, 1 when some
# do not, 77 (skipped, for CTest) when shellcheck is missing.
set -eu

cd "$(dirname "$0")/.."

if ! command -v shellcheck >/dev/null 2>&1; then
   echo "check_shell.sh: shellcheck is missing; install it with: apt-get install shellcheck"
   exit 77
fi

# Scripts with a known finding that waits for their next change; each is
# named with its finding and leaves this list with the fix.
pending=()

scripts=()
while IFS= read -r f; do
   [ -f "$f" ] || continue
   for p in "${pending[@]}"; do
      if [ "$f" = "$p" ]; then
         echo "check_shell.sh: $f skipped (pending finding)"
         continue 2
      fi
   done
   case $f in
   *.sh) scripts+=("$f") ;;
   *)
      first=$(head -n 1 "$f" 2>/dev/null | tr -d '\0')
      case $first in
      '#!/bin/sh'* | '#!/bin/bash'* | '#!/usr/bin/env sh'* | '#!/usr/bin/env bash'*)
         scripts+=("$f")
         ;;
      esac
      ;;
   esac
done < <(git ls-files)

if [ ${#scripts[@]} -eq 0 ]; then
   echo "check_shell.sh: no shell scripts found"
   exit 0
fi
echo "check_shell.sh: ${#scripts[@]} scripts: ${scripts[*]}"
shellcheck "${scripts[@]}"
