#!/usr/bin/env bash
# Builds the libFuzzer targets (clang, AddressSanitizer and
# UndefinedBehaviorSanitizer) in build-fuzz/ and runs each of them for
# SECONDS (default 60), all at once, over its seed corpus in fuzz/corpus/.
# What the fuzzer learns goes to build-fuzz/corpus/<target>/, an input that
# breaks a target to build-fuzz/artifacts/. Fails when any target does.
#
#     scripts/fuzz.sh [SECONDS]
set -euo pipefail
cd "$(dirname "$0")/.."
seconds=${1:-60}
dir=build-fuzz
targets=(message_check_fuzz object_decoding_fuzz boot_file_fuzz manager_fuzz allocator_fuzz status_fuzz)

echo "=== $dir: fuzz targets, ${seconds} s each"
cmake -S . -B "$dir" -DCMAKE_CXX_COMPILER=clang++ -DCMAKE_BUILD_TYPE=RelWithDebInfo \
  -DSMM_WERROR=ON -DSMM_FUZZ=ON -DSMM_BUILD_TESTS=OFF -DSMM_BUILD_BENCHMARKS=OFF >/dev/null
cmake --build "$dir" -j "$(nproc)" --target fuzz_targets
# The bridge's target exists only where Cyclone DDS is installed.
[ ! -x "$dir/fuzz/bridge_sample_fuzz" ] || targets+=(bridge_sample_fuzz)
mkdir -p "$dir/artifacts" "$dir/logs"

# The manager is never freed, so every run of manager_fuzz keeps memory on
# purpose: leaks are looked for at exit only, not after each run (libFuzzer
# would spend its first thousand runs in the leak checker).
extra() { [ "$1" = manager_fuzz ] && echo "-detect_leaks=0" || true; }

pids=()
for target in "${targets[@]}"; do
  mkdir -p "$dir/corpus/$target"
  # shellcheck disable=SC2046
  "$dir/fuzz/$target" -max_total_time="$seconds" -print_final_stats=1 $(extra "$target") \
    -artifact_prefix="$dir/artifacts/$target-" "$dir/corpus/$target" "fuzz/corpus/$target" \
    >"$dir/logs/$target.log" 2>&1 &
  pids+=($!)
done

# One line a target, which scripts/test.sh counts: "TARGET: N runs, no
# failure" or "TARGET: FAILED ...".
failed=0
for i in "${!targets[@]}"; do
  target=${targets[$i]}
  log="$dir/logs/$target.log"
  if wait "${pids[$i]}"; then
    runs=$(grep -m1 'stat::number_of_executed_units' "$log" | awk '{print $2}')
    echo "$target: ${runs:-?} runs, no failure"
  else
    failed=1
    echo "$target: FAILED (log: $log)"
    grep -E 'property failed|ERROR|SUMMARY|Test unit written' "$log" | head -5 || true
  fi
done
exit "$failed"
