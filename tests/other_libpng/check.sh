#!/bin/sh
# Builds one program of the suite against a copy of the installed libpng put
# under another prefix, and checks that the program loads that copy and not
# the system's library.  The copy's version string is patched (1.6.39 becomes
# 1.6.99), so the version that the running program reports proves which
# library it loaded; ldd must resolve libpng to the prefix as well.
#
#   check.sh SOURCE_DIR WORK_DIR PNG_LIBRARY PNG_INCLUDE_DIR [cmake options...]
set -eu
SOURCE=$1 WORK=$2 LIBRARY=$3 INCLUDE=$4
shift 4
fail() { echo "other_libpng: $*" >&2; exit 1; }
command -v perl >/dev/null || fail "perl is needed (apt-get install -y perl)"
command -v ldd >/dev/null || fail "ldd is needed (apt-get install -y libc-bin)"

rm -rf "$WORK"
PREFIX=$WORK/prefix
mkdir -p "$PREFIX/include" "$PREFIX/lib"

# The library: the real file, with its version string patched, and the links
# that the loader (soname) and FindPNG (libpng.so, libpng16.so) look for.
real=$(readlink -f "$LIBRARY")
[ -f "$real" ] || fail "$LIBRARY: not found"
version=$(sed -n 's/^#define PNG_LIBPNG_VER_STRING "\(.*\)"$/\1/p' "$INCLUDE/png.h")
[ -n "$version" ] || fail "$INCLUDE/png.h: no PNG_LIBPNG_VER_STRING"
patched=$(echo "$version" | sed 's/\.[0-9]*$//').99
[ ${#patched} -eq ${#version} ] && [ "$patched" != "$version" ] ||
  patched=$(echo "$version" | sed 's/\.[0-9]*$//').98
[ ${#patched} -eq ${#version} ] || fail "cannot patch version $version"
name=$(basename "$real")
cp "$real" "$PREFIX/lib/$name"
VERSION=$version PATCHED=$patched perl -0777 -pi -e 's/\Q$ENV{VERSION}\E\0/$ENV{PATCHED}\0/g' \
  "$PREFIX/lib/$name"
soname=$(objdump -p "$real" 2>/dev/null | awk '$1 == "SONAME" { print $2 }')
[ -n "$soname" ] || soname=libpng16.so.16
[ "$soname" = "$name" ] || ln -s "$name" "$PREFIX/lib/$soname"
ln -s "$name" "$PREFIX/lib/libpng16.so"
ln -s libpng16.so "$PREFIX/lib/libpng.so"
for h in png.h pngconf.h pnglibconf.h; do
  cp -L "$INCLUDE/$h" "$PREFIX/include/$h"
done

# Configure the suite with the prefix and build one program.
cmake -S "$SOURCE" -B "$WORK/build" -DPNG_ROOT="$PREFIX" -DCRCANARY_TESTS=OFF \
  -DCMAKE_BUILD_TYPE=Release "$@" >"$WORK/configure.log" 2>&1 ||
  { cat "$WORK/configure.log"; fail "configure failed"; }
grep -q "^PNG_PNG_INCLUDE_DIR:PATH=$PREFIX/include\$" "$WORK/build/CMakeCache.txt" ||
  fail "FindPNG did not take the headers from $PREFIX/include"
grep -q "^PNG_LIBRARY_RELEASE:FILEPATH=$PREFIX/lib/" "$WORK/build/CMakeCache.txt" ||
  fail "FindPNG did not take the library from $PREFIX/lib"
cmake --build "$WORK/build" --target validate-libpng >"$WORK/build.log" 2>&1 ||
  { cat "$WORK/build.log"; fail "build failed"; }
PROGRAM=$WORK/build/bin/validate-libpng

# The loader resolves libpng to the prefix ...
resolved=$(ldd "$PROGRAM" | awk '$1 ~ /^libpng/ { print $3 }')
case "$resolved" in
  "$PREFIX/lib/"*) ;;
  *) fail "the program resolves libpng to '$resolved', not to $PREFIX/lib" ;;
esac
# ... and the running program reports the patched copy's version.
expected="libpng $version compiled, $patched running"
got=$("$PROGRAM" --version | sed -n '2p')
[ "$got" = "$expected" ] || fail "--version says '$got', expected '$expected'"
echo "other_libpng: $PROGRAM loads $resolved ($expected)"
