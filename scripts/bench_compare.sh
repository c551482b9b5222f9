#!/usr/bin/env bash
# Measures two trees of this project against each other in one run: builds
# each tree's Release manager_bench, then runs the two programs in turn
# (A B, then B A, and so on), every run one repetition of each benchmark, so
# that a minute of a loaded machine weighs on both alike. Two kinds of run
# alternate that way:
#   ROUNDS full runs           every benchmark of manager_bench but the
#                              ping-pongs (about 60 s a run)
#   PINGPONG_ROUNDS runs       the ping-pongs of bench/ipc_pingpong.cc alone
#                              (Seqpacket, Futex, Ring; 3 to 12 s a run)
# and prints, for each benchmark, each tree's median over its runs and the
# least and greatest run, with B's median over A's and whether B's median
# lies within A's least - greatest; a counter named in --counters gets a row
# of its own. With the defaults (2 full and 3 ping-pong rounds) a run takes
# about 4 to 5 minutes besides the two builds (the ping-pongs take four
# times as long when the machine lands them in its slow mode).
#
# A tree is a directory (built as it is, uncommitted changes too) or a git
# revision of this repository, exported with git archive into the work
# directory (build-compare/ unless --work DIR). Both may be the same: then
# the table shows the spread from run to run and from build to build.
#
#     scripts/bench_compare.sh [--rounds N] [--pingpong-rounds N]
#         [--cpus LIST|none] [--counters "NAME..."] [--work DIR] A B
#
# --cpus pins every run (taskset -c LIST; default 2-7, as the figures in
# docs/benchmarks.md were taken). The JSON of each run stays in the work
# directory's runs/ folder.
set -euo pipefail
root=$(cd "$(dirname "$0")/.." && pwd)
rounds=2
pingpong_rounds=3
cpus=2-7
counters="p99_us manager_us_per_req"
work=$root/build-compare

fail() {
  echo "bench_compare.sh: $*" >&2
  exit 1
}
usage() {
  fail "usage: bench_compare.sh [--rounds N] [--pingpong-rounds N] [--cpus LIST|none]" \
    "[--counters \"NAME...\"] [--work DIR] A B"
}

while [ $# -gt 0 ]; do
  case $1 in
    --rounds | --pingpong-rounds | --cpus | --counters | --work)
      [ $# -ge 2 ] || usage
      case $1 in
        --rounds) rounds=$2 ;;
        --pingpong-rounds) pingpong_rounds=$2 ;;
        --cpus) cpus=$2 ;;
        --counters) counters=$2 ;;
        --work) work=$2 ;;
      esac
      shift 2
      ;;
    -*) usage ;;
    *) break ;;
  esac
