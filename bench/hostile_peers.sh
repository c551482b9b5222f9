#!/usr/bin/env bash
# Hostile peers beside the demo: for each probe (and a baseline without
# one) runs objrun on the demo's objects plus the probe and two honest
# requesters for SECONDS, samples the manager's (shmmgr's) resident memory
# and CPU time once a second, and prints one row a run: the manager's RSS at
# the start, its most and at the end (MB), its CPU over the run (% of one
# CPU), whether the demo's output is the baseline's, the lines on standard
# error (all of them, and the most of one kind in one second), the lines a
# flood made the manager write on standard output, what the flooder wrote
# a second, and the honest requesters' answers, p99 and greatest latency
# (us) in their window. docs/benchmarks.md says what each probe does and
# which bounds it meets.
#
#   [SPIN=US] bench/hostile_peers.sh [BUILD_DIR] [SECONDS] [PROBE...]
#
# BUILD_DIR (default build) holds objrun, shmmgr, the demo, the honest
# requesters (bench/manager_peers.cc, roles bench_load_a and bench_load_b:
# one request at a time for key 3, counted over SECONDS - 2 after a second
# of warm-up) and the probes (bench/hostile_requester.cc,
# bench/hostile_wire_peer.cc, tests/manager/flooder.cc); the probes are
# greedy, hoarder, deaf and storm, and the floods refusals, readies,
# handbacks and attach (default: all eight). SPIN: every object's spin
# budget (objrun --spin; default 0). Each run's files stay in a scratch
# folder, named at the end.
set -euo pipefail

build=$(cd "${1:-build}" && pwd)
seconds=${2:-10}
shift $(($# < 2 ? $# : 2))
probes=("$@")
[ ${#probes[@]} -gt 0 ] || probes=(greedy hoarder deaf storm refusals readies handbacks attach)
spin=${SPIN:-0}

objrun=$build/objrun/objrun
for program in "$objrun" "$build/manager/shmmgr" "$build/examples/requester" \
  "$build/examples/registrar" "$build/bench/bench_hostile_requester" \
  "$build/bench/bench_hostile_wire_peer" "$build/bench/bench_manager_peers" \
  "$build/tests/manager/manager_flooder"; do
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
# The floods: one program, its scenario by the name it is started as.
for flood in refusals readies handbacks attach; do
  ln -s "$build/tests/manager/manager_flooder" "$scratch/$flood"
  echo "scenario $flood" >"$scratch/$flood.script"
done
# The honest requesters, in every run.
window_ms=$(((seconds > 3 ? seconds - 2 : 1) * 1000))
for honest in a b; do
  ln -s "$build/bench/bench_manager_peers" "$scratch/bench_load_$honest"
  printf 'subject Load%s.RequestRegion.RequestInfo.S\nobserver Load%s.ReceiveRegion.SMMSharedMemRegion.O\nmax 16\nkey 3\nwarmup_ms 1000\nwindow_ms %s\n' \
    "$honest" "$honest" "$window_ms" >"$scratch/bench_load_$honest.script"
done

# The connect lines of a requester (a probe's, an honest one's): its two,
# the storm's one; a flood's under the flooder's names.
connects() {
  local name=${1^}
  case $1 in refusals | readies | handbacks | attach) name=Flood ;; esac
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
  for honest in a b; do
    echo "object $scratch/bench_load_$honest"
    connects "load$honest"
  done
}

# The demo's output in a form that two runs share: each object's lines in
# their order (the order across processes is the scheduler's), and memory
# ids by the order in which they first appear (objrun numbers the probe's
# regions too). The honest requesters' and the flooder's lines are left
# out, and so are the lines the attach flood makes the manager write
# (counted on their own).
demo_lines() {
  awk '/^(bench_load_|flooder |Error ! OObserver::NotifyHandler\(\)$|\tcannot attach region )/ { next }
    {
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
  PROBE_DIR=$scratch "$objrun" "$dir/run.boot" --for "$seconds" --spin "$spin" >"$dir/out" \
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
  # The flood's lines on standard output, and the flooder's messages a second.
  local floodOut flooded honest
  floodOut=$(grep -c '^Error ! OObserver::NotifyHandler()$' "$dir/out" || true)
  flooded=$(awk -v s="$seconds" '/^flooder [0-9]+: wrote / { printf "%.0f", $4 / s; found = 1 }
      END { if (!found) printf "-" }' "$dir/out")
  # Each honest requester: answers, p99 and greatest latency (us).
  honest=$(for who in a b; do
    awk -v who="$who" '$1 == "bench_load_" who ":" {
        for (i = 2; i < NF; i += 2) f[$i] = $(i + 1)
        printf "%s: %d, %.1f, %.1f", who, f["answers"], f["p99"] / 1000, f["max"] / 1000; found = 1 }
      END { if (!found) printf "%s: none", who }' "$dir/out"
    echo
  done | paste -sd ';' | sed 's/;/; /')
  printf '| %s | %s / %s / %s | %s | %s | %s | %s | %s | %s |\n' "$probe" "$(mb "$rss0")" \
    "$(mb "$rssmax")" "$(mb "$rss")" "$cpu" "$demo" "$lines" "$floodOut" "$flooded" "$honest"
}

echo "| probe | manager RSS start / max / end (MB) | manager CPU (% of one CPU) | demo output | stderr lines: all / most of one kind in a second | stdout lines of the flood | flood messages/s | honest requesters: answers, p99, max (us) |"
echo "|---|---|---|---|---|---|---|---|"
run none
for probe in "${probes[@]}"; do run "$probe"; done
echo "runs in $scratch"
