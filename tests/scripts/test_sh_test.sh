#!/usr/bin/env bash
# scripts/test.sh on fake stages: a copy of it and of scripts/fuzz.sh in a
# scratch tree, where `cmake` is a stand-in that configures a small project
# of fake tests (each passes, fails, is skipped, is disabled, cannot be
# started, or fails only under SMM_TEST_SPIN) and builds nothing but fake
# fuzz targets, while ctest is the real one. Every stage must run whatever
# failed before it, the table must give each stage's counts, the closing
# line the totals, and the exit status must say whether anything failed.
#
#     test_sh_test.sh CMAKE CTEST
set -euo pipefail
here=$(cd "$(dirname "$0")" && pwd)
scripts=$here/../../scripts
real_cmake=$1
real_ctest=$2
work=$(mktemp -d)
trap 'rm -rf "$work"' EXIT
failures=0
problem() {
  echo "FAILED: $*"
  failures=$((failures + 1))
}

# The fake project: one test a line of FAKE_TESTS, "NAME LABEL OUTCOME".
mkdir -p "$work/project" "$work/bin"
cat >"$work/project/CMakeLists.txt" <<'EOF'
cmake_minimum_required(VERSION 3.16)
project(FakeStage NONE)
enable_testing()
if(EXISTS "${FAKE_TESTS}")
  file(STRINGS "${FAKE_TESTS}" lines)
endif()
foreach(line IN LISTS lines)
  separate_arguments(words UNIX_COMMAND "${line}")
  list(GET words 0 name)
  list(GET words 1 label)
  list(GET words 2 outcome)
  if(outcome STREQUAL "missing")
    add_test(NAME ${name} COMMAND /nonexistent/${name})
  elseif(outcome STREQUAL "fail-spin")
    add_test(NAME ${name} COMMAND sh -c [=[test -z "$SMM_TEST_SPIN"]=])
  else()
    set(code 0)
    if(outcome STREQUAL "fail")
      set(code 1)
    elseif(outcome STREQUAL "skip")
      set(code 77)
    endif()
    add_test(NAME ${name} COMMAND sh -c "exit ${code}")
  endif()
  set_tests_properties(${name} PROPERTIES LABELS ${label} SKIP_RETURN_CODE 77)
  if(outcome STREQUAL "disabled")
    set_tests_properties(${name} PROPERTIES DISABLED TRUE)
  endif()
endforeach()
EOF

# The stand-in cmake, run in the scratch tree. Configuring DIR configures
# the fake project with DIR.tests of the scenario; building DIR fails when
# the scenario has DIR.build-fails, and else writes the programs of
# DIR.programs ("PATH STATUS": one that prints a fuzzer's count of runs and
# exits with STATUS).
cat >"$work/bin/cmake" <<EOF
#!/usr/bin/env bash
set -euo pipefail
scenario=\$FAKE_SCENARIO
if [ "\$1" = --build ]; then
  dir=\$2
  if [ -e "\$scenario/\$dir.build-fails" ]; then
    echo "fake cmake: the build of \$dir failed" >&2
    exit 1
  fi
  if [ -e "\$scenario/\$dir.programs" ]; then
    while read -r path status; do
      mkdir -p "\$(dirname "\$dir/\$path")"
      printf '#!/bin/sh\necho "stat::number_of_executed_units: 99"\nexit %s\n' "\$status" >"\$dir/\$path"
      chmod +x "\$dir/\$path"
    done <"\$scenario/\$dir.programs"
  fi
  exit 0
fi
while [ "\$1" != -B ]; do shift; done
dir=\$2
exec "$real_cmake" -S "$work/project" -B "\$dir" -DFAKE_TESTS="\$scenario/\$dir.tests" >/dev/null 2>&1
EOF
chmod +x "$work/bin/cmake"
ln -s "$real_ctest" "$work/bin/ctest"