done
[ $# -eq 2 ] || usage
[[ $rounds =~ ^[0-9]+$ && $pingpong_rounds =~ ^[0-9]+$ ]] || fail "rounds are counts"
[ $((rounds + pingpong_rounds)) -gt 0 ] || fail "nothing to run: both round counts are 0"
command -v jq >/dev/null || fail "jq is not installed (scripts/setup.sh installs it)"

# The ping-pongs of ipc_pingpong.cc; the filter matches the full names
# ("BM_FutexPingPong/iterations:1/manual_time").
pingpong_names='BM_(SeqpacketPingPong|SeqpacketPolledPingPong|FutexPingPong|RingPingPong)'
pingpongs="^$pingpong_names/"
pin=()
[ "$cpus" = none ] || pin=(taskset -c "$cpus")
mkdir -p "$work"
work=$(cd "$work" && pwd)
rm -rf "$work/runs"
mkdir -p "$work/runs"
start=$(date +%s)
load_before=$(cut -d' ' -f1-3 /proc/loadavg)

# The sources of `tree` (a directory or a revision) as source[LABEL]: the
# directory itself, or the revision exported into the work directory (again
# only when it is another commit than last time, so that a rerun builds only
# what changed).
declare -A source about
resolve() {
  local label=$1 tree=$2 commit
  if [ -d "$tree" ]; then
    source[$label]=$(cd "$tree" && pwd)
    about[$label]="$tree (directory ${source[$label]})"
    return
  fi
  commit=$(git -C "$root" rev-parse --verify --quiet "$tree^{commit}") ||
    fail "$tree is neither a directory nor a revision of $root"
  local into=$work/src-$label
  if [ "$(cat "$into.commit" 2>/dev/null)" != "$commit" ]; then
    rm -rf "$into" "$into.commit"
    mkdir -p "$into"
    git -C "$root" archive "$commit" | tar -x -C "$into"
    echo "$commit" >"$into.commit"
  fi
  source[$label]=$into
  about[$label]="$tree (${commit:0:12})"
}

build() {
  local label=$1
  local dir=$work/build-$label
  echo "bench_compare.sh: building $label (${about[$label]}) in $dir" >&2
  # A build directory serves one source directory: a tree that changed
  # between a directory and a revision starts afresh.
  if [ "$(cat "$dir.source" 2>/dev/null)" != "${source[$label]}" ]; then
    rm -rf "$dir"
    echo "${source[$label]}" >"$dir.source"
  fi
  if ! { cmake -S "${source[$label]}" -B "$dir" -DCMAKE_BUILD_TYPE=Release -DSMM_BUILD_TESTS=OFF &&
    cmake --build "$dir" -j 6 --target manager_bench; } >"$dir.log" 2>&1; then
    fail "the build of $label failed: $dir.log"
  fi
  [ -x "$dir/bench/manager_bench" ] ||
    fail "$label built no manager_bench (Google Benchmark missing?): $dir.log"
}

resolve A "$1"
resolve B "$2"
build A
build B
built=$(date +%s)

# One run of tree `label`'s manager_bench into runs/KIND-ROUND-LABEL.json.
run() {
  local label=$1 kind=$2 round=$3 filter=$4
  local out=$work/runs/$kind-$round-$label
  "${pin[@]}" "$work/build-$label/bench/manager_bench" --benchmark_filter="$filter" \
    --benchmark_repetitions=1 --benchmark_out="$out.json" --benchmark_out_format=json \
    >"$out.log" 2>&1 || fail "run $kind $round of $label failed: $out.log"
}

# One round of `kind`: both trees, the one that goes first swapped every
# round of either kind.
turn=0
round_of() {
  local kind=$1 round=$2 filter=$3
  echo "bench_compare.sh: $kind round $round" >&2
  turn=$((turn + 1))
  if ((turn % 2 == 1)); then
    run A "$kind" "$round" "$filter"
    run B "$kind" "$round" "$filter"
  else
    run B "$kind" "$round" "$filter"
    run A "$kind" "$round" "$filter"
  fi
}

# The ping-pong rounds go in rounds + 1 even shares before, between and
# after the full rounds, so that both kinds see the same stretch of the
# machine's load.
pingpong=0
for ((full = 0; full <= rounds; full++)); do
  share=$((pingpong_rounds * (full + 1) / (rounds + 1)))
  while ((pingpong < share)); do
    pingpong=$((pingpong + 1))
    round_of pingpong "$pingpong" "$pingpongs"
  done
  ((full == rounds)) || round_of full $((full + 1)) "-$pingpongs"
done
elapsed=$(($(date +%s) - built))
building=$((built - start))
load="$load_before before, $(cut -d' ' -f1-3 /proc/loadavg) after"

# Every figure of every run as "NAME ORDER FIELD TREE VALUE": the time of an
# iteration in microseconds (its median, for most benchmarks here) and the
# counters asked for. A run that failed gives no figure, and its count
# shows in the table.
for json in "$work"/runs/*.json; do
  label=${json%.json}
  label=${label##*-}
  jq -r --arg tree "$label" --arg counters "$counters" '
    ($counters | split(" ") | map(select(. != ""))) as $wanted
    | (.benchmarks // [])[] | select((.run_type // "iteration") == "iteration")
    | select((.error_occurred // false) | not)
    | (.name | sub("/(iterations|repeats|min_time|threads):.*$|/(manual|real)_time$"; "")) as $name
    | ((.time_unit // "ns") as $unit | .real_time
       | if $unit == "ns" then . / 1e3 elif $unit == "ms" then . * 1e3
         elif $unit == "s" then . * 1e6 else . end) as $us
    | . as $run
    | ([$name, 0, "us", $tree, $us]),
      ($wanted | to_entries[] | select($run[.value] != null)
       | [$name, .key + 1, .value, $tree, $run[.value]])
    | @tsv' "$json"
done | LC_ALL=C sort -t$'\t' -k1,1 -k2,2n -k4,4 -k5,5g >"$work/figures.tsv"

# Per figure and tree: the median, the least, the greatest and the count, of
# lines that come sorted by figure, tree and value.
awk -F'\t' -v about_a="${about[A]}" -v about_b="${about[B]}" -v rounds="$rounds" \
  -v pingpong="$pingpong_rounds" -v pingpongs="^$pingpong_names(/|\$)" \
  -v elapsed="$elapsed" -v building="$building" -v load="$load" '
  function flush(   median) {
    if (count == 0) return
    median = count % 2 ? v[(count + 1) / 2] : (v[count / 2] + v[count / 2 + 1]) / 2
    stats[key, tree] = median "\t" v[1] "\t" v[count] "\t" count
    if (!(key in seen)) { seen[key] = 1; keys[++nkeys] = key }
    count = 0
  }
  function fmt(x) {
    return x >= 100 ? sprintf("%.0f", x) : x >= 10 ? sprintf("%.1f", x) : sprintf("%.2f", x)
  }
  # "median (least - greatest)", and how many runs gave it when some failed.
  function cell(s, expected,   f) {
    if (s == "") return "none"
    split(s, f, "\t")
    return fmt(f[1]) " (" fmt(f[2]) " - " fmt(f[3]) ")" \
      (f[4] + 0 < expected + 0 ? ", " f[4] " of " expected : "")
  }
  {
    row = $1 ($3 == "us" ? "" : " " $3)
    if (row != key || $4 != tree) {
      flush()
      key = row
      tree = $4
      name[key] = $1
    }
    v[++count] = $5
  }
  END {
    flush()
    printf "A: %s\nB: %s\n", about_a, about_b
    printf "%d full and %d ping-pong rounds, each tree once a round: %d s (the builds %d s).\n",
      rounds, pingpong, elapsed, building
    printf "Load average (1, 5, 15 min): %s.\n", load
    printf "Microseconds, or the counter that the row names: median (least - greatest) over the rounds.\n\n"
    printf "| benchmark | A | B | B / A | B within A |\n|---|---|---|---|---|\n"
    for (i = 1; i <= nkeys; i++) {
      k = keys[i]
      expected = name[k] ~ pingpongs ? pingpong : rounds
      a = stats[k, "A"]
      b = stats[k, "B"]
      ratio = "-"
      within = "-"
      if (a != "" && b != "") {
        split(a, fa, "\t")
        split(b, fb, "\t")
        if (fa[1] + 0 != 0) ratio = sprintf("%.2f", fb[1] / fa[1])
        within = fb[1] + 0 >= fa[2] + 0 && fb[1] + 0 <= fa[3] + 0 ? "yes" : "no"
      }
      printf "| %s | %s | %s | %s | %s |\n", k, cell(a, expected), cell(b, expected), ratio, within
    }
  }' "$work/figures.tsv"
