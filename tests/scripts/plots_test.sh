#!/usr/bin/env bash
# scripts/plots.sh on a fixed run of manager_bench (plots_fixture.json beside
# this file, and the same with the pinned figures added): the charts carry
# their series and the run, the tables hold the
# run's figures (the futex ping-pong is in nanoseconds there, the others in
# microseconds), a repeated benchmark is drawn by its median, and JSON that
# lacks what a chart needs fails with a message that names it. Skipped (77)
# when gnuplot or jq is not installed.
set -euo pipefail
here=$(cd "$(dirname "$0")" && pwd)
plots=$here/../../scripts/plots.sh
fixture=$here/plots_fixture.json
# shellcheck source=tests/scripts/chart_test_support.sh
source "$here/chart_test_support.sh"

# The whole fixture: two SVGs with every series, and the tables exactly;
# the third chart, whose figures the fixture lacks, skipped with one line.
"$plots" --out "$work/plots" "$fixture" 2>"$work/plots.err" || problem "plots.sh failed on the fixture"
grep -qx "plots.sh: skipped modes.svg: the JSON has no pinned whole cycles (BM_WholeCycle; scripts/plots.sh with no JSON file runs them)" \
  "$work/plots.err" || problem "no line for the skipped modes chart: $(cat "$work/plots.err")"
run="2026-01-02 03:04 on fixture-host, 15 CPUs, load 1.5"
for series in "socketpair ping-pong 40 B: p10 - p90" "socketpair ping-pong 40 B: median" \
  "futex ping-pong: p10 - p90" "futex ping-pong: median" \
  "request to delivery: median, bar to p99" "4 KiB" "1 MiB" "64 MiB" "$run"; do
  grep -qF "$series" "$work/plots/latency_by_size.svg" 2>/dev/null ||
    problem "latency_by_size.svg lacks \"$series\""
done
for series in "requests/s" "median latency" "p99 latency" "$run"; do
  grep -qF "$series" "$work/plots/requesters.svg" 2>/dev/null ||
    problem "requesters.svg lacks \"$series\""
done
# Without --out the charts go to the build folder, never into the committed
# docs/plots/: a copy of the script in a tree of its own shows where.
mkdir -p "$work/tree/scripts" "$work/tree/docs/plots"
cp "$plots" "$work/tree/scripts/plots.sh"
bash "$work/tree/scripts/plots.sh" "$fixture" 2>"$work/default.err" ||
  problem "plots.sh failed on the fixture without --out"
for chart in latency_by_size.svg requesters.svg latency_by_size.dat requesters.dat; do
  [ -s "$work/tree/build-rel/plots/$chart" ] || problem "no $chart in build-rel/plots/ without --out"
done
[ -z "$(ls -A "$work/tree/docs/plots")" ] || problem "plots.sh wrote into docs/plots/ without --out"

# expect_table FILE: FILE holds exactly what standard input holds.
expect_table() {
  if ! diff - "$1" >"$work/diff" 2>&1; then
    problem "$(basename "$1") differs from the fixture's figures:"
    cat "$work/diff"
  fi
}
expect_table "$work/plots/latency_by_size.dat" <<EOF
# request to delivery (us) by region size; $run
# x  size  median  p99
0 "4 KiB" 23 55.1
1 "1 MiB" 16.4 43.3
2 "64 MiB" 14.2 33.2
# ping-pong  median  p10  p90
# BM_SeqpacketPingPong/40 18 16.8 22.5
# BM_FutexPingPong 12.8 12.3 13.6
EOF
expect_table "$work/plots/requesters.dat" <<EOF
# closed-loop requesters; $run
# N  requests/s  median (us)  p99 (us)
1 57500 12.5 26
4 167280 20.9 50.4
16 115878 126.2 213.5
64 128733 465.3 732.4
EOF

# A benchmark run three times (in a second file) is drawn by its medians.
# Each figure is the median of its own; the library's aggregates (here a
# standard deviation) are not runs.
jq '.benchmarks |= [.[] | select(.name | startswith("BM_RequestToDelivery/4096/"))
  | (.real_time = 10 | .p99_us = 90), (.real_time = 30 | .p99_us = 20), .,
    (.name += "_stddev" | .run_type = "aggregate" | .aggregate_name = "stddev"
     | .real_time = 1 | .p99_us = 1)]' "$fixture" >"$work/repeated.json"
jq 'del(.benchmarks[] | select(.name | startswith("BM_RequestToDelivery/4096/")))' \
  "$fixture" >"$work/rest.json"
if "$plots" --out "$work/repeated" "$work/rest.json" "$work/repeated.json"; then
  grep -qx '0 "4 KiB" 23 55.1' "$work/repeated/latency_by_size.dat" ||
    problem "a repeated benchmark is not drawn by its median: $(grep KiB "$work/repeated/latency_by_size.dat")"
else
  problem "plots.sh failed on a run split over two files"
fi

