#!/bin/sh
# Checks the Debian package that "./dev.sh package" makes: its name, version
# and dependencies (worked out from the binaries), that it unpacks into a
# scratch root whose validate-libpng answers --version and passes a short
# validation with the programs beside it, that its manual pages format, and
# that lintian finds no error and no warning in it.
# Exits 77 (skipped) when dpkg-deb or lintian is not installed.
#   tests/check_package.sh build/crcanary_VERSION_ARCH.deb
set -u
deb=${1:?usage: check_package.sh PACKAGE.deb}
cd "$(dirname "$0")/.." || exit 1
for tool in dpkg-deb lintian; do
  if ! command -v "$tool" >/dev/null 2>&1; then
    echo "$tool is not installed (apt-get install dpkg-dev lintian): package not checked"
    exit 77
  fi
done
[ -f "$deb" ] || { echo "no package $deb"; exit 1; }
status=0
fail() {
  echo "FAILED: $*"
  status=1
}
root=$(mktemp -d)
trap 'rm -rf "$root"' EXIT

# Name and version from the CMake project, dependencies from dpkg-shlibdeps.
version=$(sed -n 's/^project(crcanary VERSION \([0-9.]*\) .*/\1/p' CMakeLists.txt)
[ "$(dpkg-deb -f "$deb" Package)" = crcanary ] || fail "the package is not named crcanary"
[ "$(dpkg-deb -f "$deb" Version)" = "$version" ] ||
  fail "version $(dpkg-deb -f "$deb" Version), the project's is $version"
depends=$(dpkg-deb -f "$deb" Depends)
for library in libpng16-16 zlib1g libc6 libstdc++6; do
  case "$depends" in
    *"$library "* | *"$library," | *"$library") ;;
    *) fail "Depends has no $library: $depends" ;;
  esac
done

# Unpacked into a scratch root, the programs run from there.
dpkg-deb -x "$deb" "$root" || fail "dpkg-deb -x failed"
bin=$root/usr/bin
for program in trialux zmender dupliq xformex roundtrex oddchunk tickbench forgen spritelay \
  profilex peekel rowdrain recodel validate-libpng; do
  [ -x "$bin/$program" ] || fail "usr/bin/$program is missing"
  [ -f "$root/usr/share/man/man1/$program.1.gz" ] || fail "the page of $program is missing"
done
out=$("$bin/validate-libpng" --version) || fail "validate-libpng --version failed"
case "$out" in
  "validate-libpng (crcanary) $version"*) ;;
  *) fail "validate-libpng --version: $out" ;;
esac
out=$("$bin/validate-libpng" --quiet --only oddchunk --only copies)
rc=$?
[ "$rc" = 0 ] || fail "the short validation exited with $rc: $out"
case "$out" in
  *"programs in $bin"*"PASS: validate-libpng: "*) ;;
  *) fail "the short validation did not use the unpacked programs and pass: $out" ;;
esac
if command -v man >/dev/null 2>&1; then
  warnings=$(LC_ALL=C.UTF-8 MANWIDTH=80 man --warnings -E UTF-8 -l \
    "$root/usr/share/man/man1/validate-libpng.1.gz" 2>&1 >/dev/null)
  [ -z "$warnings" ] || fail "the installed page warns: $warnings"
fi

# lintian: no error and no warning; every tag it gives is printed.
lintian --fail-on error,warning --pedantic --info "$deb" > "$root/lintian.out" 2>&1
rc=$?
grep -v '^running with root privileges' "$root/lintian.out"
rm -f "$root/lintian.out"
[ "$rc" = 0 ] || fail "lintian found errors or warnings (exit status $rc)"

[ "$status" = 0 ] && echo "$deb: version $version, unpacks, validates and passes lintian"
exit "$status"
