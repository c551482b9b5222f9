#!/usr/bin/env bash
# Draws bridge_bench's figures (bench/bridge_bench.cc) as one SVG chart with
# gnuplot: a held request answered across two machines at 4 KiB, 1 MiB and
# 64 MiB beside the raw Cyclone DDS one-way time of the same size (medians,
# log scale), with its table beside it (bridge_by_size.dat, which also holds
# the 1 MiB streams' bytes per second), from Google Benchmark's JSON
# (--benchmark_out=FILE --benchmark_out_format=json). Into docs/plots/, or
# DIR with --out DIR. Fails with a message when gnuplot or jq is missing or
# a figure is not in the JSON.
#
#     scripts/bridge_plots.sh [--out DIR] JSON
set -euo pipefail
root=$(cd "$(dirname "$0")/.." && pwd)
out=$root/docs/plots
if [ "${1:-}" = --out ]; then
  out=$2
  shift 2
fi
fail() {
  echo "bridge_plots.sh: $*" >&2
  exit 1
}
[ $# -eq 1 ] || fail "usage: scripts/bridge_plots.sh [--out DIR] JSON"
for tool in gnuplot jq; do
  command -v "$tool" >/dev/null || fail "$tool is not installed (scripts/setup.sh installs it)"
done

# median NAME FIELD: the median of FIELD over the repetitions of NAME
# ("BM_BridgeFirstAnswer/4096"), times in microseconds.
median() {
  jq -e -r --arg name "$1" --arg field "$2" '
    [.benchmarks[] | select((.run_type // "iteration") == "iteration")
     | select(.name | sub("/(iterations|repeats):.*$"; "") == $name)
     | if $field == "us" then
         (if .time_unit == "ms" then .real_time * 1e3 elif .time_unit == "ns" then .real_time / 1e3
          else .real_time end)
       else .[$field] end] | sort | if length == 0 then null else .[(length - 1) / 2 | floor] end
    | (. * 10 | round) / 10' "$json" || fail "$1 has no $2 in $json"
}

json=$1
run=$(jq -r '.context | (.date // "?" | sub("T"; " ") | .[0:16]) + ", load "
  + (.load_avg[0] // "?" | tostring | .[0:4])' "$json")
mkdir -p "$out"
table=$out/bridge_by_size.dat
labels=("4 KiB" "1 MiB" "64 MiB")
{
  echo "# held request answered across (bridge) and raw DDS one-way (us), medians; $run"
  echo "# x  size  bridge  raw  ratio"
  i=0
  for size in 4096 1048576 67108864; do
    bridge=$(median "BM_BridgeFirstAnswer/$size" us)
    raw=$(median "BM_RawDdsOneWay/$size" us)
    ratio=$(awk -v a="$bridge" -v b="$raw" 'BEGIN { printf "%.2f", a / b }')
    echo "$i \"${labels[$i]}\" $bridge $raw $ratio"
    i=$((i + 1))
  done
  # Each value on its own, so that a failing look-up stops the script.
  stream=$(median BM_BridgeStream bytes_per_s)
  raw_stream=$(median BM_RawDdsStream bytes_per_s)
  echo "# 1 MiB streams, bytes/s: bridge $stream raw $raw_stream"
} >"$table"
gnuplot <<EOF || fail "gnuplot could not draw the chart"
set terminal svg size 820,500 dynamic noenhanced font "sans,12" background "white"
set output "$out/bridge_by_size.svg"
set title "A held request on B answered by a registration on A, beside raw DDS one-way\n$run"
set grid ytics lc rgb "#dddddd"
set key top left
set style data histograms
set style histogram clustered gap 1
set style fill solid 0.8 noborder
set logscale y 10
set ylabel "median (us, log scale)"
set yrange [10:*]
plot "$table" using 3:xtic(2) lc rgb "#d62728" title "bridge: registration on A to answer on B", \
     "" using 4 lc rgb "#1f77b4" title "raw Cyclone DDS sample, same size and QoS"
EOF
echo "bridge_plots.sh: wrote bridge_by_size.svg and bridge_by_size.dat into $out ($run)" >&2