# With the pinned cycles and ping-pongs the modes chart comes too: each
# cycle's median in its column, the floors of each placement below. One of
# them missing fails the run.
jq '.benchmarks += [(
    [4096, 1048576, 67108864] as $sizes | range(3) as $i | [0, 1][] as $place | [0, 50][] as $spin
    | {name: "BM_WholeCycle/\($sizes[$i])/\($place)/\($spin)/iterations:1/manual_time",
       run_type: "iteration", iterations: 1, time_unit: "us",
       real_time: (10 * ($i + 1) + 100 * $place + (if $spin > 0 then 1 else 0 end))}),
    ([0, 3][] as $kind | [0, 1][] as $place
     | {name: "BM_PinnedPingPong/\($kind)/\($place)/iterations:1/manual_time",
        run_type: "iteration", iterations: 1, time_unit: "us", real_time: ($kind + $place + 0.5)})]' \
  "$fixture" >"$work/modes.json"
"$plots" --out "$work/modes" "$work/modes.json" 2>"$work/modes.err" ||
  problem "plots.sh failed with the pinned figures"
grep -q "skipped" "$work/modes.err" && problem "a chart said skipped though drawn: $(cat "$work/modes.err")"
for series in "request, blocking (--spin 0)" "request, --spin 50" "socketpair ping-pong (blocking floor)" \
  "busy-polled flag ping-pong (shared-memory floor)" "both on one CPU (2)" "$run"; do
  grep -qF "$series" "$work/modes/modes.svg" 2>/dev/null || problem "modes.svg lacks \"$series\""
done
expect_table "$work/modes/modes.dat" <<EOF
# whole request cycle (us), pinned; $run
# x  size  two CPUs: block  spin 50 us  one CPU: block  spin 50 us
0 "4 KiB" 10 11 110 111
1 "1 MiB" 20 21 120 121
2 "64 MiB" 30 31 130 131
# floor  two CPUs  one CPU
# BM_PinnedPingPong/0 0.5 1.5
# BM_PinnedPingPong/3 3.5 4.5
EOF
jq 'del(.benchmarks[] | select(.name | startswith("BM_PinnedPingPong/3/1/")))' "$work/modes.json" \
  >"$work/case.json"
"$plots" --out "$work/nomodes" "$work/case.json" >"$work/out" 2>&1 &&
  problem "plots.sh drew the modes chart without a floor"
grep -qF "plots.sh: BM_PinnedPingPong/3/1 is not in" "$work/out" ||
  problem "a missing floor: $(cat "$work/out")"
[ -e "$work/plots/modes.svg" ] && problem "the modes chart drawn from a run without its figures"

# What plots.sh must refuse: each case a jq filter on the fixture and the
# message it must give.
cases=(
  '.benchmarks |= [.[] | select(.name | startswith("BM_NotifyRoundTrip"))]'
  "$work/case.json has none of the benchmarks BM_RequestToDelivery, BM_ClosedLoopRequesters"

  '{context}'
  "$work/case.json has none of the benchmarks"

  'del(.benchmarks[] | select(.name | startswith("BM_ClosedLoopRequesters/16/")))'
  "BM_ClosedLoopRequesters/16 is not in"

  'del(.benchmarks[] | select(.name | startswith("BM_RequestToDelivery/1048576/")) | .p99_us)'
  "BM_RequestToDelivery/1048576 in $work/case.json has no p99_us"

  'del(.benchmarks[] | select(.name | startswith("BM_FutexPingPong/")) | .real_time)'
  "BM_FutexPingPong in $work/case.json has no real_time_us"

  '(.benchmarks[] | select(.name | startswith("BM_ClosedLoopRequesters/64/"))) |=
     {name, run_name, run_type, iterations, error_occurred: true, error_message: "a requester gave no figures"}'
  "BM_ClosedLoopRequesters/64 in $work/case.json failed: a requester gave no figures"
)
for ((i = 0; i < ${#cases[@]}; i += 2)); do
  jq "${cases[$i]}" "$fixture" >"$work/case.json"
  rm -rf "$work/case"
  if "$plots" --out "$work/case" "$work/case.json" >"$work/out" 2>&1; then
    problem "plots.sh drew JSON it should refuse (${cases[$i]})"
  elif ! grep -qF "plots.sh: ${cases[$((i + 1))]}" "$work/out"; then
    problem "for ${cases[$i]}: wanted \"${cases[$((i + 1))]}\", got: $(cat "$work/out")"
  elif ls "$work/case"/*.svg >/dev/null 2>&1; then
    problem "plots.sh left a chart after refusing (${cases[$i]})"
  fi
done
"$plots" --out "$work/case" "$work/missing.json" >"$work/out" 2>&1 &&
  problem "plots.sh drew a file that is not there"
grep -qF "plots.sh: cannot read $work/missing.json" "$work/out" ||
  problem "a missing file: $(cat "$work/out")"

# Without gnuplot on the PATH: every other command of the PATH stays.
mkdir "$work/bin"
IFS=: read -ra dirs <<<"$PATH"
for dir in "${dirs[@]}"; do
  for command in "$dir"/*; do
    name=${command##*/}
    [ "$name" = gnuplot ] || [ -e "$work/bin/$name" ] || ln -s "$command" "$work/bin/$name"
  done
done
PATH=$work/bin "$plots" --out "$work/nognuplot" "$fixture" >"$work/out" 2>&1 &&
  problem "plots.sh ran without gnuplot"
grep -qF "plots.sh: gnuplot is not installed" "$work/out" ||
  problem "without gnuplot: $(cat "$work/out")"

[ "$failures" -eq 0 ]
