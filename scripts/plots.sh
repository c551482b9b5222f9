#!/usr/bin/env bash
# Draws manager_bench's figures as SVG charts with gnuplot:
#   latency_by_size.svg  request to delivery at 4 KiB, 1 MiB and 64 MiB
#                        (median, a bar up to the p99) beside the socketpair
#                        and futex ping-pongs of the same run (median, and
#                        their p10 - p90 as a band)
#   requesters.svg       requests per second, and the median and p99
#                        latency, against the number of closed-loop
#                        requesters (1, 4, 16, 64)
#   modes.svg            the whole request cycle pinned (BM_WholeCycle), the
#                        objects blocking at once and with a spin budget of
#                        50 us, both ends on two CPUs and on one, beside the
#                        pinned socketpair and busy-polled flag ping-pongs of
#                        the same placement (the blocking and the
#                        shared-memory floors); drawn when the JSON has
#                        these figures, else a line says it was skipped
# from Google Benchmark's JSON (--benchmark_format=json, or
# --benchmark_out=FILE --benchmark_out_format=json); several files are read
# as one run. With no JSON file it builds manager_bench in build-rel/
# (Release), runs just these benchmarks into build-rel/plots.json and draws
# that; PLOTS_CPUS pins that run (taskset -c "$PLOTS_CPUS").
# The charts go to build-rel/plots/, or to DIR with --out DIR, each beside
# the table it draws (latency_by_size.dat, requesters.dat): the committed
# charts in docs/plots/ change only when asked (--out docs/plots), so that
# the prose of docs/benchmarks.md keeps matching them. Fails with a
# message when gnuplot or jq is missing, when the JSON has none of these
# benchmarks, or when a figure that a chart needs is not in it.
#
#     scripts/plots.sh [--out DIR] [JSON...]
set -euo pipefail
root=$(cd "$(dirname "$0")/.." && pwd)
out=$root/build-rel/plots
if [ "${1:-}" = --out ]; then
  [ $# -ge 2 ] || { echo "plots.sh: --out needs a directory" >&2; exit 2; }
  out=$2
  shift 2
fi

fail() {
  echo "plots.sh: $*" >&2
  exit 1
}

for tool in gnuplot jq; do
  command -v "$tool" >/dev/null ||
    fail "$tool is not installed (scripts/setup.sh installs it; Debian: gnuplot-nox, jq)"
done

# The figures the charts show; the ping-pongs are the references.
sizes=(4096 1048576 67108864)
size_labels=("4 KiB" "1 MiB" "64 MiB")
requesters=(1 4 16 64)
pair=BM_SeqpacketPingPong/40
futex=BM_FutexPingPong
needed=("${sizes[@]/#/BM_RequestToDelivery/}" "${requesters[@]/#/BM_ClosedLoopRequesters/}"
  "$pair" "$futex")
# Matched against the full names, "BM_FutexPingPong/iterations:1/manual_time".
filter="^BM_(RequestToDelivery|ClosedLoopRequesters|SeqpacketPingPong/40|FutexPingPong|WholeCycle|PinnedPingPong/[03])/"

if [ $# -eq 0 ]; then
  build=$root/build-rel
  cmake -S "$root" -B "$build" -DCMAKE_BUILD_TYPE=Release -DSMM_WERROR=ON >/dev/null
  cmake --build "$build" -j 4 --target manager_bench >/dev/null
  pin=()
  [ -z "${PLOTS_CPUS:-}" ] || pin=(taskset -c "$PLOTS_CPUS")
  # Measured: 280 s for the run, the build up to date (15 CPUs, load 0.4).
  echo "plots.sh: running manager_bench (about 5 minutes)" >&2
  "${pin[@]}" "$build/bench/manager_bench" --benchmark_filter="$filter" \
    --benchmark_out="$build/plots.json" --benchmark_out_format=json >&2
  set -- "$build/plots.json"
fi
files="$*"

work=$(mktemp -d)
trap 'rm -rf "$work"' EXIT

# Every run of every file, by its name without what the options add
# ("/iterations:1/manual_time"), its time in microseconds.
jq -s '[.[] | (.benchmarks // [])[] | select((.run_type // "iteration") == "iteration")
        | .name |= sub("/(iterations|repeats|min_time|threads):.*$|/(manual|real)_time$"; "")
        | .real_time_us = (.time_unit // "ns") as $unit | .real_time as $t
          | if ($t | type) != "number" then null elif $unit == "ns" then $t / 1e3
            elif $unit == "ms" then $t * 1e3 elif $unit == "s" then $t * 1e6 else $t end]' \
  "$@" >"$work/runs.json" 2>"$work/jq.err" ||
  fail "cannot read $files as Google Benchmark JSON: $(head -1 "$work/jq.err")"
jq -e '$ARGS.positional as $needed | any(.[]; .name as $name | any($needed[]; . == $name))' \
  "$work/runs.json" --args "${needed[@]}" >/dev/null ||
  fail "$files has none of the benchmarks BM_RequestToDelivery, BM_ClosedLoopRequesters," \
    "$pair, $futex"

# Every figure of every benchmark at once (one jq pass; a look-up each would
# cost a process each): "NAME<tab>FIELD<tab>VALUE", the value the median
# over the benchmark's runs when it was repeated, to three decimals, or
# "missing" when a run lacks it; "NAME<tab>*error*<tab>MESSAGE" for a
# benchmark that failed.
jq -r 'group_by(.name)[] as $runs | $runs[0].name as $name
  | if any($runs[]; .error_occurred == true) then
      [$name, "*error*", ([$runs[] | .error_message // ""] | first)] | @tsv
    else
      ([$runs[] | keys[]] | unique[]) as $field
      | [$name, $field,
         (if all($runs[]; (.[$field] | type) == "number") then
            [$runs[] | .[$field]] | sort | .[(length - 1) / 2 | floor]
            | (. * 1000 | round) / 1000 | tostring
          else "missing" end)] | @tsv
    end' "$work/runs.json" >"$work/values.tsv"

# value NAME FIELD: FIELD (a counter, or real_time_us) of benchmark NAME.
value() {
  local got
  got=$(awk -F'\t' -v name="$1" -v field="$2" '
    $1 == name { seen = 1
      if ($2 == "*error*") { print "error: " $3; found = 1; exit }
      if ($2 == field) { print $3; found = 1; exit } }
    END { if (!found) print (seen ? "missing" : "none") }' "$work/values.tsv")
  case $got in
    none) fail "$1 is not in $files" ;;
    missing) fail "$1 in $files has no $2" ;;
    error:*) fail "$1 in $files failed: ${got#error: }" ;;
  esac
  echo "$got"
}

# The run's date (to the minute), machine and load, from the first file.
run=$(jq -r '.context | (.date // "?" | sub("T"; " ") | .[0:16]) + " on " + (.host_name // "?")
  + ", \(.num_cpus // "?") CPUs, load " + (.load_avg[0] // "?" | tostring | .[0:4])' "$1")

# The tables the charts draw, kept beside them. Each value is set on its own
# (v=$(value ...)), so that a failing look-up stops the script.
mkdir -p "$out"
latency=$out/latency_by_size.dat
{
  echo "# request to delivery (us) by region size; $run"
  echo "# x  size  median  p99"
  for i in "${!sizes[@]}"; do
    name=BM_RequestToDelivery/${sizes[$i]}
    median=$(value "$name" real_time_us)
    p99=$(value "$name" p99_us)
    echo "$i \"${size_labels[$i]}\" $median $p99"
  done
  echo "# ping-pong  median  p10  p90"
  for name in "$pair" "$futex"; do
    median=$(value "$name" real_time_us)
    p10=$(value "$name" p10_us)
    p90=$(value "$name" p90_us)
    echo "# $name $median $p10 $p90"
  done
} >"$latency"
requesters_table=$out/requesters.dat
{
  echo "# closed-loop requesters; $run"
  echo "# N  requests/s  median (us)  p99 (us)"
  for n in "${requesters[@]}"; do
    name=BM_ClosedLoopRequesters/$n
    rate=$(value "$name" requests_per_s)
    printf -v rate %.0f "$rate"
    median=$(value "$name" median_us)
    p99=$(value "$name" p99_us)
    echo "$n $rate $median $p99"
  done
} >"$requesters_table"
# The median, p10 and p90 of ping-pong NAME, from the table.
reference() { awk -v name="$1" '$2 == name { print $3, $4, $5 }' "$latency"; }
read -r pair_median pair_p10 pair_p90 <<<"$(reference "$pair")"
read -r futex_median futex_p10 futex_p90 <<<"$(reference "$futex")"
gnuplot <<EOF || fail "gnuplot could not draw the charts"
set terminal svg size 820,540 dynamic noenhanced font "sans,12" background "white"
set grid ytics lc rgb "#dddddd"
set key below Left reverse maxrows 3 width 2
set style fill transparent solid 0.15 noborder

set output "$out/latency_by_size.svg"
set title "Request to delivery by region size, beside the ping-pongs\n$run"
set xlabel "region size"
set ylabel "latency (us)"
set xrange [-0.5:2.5]
set yrange [0:*]
set offsets 0, 0, graph 0.05, 0
set xtics ("${size_labels[0]}" 0, "${size_labels[1]}" 1, "${size_labels[2]}" 2)
plot '+' using 1:($pair_p10):($pair_p90) with filledcurves lc rgb "#1f77b4" title "socketpair ping-pong 40 B: p10 - p90", \
     $pair_median with lines lw 2 dt 2 lc rgb "#1f77b4" title "socketpair ping-pong 40 B: median", \
     '+' using 1:($futex_p10):($futex_p90) with filledcurves lc rgb "#2ca02c" title "futex ping-pong: p10 - p90", \
     $futex_median with lines lw 2 dt 4 lc rgb "#2ca02c" title "futex ping-pong: median", \
     "$latency" using 1:3:3:4 with yerrorbars pt 7 ps 1 lw 2 lc rgb "#d62728" title "request to delivery: median, bar to p99", \
     "" using 1:3 with lines lw 2 lc rgb "#d62728" notitle

reset
set terminal svg size 1100,480 dynamic noenhanced font "sans,12" background "white"
set output "$out/requesters.svg"
set multiplot layout 1,2 title "Closed-loop requesters, one request at a time each (4 KiB key)\n$run"
set grid lc rgb "#dddddd"
set key top left box opaque
set logscale x 2
set xrange [0.8:80]
set xtics (1, 4, 16, 64)
set xlabel "requesters (N)"
set title "throughput"
set ylabel "requests per second"
set yrange [0:*]
set offsets 0, 0, graph 0.2, 0
plot "$requesters_table" using 1:2 with linespoints pt 7 lw 2 lc rgb "#1f77b4" title "requests/s"
set title "latency (median over the requesters)"
set ylabel "latency (us)"
set logscale y 10
set yrange [*:*]
set offsets 0, 0, 0, 0
plot "$requesters_table" using 1:3 with linespoints pt 7 lw 2 lc rgb "#2ca02c" title "median latency", \
     "" using 1:4 with linespoints pt 5 lw 2 dt 2 lc rgb "#d62728" title "p99 latency"
unset multiplot
EOF
drawn="latency_by_size.svg and requesters.svg"
# The modes chart, when the run has the pinned cycles: a column per
# placement (0: two CPUs, 1: one) and budget (0, 50 us), the floors of each
# placement as comments.
if grep -q "^BM_WholeCycle/4096/0/0	" "$work/values.tsv"; then
  modes=$out/modes.dat
  {
    echo "# whole request cycle (us), pinned; $run"
    echo "# x  size  two CPUs: block  spin 50 us  one CPU: block  spin 50 us"
    for i in "${!sizes[@]}"; do
      row="$i \"${size_labels[$i]}\""
      for place in 0 1; do
        for spin in 0 50; do
          v=$(value "BM_WholeCycle/${sizes[$i]}/$place/$spin" real_time_us)
          row="$row $v"
        done
      done
      echo "$row"
    done
    echo "# floor  two CPUs  one CPU"
    for kind in 0 3; do
      cross=$(value "BM_PinnedPingPong/$kind/0" real_time_us)
      same=$(value "BM_PinnedPingPong/$kind/1" real_time_us)
      echo "# BM_PinnedPingPong/$kind $cross $same"
    done
  } >"$modes"
  floor() { awk -v name="$1" '$2 == name { print $3, $4 }' "$modes"; }
  read -r pair_cross pair_same <<<"$(floor BM_PinnedPingPong/0)"
  read -r flag_cross flag_same <<<"$(floor BM_PinnedPingPong/3)"
  gnuplot <<EOF || fail "gnuplot could not draw the modes chart"
set terminal svg size 1100,500 dynamic noenhanced font "sans,12" background "white"
set output "$out/modes.svg"
set multiplot layout 1,2 title "The whole request cycle, pinned: blocking and spinning (50 us) beside the floors\n$run"
set grid ytics lc rgb "#dddddd"
set key below Left reverse maxrows 4 width 2
set logscale y 10
set xrange [-0.5:2.5]
set xlabel "region size"
set ylabel "latency (us), log scale"
set xtics ("${size_labels[0]}" 0, "${size_labels[1]}" 1, "${size_labels[2]}" 2)
set title "requester and manager on two CPUs (2, 3)"
plot $pair_cross with lines lw 2 dt 2 lc rgb "#1f77b4" title "socketpair ping-pong (blocking floor)", \
     $flag_cross with lines lw 2 dt 4 lc rgb "#2ca02c" title "busy-polled flag ping-pong (shared-memory floor)", \
     "$modes" using 1:3 with linespoints pt 7 lw 2 lc rgb "#d62728" title "request, blocking (--spin 0)", \
     "" using 1:4 with linespoints pt 5 lw 2 lc rgb "#9467bd" title "request, --spin 50"
set title "both on one CPU (2)"
plot $pair_same with lines lw 2 dt 2 lc rgb "#1f77b4" title "socketpair ping-pong (blocking floor)", \
     $flag_same with lines lw 2 dt 4 lc rgb "#2ca02c" title "flag ping-pong, yielding", \
     "$modes" using 1:5 with linespoints pt 7 lw 2 lc rgb "#d62728" title "request, blocking (--spin 0)", \
     "" using 1:6 with linespoints pt 5 lw 2 lc rgb "#9467bd" title "request, --spin 50"
unset multiplot
EOF
  drawn="$drawn and modes.svg"
else
  echo "plots.sh: skipped modes.svg: the JSON has no pinned whole cycles (BM_WholeCycle;" \
    "scripts/plots.sh with no JSON file runs them)" >&2
fi
echo "plots.sh: wrote $drawn, with their tables, into $out ($run)" >&2
