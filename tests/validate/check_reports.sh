#!/bin/sh
# validate-libpng's machine-readable results, read by real consumers:
#  - prove (Perl's TAP harness) runs a wrapper that prints --tap output, and
#    must accept it with the number of tests the run has;
#  - xmllint must find the --junit file well-formed, with one testcase per
#    job and the failure and skipped counts of the run;
#  - --format=automake gives a PASS: line per job and nothing else that an
#    Automake or ptest reader would count.
# A small job selection keeps it fast.  Exits 77 (skipped) when prove or
# xmllint is not installed.
#   check_reports.sh BIN_DIR
set -u
bin=${1:?usage: check_reports.sh BIN_DIR}
for tool in prove xmllint; do
  if ! command -v "$tool" >/dev/null 2>&1; then
    echo "$tool is not installed (apt-get install perl libxml2-utils): reports not checked"
    exit 77
  fi
done
scratch=$(mktemp -d)
trap 'rm -rf "$scratch"' EXIT
status=0
fail() {
  echo "FAILED: $*"
  status=1
}

set -- --only oddchunk --only copies
jobs=$("$bin/validate-libpng" "$@" --list | wc -l)
[ "$jobs" -gt 3 ] || fail "the selection has $jobs jobs"

# prove runs the wrapper as a test script (with sh, by its extension).
cat > "$scratch/validate.t" <<EOF
#!/bin/sh
exec "$bin/validate-libpng" --tap --quiet $* --junit "$scratch/junit.xml"
EOF
chmod +x "$scratch/validate.t"
if ! prove --exec sh "$scratch/validate.t" > "$scratch/prove.out" 2>&1; then
  fail "prove did not accept the TAP output:"
  cat "$scratch/prove.out"
fi
grep -q "^Files=1, Tests=$jobs," "$scratch/prove.out" ||
  fail "prove did not count $jobs tests: $(cat "$scratch/prove.out")"
grep -q "^Result: PASS" "$scratch/prove.out" || fail "prove's result is not PASS"

if ! xmllint --noout "$scratch/junit.xml"; then
  fail "xmllint: the JUnit file is not well-formed"
else
  count() { xmllint --xpath "$1" "$scratch/junit.xml"; }
  [ "$(count 'count(/testsuites/testsuite/testcase)')" = "$jobs" ] ||
    fail "the JUnit file has $(count 'count(//testcase)') testcases, not $jobs"
  [ "$(count 'string(/testsuites/testsuite/@tests)')" = "$jobs" ] ||
    fail "the testsuite's tests attribute is not $jobs"
  if [ "$(count 'count(//testcase/failure)')" != 0 ] || [ "$(count 'count(//testcase/skipped)')" != 0 ]; then
    fail "the JUnit file has failures or skipped tests in a passing run"
  fi
  [ "$(count 'string(/testsuites/testsuite/@failures)')" = 0 ] ||
    fail "the testsuite's failures attribute is not 0"
  [ "$(count 'count(//testcase[@classname and @name and @time])')" = "$jobs" ] ||
    fail "a testcase lacks its classname, name or time"
fi

"$bin/validate-libpng" --format=automake --quiet "$@" > "$scratch/automake.out"
rc=$?
[ "$rc" = 0 ] || fail "validate-libpng --format=automake exited with $rc"
[ "$(grep -c '^PASS: ' "$scratch/automake.out")" = "$jobs" ] ||
  fail "not one PASS: line per job: $(cat "$scratch/automake.out")"
grep -Ev '^(PASS: |# )' "$scratch/automake.out" && fail "lines other than PASS: and comments"

# A known libpng defect: a trialux on libpng 1.6.39 that fails in a case of
# the defect.  prove counts the TODO test as passing, the JUnit file has it as
# skipped, Automake as XFAIL; the exit status stays 0.
mkdir "$scratch/bin"
cat > "$scratch/bin/trialux" <<'EOF'
#!/bin/sh
if [ "$1" = --version ]; then
  echo "libpng 1.6.39 compiled, 1.6.39 running"
  exit 0
fi
if [ "$*" = "--gamma-background --low-depth-gray -q --every-failure" ]; then
  echo "trialux: read: grayscale+tRNS 1 bit: gamma 0.455->2.200 bckg(Unique):(1)^0.885: gray(0/1) [no gamma correction] = 0.0 < 0.0 (libpng: 1)/1 < 0.0" >&2
  echo "trialux: 0 errors, 56 warnings" >&2
  echo "trialux: 1 failing tests" >&2
  exit 1
fi
exit 0
EOF
chmod +x "$scratch/bin/trialux"
cat > "$scratch/known.t" <<EOF
#!/bin/sh
exec "$bin/validate-libpng" --bin-dir "$scratch/bin" --only "trialux --gamma-background" --tap --quiet --junit "$scratch/known.xml"
EOF
known_jobs=$("$bin/validate-libpng" --only "trialux --gamma-background" --list | wc -l)
if ! prove -v --exec sh "$scratch/known.t" > "$scratch/prove.out" 2>&1; then
  fail "prove did not accept a run with a known defect:"
  cat "$scratch/prove.out"
fi
grep -q "^Files=1, Tests=$known_jobs," "$scratch/prove.out" ||
  fail "prove did not count $known_jobs tests: $(cat "$scratch/prove.out")"
grep -q "^not ok [0-9]* - trialux --gamma-background --low-depth-gray # TODO known libpng defect low-depth-gray-background: " "$scratch/prove.out" ||
  fail "prove -v does not show the TODO test: $(cat "$scratch/prove.out")"
if ! xmllint --noout "$scratch/known.xml"; then
  fail "xmllint: the JUnit file of the known defect is not well-formed"
elif [ "$(xmllint --xpath 'count(//testcase/skipped[starts-with(@message, "known libpng defect low-depth-gray-background: ")])' "$scratch/known.xml")" != 1 ]; then
  fail "the known defect is not one skipped testcase: $(cat "$scratch/known.xml")"
fi
"$bin/validate-libpng" --bin-dir "$scratch/bin" --only "trialux --gamma-background" --format=automake --quiet > "$scratch/automake.out"
rc=$?
[ "$rc" = 0 ] || fail "a known defect made --format=automake exit with $rc"
[ "$(grep -c '^XFAIL: trialux --gamma-background --low-depth-gray$' "$scratch/automake.out")" = 1 ] ||
  fail "no XFAIL line for the known defect: $(cat "$scratch/automake.out")"

[ "$status" = 0 ] && echo "prove, xmllint and the Automake lines agree on $jobs jobs"
exit "$status"
