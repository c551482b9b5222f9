#!/usr/bin/env bash
# Hostile peers beside the demo: for each probe (and a baseline without
# one) runs objrun on the demo's objects plus the probe for SECONDS, samples
# the manager's (shmmgr's) resident memory and CPU time once a second, and
# prints one row a run: the manager's RSS at the start, its most and at the
# end (MB), its CPU over the run (% of one CPU), whether the demo's output
# is the baseline's, and the lines on standard error (all of them, and the
# most of one kind in one second). docs/benchmarks.md says what each probe
# does and which bounds it meets.
#
#   bench/hostile_peers.sh [BUILD_DIR] [SECONDS] [PROBE...]
#
# BUILD_DIR (default build) holds objrun, shmmgr, the demo and the probes
# (bench/hostile_requester.cc, bench/hostile_wire_peer.cc); the probes are
# greedy, hoarder, deaf and storm (default: all four). Each run's files stay
# in a scratch folder, named at the end.
set -euo pipefail

build=$(cd "${1:-build}" && pwd)
seconds=${2:-10}
shift $(($# < 2 ? $# : 2))
probes=("$@")
[ ${#probes[@]} -gt 0 ] || probes=(greedy hoarder deaf storm)

objrun=$build/objrun/objrun
for program in "$objrun" "$build/manager/shmmgr" "$build/examples/requester" \
  "$build/examples/registrar" "$build/bench/bench_hostile_requester" \
  "$build/bench/bench_hostile_wire_peer"; do
  [ -x "$program" ] || { echo "hostile_peers: $program is missing: build it first" >&2; exit 2; }
done

scratch=$(mktemp -d /tmp/hostile_peers.XXXXXX)
ticks=$(getconf CLK_TCK)

# The probes: a link per role (each program plays the role it is started
# as), its script, and its connect lines.
ln -s "$build/bench/bench_hostile_requester" "$scratch/greedy"
ln -s "$build/bench/bench_hostile_requester" "$scratch/hoarder"
ln -s "$build/bench/bench_hostile_wire_peer" "$scratch/deaf"
ln -s "$build/bench/bench_hostile_wire_peer" "$scratch/storm"
for role in greedy hoarder; do
  name=${role^}
  printf 'subject %s.RequestRegion.RequestInfo.S\nobserver %s.ReceiveRegion.SMMSharedMemRegion.O\nmax 1024\nkey 3\n' \
    "$name" "$name" >"$scratch/$role.script"
done
echo "scenario deaf" >"$scratch/deaf.script"
echo "scenario storm" >"$scratch/storm.script"

# The connect lines of a probe: a requester's two, the storm's one.
connects() {
  local name=${1^}
  echo "connect $name.RequestRegion.RequestInfo.S SharedMemMgr.RequestRegion.RequestInfo.O"
  [ "$1" = storm ] ||
    echo "connect SharedMemMgr.SendRegion.SMMSharedMemRegion.S $name.ReceiveRegion.SMMSharedMemRegion.O"
}

# The demo's boot file, its objects by absolute path, then the probe's.
boot_file() {
  sed -e "s|^object  *\.\./manager/shmmgr|object $build/manager/shmmgr|" \
    -e "s|^object  *requester|object $build/examples/requester|" \
    -e "s|^object  *registrar|object $build/examples/registrar|" "$build/examples/demo.boot"
  if [ "$1" != none ]; then
    echo "object $scratch/$1"
    connects "$1"
  fi
}

# The demo's output in a form that two runs share: each object's lines in
# their order (the order across processes is the scheduler's), and memory
# ids by the order in which they first appear (objrun numbers the probe's
# regions too).
demo_lines() {
  awk '{
      line = $0
      while (match(line, /memory id [0-9]+/)) {
        id = substr(line, RSTART + 10, RLENGTH - 10)
        if (!(id in seen)) seen[id] = "M" (++ids)
        out = out substr(line, 1, RSTART - 1) "memory id " seen[id]
        line = substr(line, RSTART + RLENGTH)
      }
      line = out line; out = ""
      source = ($1 == "requester:" || $1 == "registrar:") ? $1 : "manager:"
      print source "\t" line
    }' "$1" | sort -s -t "$(printf '\t')" -k1,1
}

# utime + stime (clock ticks) and VmRSS (kB) of process $1.
cpu_ticks() { awk '{ sub(/^.*\) /, ""); print $12 + $13 }' "/proc/$1/stat"; }
rss_kb() { awk '/^VmRSS:/ { print $2 }' "/proc/$1/status"; }
mb() { awk -v kb="$1" 'BEGIN { printf "%.1f", kb / 1024 }'; }

# One run: prints its row.
run() {
  local probe=$1 dir=$scratch/run-$1
  mkdir -p "$dir"
  boot_file "$probe" >"$dir/run.boot"
  # Standard error is stamped with the time each line came, for the
  # lines-a-second count.
  PROBE_DIR=$scratch "$objrun" "$dir/run.boot" --for "$seconds" >"$dir/out" \
    2> >(while IFS= read -r line; do printf '%s %s\n' "$EPOCHREALTIME" "$line"; done >"$dir/err") &
  local pid=$! manager=""
  # The run has begun once the demo's requester has spoken (its Start);
  # the probe is started right after it.
  for _ in $(seq 500); do
    [ -n "$manager" ] || manager=$(pgrep -P "$pid" -x shmmgr || true)
    [ -n "$manager" ] && grep -q '^requester: ' "$dir/out" && break
    sleep 0.01
  done
  if [ -z "$manager" ]; then
    wait "$pid" || true
    printf '| %s | no manager found (see %s) |\n' "$probe" "$dir"
    return
  fi
  local t0 c0 rss0 rssmax rss t c
  t0=$EPOCHREALTIME c0=$(cpu_ticks "$manager") rss0=$(rss_kb "$manager")
  rssmax=$rss0 rss=$rss0 t=$t0 c=$c0
  echo "0 $rss0 $c0" >"$dir/samples"
  for i in $(seq $((seconds - 1))); do
    sleep 1
    [ -e "/proc/$manager/stat" ] || break
    t=$EPOCHREALTIME c=$(cpu_ticks "$manager") rss=$(rss_kb "$manager")
    ((rss > rssmax)) && rssmax=$rss
    echo "$i $rss $c" >>"$dir/samples"
  done
  local status=0
  wait "$pid" || status=$?
  sleep 0.1  # the stamping of standard error ends after objrun
  local cpu demo lines
  cpu=$(awk -v c="$((c - c0))" -v hz="$ticks" -v t0="$t0" -v t="$t" \
    'BEGIN { printf "%.1f", 100 * c / hz / (t - t0) }')
  demo_lines "$dir/out" >"$dir/demo"
  if [ "$probe" = none ]; then
    demo="baseline ($(wc -l <"$dir/demo") lines)"
  elif cmp -s "$dir/demo" "$scratch/run-none/demo"; then
    demo="same"
  else
    demo="DIFFERS"
  fi
  [ "$status" -eq 0 ] || demo="$demo, objrun exit $status"
  # A line's kind is its text without numbers; the most of one kind in
  # one second.
  lines=$(awk '{ second = int($1); $1 = ""; gsub(/[0-9]+/, "N"); n[second SUBSEP $0]++ }
      END { for (k in n) if (n[k] > most) most = n[k]; printf "%d / %d", NR, most }' "$dir/err")
  printf '| %s | %s / %s / %s | %s | %s | %s |\n' "$probe" "$(mb "$rss0")" "$(mb "$rssmax")" \
    "$(mb "$rss")" "$cpu" "$demo" "$lines"
}

echo "| probe | manager RSS start / max / end (MB) | manager CPU (% of one CPU) | demo output | stderr lines: all / most of one kind in a second |"
echo "|---|---|---|---|---|"
run none
for probe in "${probes[@]}"; do run "$probe"; done
echo "runs in $scratch"
