#!/usr/bin/env bash
# Builds and runs every test three ways: a normal build with warnings as
# errors (benchmarks built too), a build with AddressSanitizer and
# UndefinedBehaviorSanitizer, and a 32-bit little-endian build (-m32); then
# runs each fuzz target briefly (scripts/fuzz.sh, clang, sanitizers on).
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
run build-asan -DSMM_SANITIZE=ON -DSMM_BUILD_BENCHMARKS=OFF
run build-m32 -DSMM_M32=ON -DSMM_BUILD_BENCHMARKS=OFF
scripts/fuzz.sh 12
