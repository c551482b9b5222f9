#!/usr/bin/env bash
# The memory of each bridge through the network faults of
# tests/bridge/bridge_faults_test.cc (as root): runs each fault test alone,
# reads the resident memory of every shmbridge process in the test's two
# machine namespaces every 0.1 s, and prints one row per bridge process
# (a restarted bridge is a new row): its RSS when the fault begins (or when
# it started, if later), the highest while the test runs, and the growth,
# which stays within 8 MiB.
#
#   bench/bridge_faults_rss.sh [BUILD_DIR] [TEST_FILTER]
#
# BUILD_DIR (default build), TEST_FILTER (a gtest filter, default every
# BridgeFaultTest).
set -euo pipefail

build=$(cd "${1:-build}" && pwd)
filter=${2:-BridgeFaultTest.*}
test=$build/tests/bridge/bridge_faults_test
[ -x "$test" ] || { echo "bridge_faults_rss: $test is missing: build it first" >&2; exit 2; }
[ "$(id -u)" -eq 0 ] || { echo "bridge_faults_rss: the fault tests need root" >&2; exit 2; }
scratch=$(mktemp -d /tmp/bridge_faults_rss.XXXXXX)
trap 'rm -rf "$scratch"' EXIT

rss_kb() { awk '/^VmRSS:/ { print $2 }' "/proc/$1/status" 2>/dev/null || true; }

echo "| fault test | machine | bridge pid | RSS at the fault (kB) | highest (kB) | growth (kB) |"
echo "|---|---|---|---|---|---|"
for name in $("$test" --gtest_list_tests --gtest_filter="$filter" | awk '/^[^ ]/ { s = $1 } /^  / { print s $1 }'); do
  out=$scratch/out
  "$test" --gtest_filter="$name" >"$out" 2>&1 &
  pid=$!
  tag=$((pid % 100000))
  declare -A first=() peak=() side=()
  while kill -0 "$pid" 2>/dev/null; do
    # Read from the fault's beginning on: the baseline is the first reading.
    grep -q '^fault: begins' "$out" || { sleep 0.05; continue; }
    for machine in a b; do
      for p in $(ip netns pids "smmfault-$machine$tag" 2>/dev/null); do
        [ "$(cat "/proc/$p/comm" 2>/dev/null)" = shmbridge ] || continue
        kb=$(rss_kb "$p")
        [ -n "$kb" ] || continue
        side[$p]=${machine^^}
        [ -z "${first[$p]:-}" ] && first[$p]=$kb
        [ "${peak[$p]:-0}" -lt "$kb" ] && peak[$p]=$kb
      done
    done
    sleep 0.1
  done
  status=0
  wait "$pid" || status=$?
  for p in "${!side[@]}"; do
    base=${first[$p]}
    printf '| %s | %s | %s | %s | %s | %s |\n' "${name#BridgeFaultTest.}" "${side[$p]}" "$p" \
      "$base" "${peak[$p]}" "$((peak[$p] - base))"
  done
  [ "$status" -eq 0 ] || echo "bridge_faults_rss: $name failed (exit $status)" >&2
  grep '^fault: key\|^fault: B said' "$out" | sed "s/^fault: /${name#BridgeFaultTest.}: /" \
    >>"$scratch/notes"
  unset first peak side
done
echo
cat "$scratch/notes"
