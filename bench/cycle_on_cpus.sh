#!/usr/bin/env bash
# The whole request cycle of BM_WholeCycle (a requester asks the manager for
# a registered region, one request at a time) on two CPUs given here, with
# the busy-polled flag (bench_flag_on_cpus) timed on the same pair right
# before and right after the run. Every object of the run (objrun and the
# registrar too, which sleep through the counted rounds) stays on the pair.
#
#     bench/cycle_on_cpus.sh BUILD REQUESTER_CPU MANAGER_CPU SIZE SPIN
#
# BUILD is a build folder of this project with the bench targets. Prints one
# line: flag_before and flag_after (p50, ns), then the requester's figures
# (samples, median, p99, p999, mean, ..., all ns). SAMPLES (default 20000)
# and BUDGET_MS (1000) bound the counted rounds; WRAP is put before objrun's
# command (a profiler, for example: WRAP="perf record -o FILE --").
# ANCHOR=pair takes the socketpair (bench_flag_on_cpus ... pair) for the
# flag, the anchor of a blocking run; TAILS=1 prints each anchor's p50, p99
# and p99.9 (ns, comma separated) instead of its p50.
set -euo pipefail
[ $# -eq 5 ] || { echo "usage: cycle_on_cpus.sh BUILD REQUESTER_CPU MANAGER_CPU SIZE SPIN" >&2; exit 2; }
build=$(cd "$1" && pwd)
req=$2 mgr=$3 size=$4 spin=$5
dir=$(mktemp -d)
trap 'rm -rf "$dir"' EXIT
ln -s "$build/manager/shmmgr" "$dir/shmmgr"
ln -s "$build/bench/bench_manager_peers" "$dir/bench_latency"
ln -s "$build/bench/bench_manager_peers" "$dir/bench_registrar"
cat >"$dir/bench_latency.script" <<END
subject BenchRequester.RequestRegion.RequestInfo.S
observer BenchRequester.ReceiveRegion.SMMSharedMemRegion.O
max 1024
key 3
warmup 200
samples ${SAMPLES:-20000}
budget_ms ${BUDGET_MS:-1000}
END
cat >"$dir/bench_registrar.script" <<END
subject BenchRegistrar.RegisterRegion.SMMSharedMemRegion.S
max 16
key 3
size $size
END
cat >"$dir/bench.boot" <<END
object shmmgr
cpu $mgr
spin $spin
object bench_latency
cpu $req
spin $spin
object bench_registrar
cpu $req
spin 0
connect BenchRequester.RequestRegion.RequestInfo.S SharedMemMgr.RequestRegion.RequestInfo.O
connect SharedMemMgr.SendRegion.SMMSharedMemRegion.S BenchRequester.ReceiveRegion.SMMSharedMemRegion.O
connect BenchRegistrar.RegisterRegion.SMMSharedMemRegion.S SharedMemMgr.RegisterRegion.SMMSharedMemRegion.O
END
flag() {
  "$build/bench/bench_flag_on_cpus" "$req" "$mgr" "${ANCHOR_ROUNDS:-100000}" ${ANCHOR:-} |
    awk -v tails="${TAILS:-0}" '{print tails == 1 ? $3 "," $5 "," $7 : $3}'
}
before=$(flag)
(cd "$dir" && taskset -c "$req,$mgr" ${WRAP:-} "$build/objrun/objrun" bench.boot --for ${FOR:-2.5} >out.txt 2>err.txt) || true
after=$(flag)
line=$(grep -h "bench_latency: samples" "$dir/out.txt" | sed 's/.*bench_latency: //')
[ -n "$line" ] || { echo "no figures:" >&2; cat "$dir/out.txt" "$dir/err.txt" >&2; exit 1; }
echo "flag_before $before flag_after $after $line"
