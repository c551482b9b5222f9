#!/usr/bin/env bash
# scripts/bridge_plots.sh on a fixed run of bridge_bench
# (bridge_plots_fixture.json beside this file, three repetitions of each
# figure in microseconds, nanoseconds and milliseconds, with the library's
# aggregates): the table holds each figure's median in microseconds and the
# ratios, the chart its two series and the run; JSON that lacks a figure
# fails with a message naming it. Skipped (77) when gnuplot or jq is missing.
set -euo pipefail
here=$(cd "$(dirname "$0")" && pwd)
plots=$here/../../scripts/bridge_plots.sh
# shellcheck source=tests/scripts/chart_test_support.sh
source "$here/chart_test_support.sh"

"$plots" --out "$work/plots" "$here/bridge_plots_fixture.json" 2>/dev/null ||
  problem "bridge_plots.sh failed on the fixture"
expected='# held request answered across (bridge) and raw DDS one-way (us), medians; 2026-01-02 03:04, load 1.5
# x  size  bridge  raw  ratio
0 "4 KiB" 900 180 5.00
1 "1 MiB" 4500 2000 2.25
2 "64 MiB" 280000 245000 1.14
# 1 MiB streams, bytes/s: bridge 600000000 raw 350000000'
actual=$(cat "$work/plots/bridge_by_size.dat" 2>/dev/null || true)
[ "$actual" = "$expected" ] || problem "bridge_by_size.dat is"$'\n'"$actual"$'\n'"not"$'\n'"$expected"
for series in "bridge: registration on A to answer on B" "raw Cyclone DDS sample, same size and QoS" \
  "4 KiB" "64 MiB" "2026-01-02 03:04, load 1.5"; do
  grep -qF "$series" "$work/plots/bridge_by_size.svg" 2>/dev/null ||
    problem "bridge_by_size.svg lacks \"$series\""
done

jq 'del(.benchmarks[] | select(.name | startswith("BM_RawDdsStream")))' \
  "$here/bridge_plots_fixture.json" >"$work/partial.json"
if message=$("$plots" --out "$work/partial" "$work/partial.json" 2>&1); then
  problem "bridge_plots.sh drew a run without BM_RawDdsStream"
fi
[[ $message == *"BM_RawDdsStream has no bytes_per_s"* ]] ||
  problem "the message for a missing figure is: $message"

[ "$failures" -eq 0 ]
