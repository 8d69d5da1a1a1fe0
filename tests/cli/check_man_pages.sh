#!/bin/sh
# Formats every manual page in DIR with warnings enabled and fails on any
# warning.  Exits 77 (skipped) when groff is not installed.
#   check_man_pages.sh DIR
set -u
dir=${1:?usage: check_man_pages.sh DIR}
if ! command -v groff >/dev/null 2>&1; then
  echo "groff is not installed (apt-get install groff-base): man pages not checked"
  exit 77
fi
status=0
count=0
for page in "$dir"/*.[1-9]; do
  count=$((count + 1))
  warnings=$(groff -ww -z -man "$page" 2>&1)
  if command -v man >/dev/null 2>&1; then
    warnings="$warnings$(LC_ALL=C.UTF-8 MANWIDTH=80 man --warnings -E UTF-8 -l "$page" 2>&1 >/dev/null)"
  fi
  if [ -n "$warnings" ]; then
    echo "$page:"
    echo "$warnings"
    status=1
  fi
done
if [ "$count" -eq 0 ]; then
  echo "no manual pages in $dir"
  exit 1
fi
[ "$status" -eq 0 ] && echo "$count manual pages checked, no warnings"
exit "$status"