read -ra fuzz_targets <<<"$(sed -n 's/^targets=(\(.*\))$/\1/p' "$scripts/fuzz.sh")"
((${#fuzz_targets[@]} > 0)) || problem "no targets=(...) line in scripts/fuzz.sh"

# run_scenario NAME: test.sh in a fresh tree on the scenario folder NAME;
# its output in NAME.out, its status in `status`.
run_scenario() {
  local tree=$work/$1.tree
  mkdir -p "$tree/scripts"
  cp "$scripts/test.sh" "$scripts/fuzz.sh" "$tree/scripts/"
  status=0
  (cd "$tree" && PATH="$work/bin:$PATH" FAKE_SCENARIO="$work/$1" bash scripts/test.sh) \
    >"$work/$1.out" 2>&1 || status=$?
}

# fuzz_programs NAME [FAILING TARGET...]: every target of fuzz.sh, all
# passing but those named.
fuzz_programs() {
  local scenario=$1 target
  shift
  for target in "${fuzz_targets[@]}"; do
    if [[ " $* " == *" $target "* ]]; then echo "fuzz/$target 1"; else echo "fuzz/$target 0"; fi
  done >"$work/$scenario.programs.tmp"
  mv "$work/$scenario.programs.tmp" "$work/$scenario/build-fuzz.programs"
}

# expect_row NAME STAGE PASSED FAILED SKIPPED [NOTE]: the table of NAME has
# that row, with a time.
expect_row() {
  local scenario=$1 stage=$2 passed=$3 failed=$4 skipped=$5 note=${6:-}
  local pattern
  pattern="^$(sed 's/[][().*+?^$|\\]/\\&/g' <<<"$stage") +$passed +$failed +$skipped +[0-9]+:[0-9]{2}"
  [ -z "$note" ] || pattern="$pattern +$note"
  pattern="$pattern *\$"
  sed -n '/^=== summary$/,$p' "$work/$scenario.out" | grep -Eq -- "$pattern" ||
    problem "$scenario: no row \"$stage $passed $failed $skipped ${note}\" in: $(sed -n '/^=== summary$/,$p' "$work/$scenario.out")"
}

expect_end() {
  local scenario=$1 line=$2 want_status=$3
  [ "$(tail -n 1 "$work/$scenario.out")" = "$line" ] ||
    problem "$scenario: the last line is \"$(tail -n 1 "$work/$scenario.out")\", not \"$line\""
  if [ "$want_status" = 0 ] && [ "$status" -ne 0 ]; then
    problem "$scenario: exit status $status with nothing failed"
  elif [ "$want_status" != 0 ] && [ "$status" -eq 0 ]; then
    problem "$scenario: exit status 0 with failures"
  fi
}

# Something fails in every stage but the first; each stage still runs.
# The normal build: a, b, d, e pass, c is skipped; --spin 20 runs d and e,
# and e fails there. The sanitizer build fails. The -m32 tests: one passes,
# one fails, one cannot be started, one is disabled. One fuzz target fails.
mkdir -p "$work/mixed"
printf '%s\n' "a unit pass" "b unit pass" "c unit skip" "d process pass" "e process fail-spin" \
  >"$work/mixed/build.tests"
touch "$work/mixed/build-asan.build-fails"
printf '%s\n' "a unit pass" "b unit fail" "c process missing" "f unit disabled" \
  >"$work/mixed/build-m32.tests"
fuzz_programs mixed allocator_fuzz
run_scenario mixed
fuzz_passed=$((${#fuzz_targets[@]} - 1))
expect_row mixed build 4 0 1
expect_row mixed "build --spin 20" 1 1 0
expect_row mixed build-asan 0 1 0 "the build failed"
expect_row mixed build-m32 1 2 1
expect_row mixed "build-fuzz (12 s each)" "$fuzz_passed" 1 0
for failed in "build --spin 20: 5 - e (Failed)" "build-m32: 2 - b (Failed)" \
  "build-m32: 3 - c (Not Run)" "build-fuzz: allocator_fuzz: FAILED"; do
  grep -qF -- "$failed" "$work/mixed.out" || problem "mixed: no line \"$failed\" after the table"
done
expect_end mixed "$((6 + fuzz_passed)) passed, 5 failed, 2 skipped" 1

# The normal build fails: the --spin 20 pass cannot run; the others do, and
# pass.
mkdir -p "$work/nobuild"
touch "$work/nobuild/build.build-fails"
printf '%s\n' "a unit pass" "b process skip" >"$work/nobuild/build-asan.tests"
printf '%s\n' "a unit pass" >"$work/nobuild/build-m32.tests"
fuzz_programs nobuild
run_scenario nobuild
expect_row nobuild build 0 1 0 "the build failed"
expect_row nobuild "build --spin 20" 0 0 0 "not run: the build failed"
expect_row nobuild build-asan 1 0 1
expect_row nobuild build-m32 1 0 0
expect_row nobuild "build-fuzz (12 s each)" "${#fuzz_targets[@]}" 0 0
expect_end nobuild "$((2 + ${#fuzz_targets[@]})) passed, 1 failed, 1 skipped" 1

# Everything passes (a skip is no failure); then the same but for the fuzz
# build, which fails.
mkdir -p "$work/clean"
for dir in build build-asan build-m32; do
  printf '%s\n' "a unit pass" "b process pass" "c unit skip" >"$work/clean/$dir.tests"
done
fuzz_programs clean
run_scenario clean
expect_row clean build 2 0 1
expect_row clean "build --spin 20" 1 0 0
expect_end clean "$((7 + ${#fuzz_targets[@]})) passed, 0 failed, 3 skipped" 0
touch "$work/clean/build-fuzz.build-fails"
run_scenario clean
expect_row clean "build-fuzz (12 s each)" 0 1 0 "the build failed"
expect_end clean "7 passed, 1 failed, 3 skipped" 1

[ "$failures" -eq 0 ]
