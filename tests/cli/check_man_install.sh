#!/bin/sh
# Installs the "man" component of BUILD into a scratch prefix and checks that
# every program has its page in share/man/man1 and the overview is in man7.
#   check_man_install.sh BUILD PROGRAM...
set -eu
build=$1; shift
prefix=$(mktemp -d)
trap 'rm -rf "$prefix"' EXIT
cmake --install "$build" --component man --prefix "$prefix" >/dev/null
missing=""
for program in "$@"; do
  [ -f "$prefix/share/man/man1/$program.1" ] || missing="$missing $program.1"
done
[ -f "$prefix/share/man/man7/crcanary.7" ] || missing="$missing crcanary.7"
if [ -n "$missing" ]; then
  echo "not installed:$missing"
  exit 1
fi
echo "$# pages and crcanary.7 installed"
