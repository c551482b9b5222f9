#!/usr/bin/env bash
# Builds and runs every test three ways: a normal build with warnings as
# errors (benchmarks built too), a build with AddressSanitizer and
# UndefinedBehaviorSanitizer, and a 32-bit little-endian build (-m32); then
# runs each fuzz target briefly (scripts/fuzz.sh, clang, sanitizers on).
# The process suite runs twice in the normal build: its objects blocking at
# once, and with a spin budget of 20 us (objrun --spin 20).
#
# Every stage runs, whatever the ones before it did. At the end one table
# gives, per stage, the tests passed, failed and skipped and the time the
# stage took, then the line `N passed, N failed, N skipped`. A stage whose
# configuration or build fails counts as one failure. Exits 1 when anything
# failed.
set -uo pipefail
cd "$(dirname "$0")/.."
jobs=$(nproc)
work=$(mktemp -d)
trap 'rm -rf "$work"' EXIT

# One row a stage: name, passed, failed, skipped, seconds, a note.
rows=()
record() {
  rows+=("$1|$2|$3|$4|$5|$6")
}

# ctest_counts LOG STATUS: "passed failed skipped" from ctest's closing
# lines ("N% tests passed, F tests failed out of T", then the tests that did
# not run: "(Skipped)" or "(Disabled)"; a test that could not be started is
# among the failed). A ctest that ended badly without its closing line
# counts as one failure; so does one that failed with no failed test.
ctest_counts() {
  local log=$1 status=$2
  awk -v status="$status" '
    /^[0-9]+% tests passed, [0-9]+ tests? failed out of [0-9]+$/ {
      summary = 1; failed = $4; total = $NF; skipped = 0; disabled = 0; next
    }
    summary && /^[ \t]+[0-9]+ - .* \(Skipped\)$/ { skipped++ }
    summary && /^[ \t]+[0-9]+ - .* \(Disabled\)$/ { disabled++ }
    END {
      if (!summary) { print 0, 1, 0; exit }
      if (status != 0 && failed == 0) failed = 1
      print total - failed - skipped, failed, skipped + disabled
    }' "$log"
}

# ctest_stage NAME DIR START [CTEST OPTION...]: the tests of DIR, counted,
# the stage timed from START (seconds of this shell).
ctest_stage() {
  local name=$1 dir=$2 start=$3
  shift 3
  ctest --test-dir "$dir" --output-on-failure -j "$jobs" "$@" 2>&1 | tee "$work/$name.log"
  local status=${PIPESTATUS[0]} passed failed skipped
  read -r passed failed skipped <<<"$(ctest_counts "$work/$name.log" "$status")"
  record "$name" "$passed" "$failed" "$skipped" $((SECONDS - start)) ""
}

# build_stage DIR [CMAKE OPTION...]: configures and builds DIR, then runs
# its tests; true when the build succeeded.
build_stage() {
  local dir=$1 start=$SECONDS
  shift
  echo "=== $dir: $*"
  if ! cmake -S . -B "$dir" -DCMAKE_BUILD_TYPE=RelWithDebInfo -DSMM_WERROR=ON "$@" >/dev/null ||
    ! cmake --build "$dir" -j "$jobs"; then
    record "$dir" 0 1 0 $((SECONDS - start)) "the build failed"
    return 1
  fi
  ctest_stage "$dir" "$dir" "$start"
}

# The fuzz stage: one test a target, from fuzz.sh's line per target
# ("TARGET: N runs, no failure" or "TARGET: FAILED ..."); a fuzz.sh that
# fails with no target failed (its build) counts as one failure.
fuzz_stage() {
  local start=$SECONDS
  scripts/fuzz.sh 12 2>&1 | tee "$work/fuzz.log"
  local status=${PIPESTATUS[0]} passed failed note=""
  passed=$(grep -Ec '^[a-z0-9_]+: .* runs, no failure$' "$work/fuzz.log")
  failed=$(grep -Ec '^[a-z0-9_]+: FAILED' "$work/fuzz.log")
  if ((status != 0 && failed == 0)); then
    failed=1
    ((passed > 0)) || note="the build failed"
  fi
  record "build-fuzz (12 s each)" "$passed" "$failed" 0 $((SECONDS - start)) "$note"
}

if build_stage build; then
  echo "=== build: the process suite again, objrun --spin 20"
  SMM_TEST_SPIN=20 ctest_stage "build --spin 20" build $SECONDS -L process
else
  record "build --spin 20" 0 0 0 0 "not run: the build failed"
fi
build_stage build-asan -DSMM_SANITIZE=ON -DSMM_BUILD_BENCHMARKS=OFF
build_stage build-m32 -DSMM_M32=ON -DSMM_BUILD_BENCHMARKS=OFF
fuzz_stage

# The table, then the tests that failed by stage, then the closing line.
echo
echo "=== summary"
format="%-24s %7s %7s %8s %7s"
# shellcheck disable=SC2059
printf "$format\n" stage passed failed skipped time
total_passed=0 total_failed=0 total_skipped=0
for row in "${rows[@]}"; do
  IFS='|' read -r name passed failed skipped seconds note <<<"$row"
  # shellcheck disable=SC2059
  printf "$format" "$name" "$passed" "$failed" "$skipped" \
    "$((seconds / 60)):$(printf %02d $((seconds % 60)))"
  echo "${note:+  $note}"
  total_passed=$((total_passed + passed))
  total_failed=$((total_failed + failed))
  total_skipped=$((total_skipped + skipped))
done
for log in "$work"/*.log; do
  name=$(basename "$log" .log)
  [ "$name" = fuzz ] && continue
  awk -v stage="$name" '/^The following tests FAILED:$/ { on = 1; next }
    on && /^[ \t]+[0-9]+ - / { sub(/^[ \t]+/, ""); print stage ": " $0 }' "$log"
done
grep -E '^[a-z0-9_]+: FAILED' "$work/fuzz.log" 2>/dev/null | sed 's/^/build-fuzz: /'
echo "$total_passed passed, $total_failed failed, $total_skipped skipped"
[ "$total_failed" -eq 0 ]
