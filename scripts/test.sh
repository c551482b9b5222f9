#!/usr/bin/env bash
# Builds and runs every test three ways: a normal build with warnings as
# errors (benchmarks built too), a build with AddressSanitizer and
# UndefinedBehaviorSanitizer, and a 32-bit little-endian build (-m32); then
# runs each fuzz target briefly (scripts/fuzz.sh, clang, sanitizers on).
# The process suite runs twice in the normal build: its objects blocking at
# once, and with a spin budget of 20 us (objrun --spin 20).
set -euo pipefail
cd "$(dirname "$0")/.."
jobs=$(nproc)

run() {
  local dir=$1
  shift
  echo "=== $dir: $*"
  cmake -S . -B "$dir" -DCMAKE_BUILD_TYPE=RelWithDebInfo -DSMM_WERROR=ON "$@" >/dev/null
  cmake --build "$dir" -j "$jobs"
  ctest --test-dir "$dir" --output-on-failure -j "$jobs"
}

run build
echo "=== build: the process suite again, objrun --spin 20"
SMM_TEST_SPIN=20 ctest --test-dir build --output-on-failure -j "$jobs" -L process
run build-asan -DSMM_SANITIZE=ON -DSMM_BUILD_BENCHMARKS=OFF
run build-m32 -DSMM_M32=ON -DSMM_BUILD_BENCHMARKS=OFF
scripts/fuzz.sh 12
